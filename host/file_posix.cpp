// Regular files only (kxfile.h): opened O_NONBLOCK so that a FIFO cannot hold the open, then
// checked with fstat on the very descriptor that is read or written.
#include "kxfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Why what `st` describes is not a regular file, or "" when it is one.
std::string notRegular(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return "";
    if (S_ISDIR(st.st_mode)) return "is a directory";
    if (S_ISFIFO(st.st_mode)) return "is a FIFO, not a regular file";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "is a device, not a regular file";
    if (S_ISSOCK(st.st_mode)) return "is a socket, not a regular file";
    return "is not a regular file";
}

// Opens without blocking and checks the kind; -1 with `why` set when refused.
int openRegular(const std::string& path, int flags, std::string& why) {
    if (path.empty()) {
        why = "no file name given";
        return -1;
    }
    int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        // A directory opened for writing, or a FIFO without a reader (ENXIO), fails before fstat
        // could say what it is.
        const int err = errno;
        struct stat st {};
        why = ::stat(path.c_str(), &st) == 0 ? notRegular(st) : "";
        if (why.empty()) why = std::strerror(err);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    why = notRegular(st);
    if (!why.empty()) {
        ::close(fd);
        return -1;
    }
    // Regular files never block; the flag only served the open.
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

}  // namespace

bool kxReadRegularFile(const std::string& path, std::size_t maxBytes, std::string& content, std::string& why) {
    int fd = openRegular(path, O_RDONLY, why);
    if (fd < 0) return false;
    content.clear();
    // One byte past the limit tells a file at the limit from a larger one, also while it grows.
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            why = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > maxBytes) {
            why = "is larger than " + kxSizeText(maxBytes);
            content.clear();
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

std::FILE* kxAppendRegularFile(const std::string& path, std::string& why) {
    int fd = openRegular(path, O_WRONLY | O_APPEND | O_CREAT, why);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "a");
    if (!f) {
        why = std::strerror(errno);
        ::close(fd);
    }
    return f;
}
