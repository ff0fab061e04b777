// The host's loader for driver modules on Windows: LoadLibraryEx/GetProcAddress.
//
// A path with a directory is loaded with LOAD_WITH_ALTERED_SEARCH_PATH: the DLLs the module
// imports are then looked for in the module's own folder first, as a driver installed into a
// folder of its own expects. `create` must be exported undecorated (extern "C").
#include <windows.h>

#include "kxexc.h"
#include "kxmodule.h"
#include "system_text_win32.h"

namespace {

bool hasDirectory(const std::string& path) { return path.find_first_of("/\\:") != std::string::npos; }

}  // namespace

KXDriverModule::KXDriverModule(const std::string& path) : path_(path) {
    const std::wstring wide = kxwin32::widen(path);
    HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, hasDirectory(path) ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
    if (!module)
        throw KXExternalException(__FILE__, __LINE__, nullptr, 3,
                                  "cannot load driver module " + path + ": " + kxwin32::errorText(GetLastError()));
    FARPROC symbol = GetProcAddress(module, "create");
    if (!symbol) {
        std::string reason = kxwin32::errorText(GetLastError());
        FreeLibrary(module);
        throw KXExternalException(__FILE__, __LINE__, nullptr, 3,
                                  "driver module " + path + " has no function 'create': " + reason);
    }
    handle_ = reinterpret_cast<void*>(module);
    create_ = reinterpret_cast<KXCreateDriverFn>(reinterpret_cast<void (*)()>(symbol));
}

KXDriverModule::~KXDriverModule() {
    if (handle_) FreeLibrary(reinterpret_cast<HMODULE>(handle_));
}
