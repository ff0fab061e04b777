/*
 * Opens a pseudo-terminal pair whose bytes pass through untranslated and publishes its slave path
 * under a fixed symlink. Every failing system call goes through fail, which turns errno into an
 * exception, so nothing may disturb errno before it is called. The descriptors belong to the
 * object, while the symlink is managed separately by the two free functions.
 */
#include "pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace xbpisim {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void makeRaw(int fd, const char* side) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) fail(std::string("tcgetattr on the pty ") + side);
  cfmakeraw(&t);
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  if (tcsetattr(fd, TCSANOW, &t) != 0) fail(std::string("tcsetattr on the pty ") + side);
}

}  // namespace

PseudoTerminal::PseudoTerminal() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) fail("posix_openpt");
  try {
    if (grantpt(master_) != 0) fail("grantpt");
    if (unlockpt(master_) != 0) fail("unlockpt");
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) fail("ptsname_r");
    slavePath_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) fail("open " + slavePath_);
    makeRaw(slave_, "slave");
    makeRaw(master_, "master");
    const int fl = fcntl(master_, F_GETFL);
    // O_NONBLOCK belongs to the master's open file description, so reads there return EAGAIN when
    // idle while the slave stays blocking.
    if (fl < 0 || fcntl(master_, F_SETFL, fl | O_NONBLOCK) != 0) fail("fcntl O_NONBLOCK");
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the descriptors
    // opened so far are closed here.
    if (slave_ >= 0) ::close(slave_);
    ::close(master_);
    throw;
  }
}

PseudoTerminal::~PseudoTerminal() {
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

void pointSymlink(const std::string& link, const std::string& target) {
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
    throw std::runtime_error("refusing to replace " + link + ": it exists and is not a symlink");
  // Build the new link beside the old one and rename it over: a client never sees the path
  // missing or half made.
  const std::string tmp = link + ".xbpisim-" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) fail("symlink " + tmp + " -> " + target);
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    // The cleanup unlink may overwrite errno, and fail must report the rename error.
    errno = e;
    fail("rename " + tmp + " to " + link);
  }
}

void removeSymlinkTo(const std::string& link, const std::string& target) {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
  if (n < 0) return;
  // readlink adds no terminator, so the string is built from the returned length.
  if (std::string(buf.data(), static_cast<size_t>(n)) == target) ::unlink(link.c_str());
}

}  // namespace xbpisim
