// The running program's folder on Windows: from GetModuleFileName.
#include "program_directory.h"
#include "system_text_win32.h"

std::string kxProgramDirectory() {
    const std::string file = kxwin32::modulePath(nullptr);
    const std::size_t slash = file.find_last_of("\\/");
    return slash == std::string::npos ? "" : file.substr(0, slash);
}
