// The holder of a busy serial device, from /proc: first the process that holds its flock
// (/proc/locks names the locked file by device and inode), then any process with a descriptor
// on it (/proc/PID/fd), for programs that claim a terminal with TIOCEXCL alone.
#include "kxportholder.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "kxtext.h"

namespace {

// Returns the process id of another process holding a flock on the file, or 0 if none is found.
long flockHolder(const struct stat& st) {
    std::ifstream locks("/proc/locks");
    char node[64];
    // Built the way the kernel prints it, so that plain string comparison works: major and minor
    // in hex with at least two digits, inode in decimal. Major 0, minor 26, inode 3 give
    // "00:1a:3". The device is that of the file system holding the node, not the serial device's
    // own number.
    std::snprintf(node, sizeof node, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    for (std::string line; std::getline(locks, line);) {
        // "1: FLOCK  ADVISORY  WRITE 4242 00:1a:3 0 EOF"; waiters carry "->" and are skipped.
        std::istringstream words(line);
        std::string id, kind, mode, access, pid, where;
        if (!(words >> id >> kind >> mode >> access >> pid >> where) || kind != "FLOCK") continue;
        if (where != node) continue;
        long p = std::atol(pid.c_str());
        if (p > 0 && p != static_cast<long>(::getpid())) return p;
    }
    return 0;
}

// Descriptor links in /proc show resolved paths, so a device given through a symbolic link must be
// resolved before comparing.
long descriptorHolder(const std::string& device) {
    char resolved[PATH_MAX];
    if (!::realpath(device.c_str(), resolved)) return 0;
    const std::string target = resolved;
    const long self = static_cast<long>(::getpid());
    long found = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Process directories have wholly numeric names; others, such as "self" or "meminfo", fail
        // the conversion. Our own descriptors are no answer to who else has the device.
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (!fds) continue;  // another user's process
        while (dirent* f = ::readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            char link[PATH_MAX];
            const ssize_t n = ::readlink((fdDir + "/" + f->d_name).c_str(), link, sizeof link - 1);
            // readlink writes no terminating zero, so the comparison is bounded by the length it
            // returned.
            if (n > 0 && target.compare(0, std::string::npos, link, static_cast<std::size_t>(n)) == 0) {
                found = pid;
                break;
            }
        }
        ::closedir(fds);
        // The inner break leaves only the descriptor loop; stopping here, after closedir, lets
        // both directories be closed.
        if (found) break;
    }
    ::closedir(proc);
    return found;
}

// Gives an empty name if the process has ended since it was found; the busy text then shows the
// number alone.
std::string processName(long pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

long kxPortHolder(const std::string& device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) return 0;
    // A lock is tried first because it is the stronger evidence: a process may have the device
    // open without claiming it.
    if (long pid = flockHolder(st)) return pid;
    return descriptorHolder(device);
}

std::string kxPortBusyText(const std::string& device) {
    std::string text = "port busy: " + device + " is in use";
    if (long pid = kxPortHolder(device)) {
        text += " by process " + std::to_string(pid);
        const std::string name = processName(pid);
        // A process can choose its own name, so control characters in it are escaped before it
        // enters the message.
        if (!name.empty()) text += " (" + kxEscapeControls(name) + ")";
    }
    return text;
}
