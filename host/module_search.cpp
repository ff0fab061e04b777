// kxFindModule: the first candidate that is a regular file.
#include "kxfile.h"
#include "kxmodule.h"
#include "platform.h"

std::string kxFindModule(const std::vector<std::string>& candidates, std::string& tried) {
    const std::string dir = kxProgramDirectory();
    for (const std::string& c : candidates) {
        // The slash stays: with the program in /opt/kx, "@/a.so" becomes "/opt/kx/a.so".
        const std::string path = c.rfind("@/", 0) == 0 ? dir + c.substr(1) : c;
        if (kxIsRegularFile(path)) return path;
        // Appended, never cleared: text the caller passed in stays in front.
        tried += (tried.empty() ? "" : ", ") + path;
    }
    return "";
}
