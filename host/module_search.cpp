// kxFindModule: the first candidate that is a regular file.
#include <sys/stat.h>

#include "kxmodule.h"
#include "program_directory.h"

namespace {

bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string kxFindModule(const std::vector<std::string>& candidates, std::string& tried) {
    const std::string dir = kxProgramDirectory();
    for (const std::string& c : candidates) {
        const std::string path = c.rfind("@/", 0) == 0 ? dir + c.substr(1) : c;
        if (isFile(path)) return path;
        tried += (tried.empty() ? "" : ", ") + path;
    }
    return "";
}
