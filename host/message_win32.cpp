// The host's message catalogs on Windows. The catalogs are the same files as on POSIX systems:
// built from the .msg sources with gencat on the build machine and read by the host's own reader
// (kxcatalog.h); Windows has no catgets, and needs none. Installed in the folder "nls" beside
// libkxhost.dll.
//
// Locale: the environment's LC_ALL, LC_MESSAGES, LANG first (as on POSIX systems, so that a user
// or a test can pick one), else the user's locale of Windows ("de-DE" read as "de_DE").
#include <windows.h>

#include <cstdlib>

#include "message_platform.h"
#include "system_text_win32.h"

namespace kxmessage {

const char kPathListSeparator = ';';
const char* const kPathCharacters = "/\\:";

std::string messagesLocale() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (v && *v) return v;
    }
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    if (GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) <= 0) return "";
    std::string locale = kxwin32::narrow(name);
    for (char& c : locale)
        if (c == '-') c = '_';
    return locale;
}

std::string installedDirectory() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&installedDirectory), &self))
        return "nls";
    const std::string file = kxwin32::modulePath(self);
    if (file.empty()) return "nls";
    std::size_t slash = file.find_last_of("\\/");
    return (slash == std::string::npos ? std::string(".") : file.substr(0, slash)) + "\\nls";
}

}  // namespace kxmessage
