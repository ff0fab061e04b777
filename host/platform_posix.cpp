// The platform pair's POSIX half (platform.h).
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kxstdfds.h"
#include "platform.h"

namespace kxclock {

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::tm localTime(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

}  // namespace kxclock

std::string kxErrnoText(int err) {
    char buffer[256];
    // GNU strerror_r returns the text (maybe not in buffer); XSI returns an int.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    return strerror_r(err, buffer, sizeof buffer);
#else
    if (strerror_r(err, buffer, sizeof buffer) != 0) return "error " + std::to_string(err);
    return buffer;
#endif
}

// From /proc/self/exe.
std::string kxProgramDirectory() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    const std::string path(buf, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Standard descriptors 0-2 that a program was started without are opened on /dev/null.
//
// Otherwise the next open() takes the free number: with standard output closed a serial device
// becomes descriptor 1, and whatever the program prints ("1.250 kg stable") goes to the scale;
// with standard error closed, the log does. This runs when the host runtime is loaded, before any
// port or log file can be opened, and programs may call it again at the top of main.
void kxEnsureStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is taken, which is this one.
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            (void)::dup2(null, fd);
            ::close(null);
        }
    }
}

namespace {

__attribute__((constructor)) void ensureAtLoad() { kxEnsureStandardDescriptors(); }

}  // namespace
