// kxFindModule on POSIX systems: the running program's folder from /proc/self/exe.
#include <sys/stat.h>
#include <unistd.h>

#include "kxmodule.h"

namespace {

std::string programDirectory() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    const std::string path(buf, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string kxFindModule(const std::vector<std::string>& candidates, std::string& tried) {
    const std::string dir = programDirectory();
    for (const std::string& c : candidates) {
        const std::string path = c.rfind("@/", 0) == 0 ? dir + c.substr(1) : c;
        if (isFile(path)) return path;
        tried += (tried.empty() ? "" : ", ") + path;
    }
    return "";
}
