// Standard descriptors 0-2 that a program was started without are opened on /dev/null.
//
// Otherwise the next open() takes the free number: with standard output closed a serial device
// becomes descriptor 1, and whatever the program prints ("1.250 kg stable") goes to the scale;
// with standard error closed, the log does. This runs when the host runtime is loaded, before any
// port or log file can be opened, and programs may call it again at the top of main.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kxos.h"
#include "kxstdfds.h"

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
