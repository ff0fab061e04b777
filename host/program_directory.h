// The folder of the running program, "" when the system does not say (module_search_posix.cpp,
// module_search_win32.cpp); kxFindModule (module_search.cpp) takes "@/" candidates from it.
#ifndef KX_HOST_PROGRAM_DIRECTORY_H
#define KX_HOST_PROGRAM_DIRECTORY_H

#include <string>

std::string kxProgramDirectory();

#endif
