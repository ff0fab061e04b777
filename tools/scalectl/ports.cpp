#include "ports.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

namespace scalectl {

namespace {

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string linkBase(const std::string& link) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string target(buf, static_cast<std::size_t>(n));
    const std::size_t slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::vector<PortInfo> listPorts(const std::string& sysRoot, const std::string& devRoot) {
    // The stable names: /dev/serial/by-id/NAME -> ../../ttyUSB0
    std::map<std::string, std::string> byId;
    const std::string idDir = devRoot + "/serial/by-id";
    for (const std::string& name : entries(idDir)) {
        const std::string target = linkBase(idDir + "/" + name);
        if (!target.empty()) byId[target] = idDir + "/" + name;
    }

    std::vector<PortInfo> ports;
    const std::string classDir = sysRoot + "/class/tty";
    for (const std::string& name : entries(classDir)) {
        std::string device = classDir + "/" + name + "/device";
        // Virtual terminals, ptys and the console have no device behind them.
        if (!exists(device)) continue;
        // Newer kernels put a port and a controller of their own "serial-base" bus between the
        // tty and the hardware; the hardware's driver is the one worth showing.
        for (int up = 0; up < 2 && linkBase(device + "/subsystem") == "serial-base"; ++up) device += "/..";
        // The legacy 8250 driver registers ttyS0-ttyS31 whether or not a UART is there: the
        // placeholders hang off the platform bus, or report UART type 0 (unknown).
        if (name.compare(0, 4, "ttyS") == 0 &&
            (linkBase(device + "/subsystem") == "platform" || firstLine(classDir + "/" + name + "/type") == "0"))
            continue;
        PortInfo p;
        p.device = devRoot + "/" + name;
        p.driver = linkBase(device + "/driver");
        auto id = byId.find(name);
        if (id != byId.end()) p.byId = id->second;
        p.accessible = ::access(p.device.c_str(), R_OK | W_OK) == 0;
        ports.push_back(p);
    }
    return ports;
}

}  // namespace scalectl
