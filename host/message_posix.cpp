// The host's message catalogs on POSIX systems: the locale of LC_MESSAGES, the installed
// catalog directory found from the library itself, or that of the installation prefix.
#include <dlfcn.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdlib>

#include "message_platform.h"

#ifndef KXHOST_CATALOG_DIR
#define KXHOST_CATALOG_DIR "/usr/local/share/kxhost/nls"
#endif
#ifndef KXHOST_CATALOG_DIR_FROM_LIB
#define KXHOST_CATALOG_DIR_FROM_LIB "../share/kxhost/nls"
#endif

namespace kxmessage {

const char kPathListSeparator = ':';
const char* const kPathCharacters = "/";

// Beside the library where the tree was installed or moved to (lib/ and share/kxhost/nls of one
// prefix), else the folder of the prefix given at configuration.
std::string installedDirectory() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&installedDirectory), &info) != 0 && info.dli_fname) {
        std::string dir = info.dli_fname;
        const std::size_t slash = dir.rfind('/');
        if (slash != std::string::npos) {
            dir = dir.substr(0, slash) + "/" KXHOST_CATALOG_DIR_FROM_LIB;
            struct stat st {};
            if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
        }
    }
    return KXHOST_CATALOG_DIR;
}

// The process's LC_MESSAGES when the program has set one, else what the environment asks for
// (LC_ALL, then LC_MESSAGES, then LANG, as POSIX orders them).
std::string messagesLocale() {
    const char* current = std::setlocale(LC_MESSAGES, nullptr);
    if (current && *current && std::string(current) != "C" && std::string(current) != "POSIX") return current;
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (v && *v) return v;
    }
    return "";
}

}  // namespace kxmessage
