#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "failure.h"
#include "platform.h"

namespace scalectl {

std::string programDirectory() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string path(buf, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void checkDevice(const std::string& device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT)
            throw runFailure("no such device: " + device +
                             " (is the adapter plugged in? 'scalectl ports' lists the serial devices)");
        throw runFailure("cannot use device " + device + ": " + std::strerror(err));
    }
    if (::access(device.c_str(), R_OK | W_OK) != 0 && errno == EACCES)
        throw runFailure("no permission to open " + device +
                         ": add your user to the group that owns it (usually dialout) and log in again");
}

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) != 0; }
bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

std::tm utcTime(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

}  // namespace scalectl
