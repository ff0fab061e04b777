/*
 * Checks a device path before use, detects terminals and converts times to UTC through POSIX
 * calls. Ignoring SIGPIPE makes a write to a closed pipe return an error, which Output::flush can
 * then report.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "failure.h"
#include "platform.h"

namespace scalectl {

void checkDevice(const std::string& device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) {
        // Saved before the message strings are built, which may change errno.
        const int err = errno;
        if (err == ENOENT)
            throw runFailure("no such device: " + device +
                             " (is the adapter plugged in? 'scalectl ports' lists the serial devices)");
        throw runFailure("cannot use device " + device + ": " + std::strerror(err));
    }
    // Only a refused permission is reported here; other access errors are left to the later
    // opening.
    if (::access(device.c_str(), R_OK | W_OK) != 0 && errno == EACCES)
        throw runFailure("no permission to open " + device +
                         ": add your user to the group that owns it (usually dialout) and log in again");
}

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) != 0; }
bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

std::string portNotOpenableNote() { return "no access for this user: see the dialout group"; }

std::tm utcTime(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

}  // namespace scalectl
