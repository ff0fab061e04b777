// The host's loader for driver modules: opens a shared module and finds its exported `create`.
#ifndef KX_KXMODULE_H
#define KX_KXMODULE_H

#include <memory>
#include <string>
#include <vector>

#include "kxscale.h"

class KXDriverModule {
public:
    // Opens the module (POSIX: dlopen with RTLD_NOW | RTLD_LOCAL, a path without "/" is searched
    // as dlopen searches; Windows: LoadLibraryEx, the DLLs a module imports are looked for in its
    // own folder first). Throws KXExternalException (type 3) with the path and the loader's reason
    // when the file cannot be loaded or has no `create`.
    explicit KXDriverModule(const std::string& path);
    KXDriverModule(const KXDriverModule&) = delete;
    KXDriverModule& operator=(const KXDriverModule&) = delete;
    // Closes the module: every driver it created must have been deleted before.
    ~KXDriverModule();

    // A new driver from the module's `create`; null when `create` returned null.
    std::unique_ptr<KXScaleDriver> create() const {
        return std::unique_ptr<KXScaleDriver>(create_ ? create_() : nullptr);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    void* handle_ = nullptr;
    KXCreateDriverFn create_ = nullptr;
};

// Where a host looks for a module when none is named: the first of `candidates` that is a
// regular file, or "" when none is (then `tried` lists them, separated by ", "). A candidate that
// begins with "@/" is taken relative to the folder of the running program, so that a build tree
// and an installed tree moved elsewhere both find their module.
std::string kxFindModule(const std::vector<std::string>& candidates, std::string& tried);

#endif
