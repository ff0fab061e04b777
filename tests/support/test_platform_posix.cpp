/*
 * Answers the test helpers' questions about environment, threads, ports and files with libc,
 * pthread and socket calls, and supplies the system's own error texts for comparison.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "test_platform.h"

namespace kxtest {

void setEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void unsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

std::string currentThreadName() {
    // Zeroed, so that a failed call below gives "".
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

std::size_t currentThreadStackSize() {
    std::size_t size = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        // pthread_getattr_np fills attr with resources of its own, which have to be released; when
        // it fails, attr is left alone and the size stays 0.
        pthread_attr_destroy(&attr);
    }
    return size;
}

// The kernel keeps 16 bytes for a name, the last of them the terminating null.
std::size_t threadNameLimit() { return 15; }

std::uint16_t freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // The port stays 0, which makes bind pick a free one; getsockname then writes the chosen port
    // back into this structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        throw std::runtime_error(std::string("bind 127.0.0.1:0: ") + std::strerror(err));
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

bool makeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }
const char* nullDevice() { return "/dev/null"; }
// Root passes the permission checks whatever a file's mode says.
bool filePermissionsHold() { return ::geteuid() != 0; }

const char* loaderMissingFileReason() { return "No such file or directory"; }
const char* loaderMissingSymbolReason() { return "undefined symbol: create"; }
const char* connectionRefusedReason() { return "Connection refused"; }

}  // namespace kxtest
