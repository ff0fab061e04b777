// The host's loader for driver modules on POSIX systems: dlopen/dlsym.
#include "kxmodule.h"

#include <dlfcn.h>

#include "kxexc.h"

namespace {

std::string loaderError() {
    const char* e = dlerror();
    return e ? e : "unknown reason";
}

}  // namespace

KXDriverModule::KXDriverModule(const std::string& path) : path_(path) {
    dlerror();  // forget an older error
    // RTLD_LOCAL: two driver modules may carry symbols of the same name without meeting.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_)
        throw KXExternalException(__FILE__, __LINE__, nullptr, 3,
                                  "cannot load driver module " + path + ": " + loaderError());
    dlerror();
    void* symbol = dlsym(handle_, "create");
    const char* error = dlerror();
    if (error || !symbol) {
        std::string reason = error ? error : "the symbol is null";
        dlclose(handle_);
        handle_ = nullptr;
        throw KXExternalException(__FILE__, __LINE__, nullptr, 3,
                                  "driver module " + path + " has no function 'create': " + reason);
    }
    create_ = reinterpret_cast<KXCreateDriverFn>(symbol);
}

KXDriverModule::~KXDriverModule() {
    if (handle_) dlclose(handle_);
}
