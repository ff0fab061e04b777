// The platform's side of the host's message catalogs (message_posix.cpp, message_win32.cpp):
// which locale messages are shown in, where catalogs are installed, how path lists are written.
// message.cpp keeps the search for the catalog file, the reading and the parameters.
#ifndef KX_HOST_MESSAGE_PLATFORM_H
#define KX_HOST_MESSAGE_PLATFORM_H

#include <string>

namespace kxmessage {

// The messages locale as the system names it ("de_DE.UTF-8", "de_DE"), "" when none is set.
std::string messagesLocale();

// The installed catalog directory: share/kxhost/nls of the installation prefix on POSIX systems,
// the folder "nls" beside libkxhost.dll on Windows.
std::string installedDirectory();

// Separates the directories of KX_CATALOG_PATH.
extern const char kPathListSeparator;
// Characters that make a catalog name a path.
extern const char* const kPathCharacters;

}  // namespace kxmessage

#endif
