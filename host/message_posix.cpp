// The host's message catalogs on POSIX systems: the locale of LC_MESSAGES, the installed
// catalog directory of the installation prefix.
#include <clocale>
#include <cstdlib>

#include "message_platform.h"

#ifndef KXHOST_CATALOG_DIR
#define KXHOST_CATALOG_DIR "/usr/local/share/kxhost/nls"
#endif

namespace kxmessage {

const char kPathListSeparator = ':';
const char* const kPathCharacters = "/";

std::string installedDirectory() { return KXHOST_CATALOG_DIR; }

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
