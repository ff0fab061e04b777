// TcpServer (tcp_server.h): one serving thread polls the listening socket, the client and the
// device. A new client replaces the previous one (a host that reconnects after a lost connection
// must not find its old half-open connection in the way). Bytes from the device while no client is
// connected are dropped, as a device server drops them. A device that goes away (the simulator's
// unplug) is opened again every 100 ms; the client stays connected meanwhile.
#include "tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace xbpisim {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes everything, waiting for room at most a second in all; false if the peer is gone or stuck.
// Sockets are written with MSG_NOSIGNAL: a client gone away must not raise SIGPIPE in the host.
bool writeAll(int fd, bool socket, const uint8_t* p, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (n > 0) {
    const ssize_t w = socket ? ::send(fd, p, n, MSG_NOSIGNAL) : ::write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (!(w < 0 && errno == EAGAIN) || std::chrono::steady_clock::now() >= deadline) return false;
    pollfd pfd{fd, POLLOUT, 0};
    ::poll(&pfd, 1, 50);
  }
  return true;
}

}  // namespace

struct TcpServer::Impl {
  std::string devicePath;
  int listener = -1;
  uint16_t port = 0;
  int wakeRead = -1, wakeWrite = -1;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> dropRequest{false};
  std::atomic<uint64_t> accepted{0};

  // serving thread only
  int client = -1;
  int device = -1;
  std::chrono::steady_clock::time_point nextOpen{};

  void run();
  void openDevice();
  void wake() {
    const uint8_t b = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeWrite, &b, 1);
  }
};

TcpServer::TcpServer(std::string devicePath, uint16_t port) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.devicePath = std::move(devicePath);
  s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.listener < 0) fail("socket");
  const int on = 1;
  setsockopt(s.listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  try {
    if (::bind(s.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      fail("bind 127.0.0.1:" + std::to_string(port));
    if (::listen(s.listener, 4) != 0) fail("listen");
    socklen_t len = sizeof a;
    if (::getsockname(s.listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) fail("getsockname");
    s.port = ntohs(a.sin_port);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe2");
    s.wakeRead = fds[0];
    s.wakeWrite = fds[1];
  } catch (...) {
    closeFd(s.listener);
    throw;
  }
  s.openDevice();
  s.thread = std::thread([&s] { s.run(); });
}

TcpServer::~TcpServer() {
  Impl& s = *impl_;
  s.stopping = true;
  s.wake();
  s.thread.join();
  closeFd(s.client);
  closeFd(s.device);
  closeFd(s.listener);
  closeFd(s.wakeRead);
  closeFd(s.wakeWrite);
}

uint16_t TcpServer::port() const { return impl_->port; }
std::string TcpServer::url() const { return "tcp://127.0.0.1:" + std::to_string(impl_->port); }
uint64_t TcpServer::accepted() const { return impl_->accepted.load(); }

void TcpServer::dropClient() {
  impl_->dropRequest = true;
  impl_->wake();
}

void TcpServer::Impl::openDevice() {
  device = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (device < 0) {
    nextOpen = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    return;
  }
  termios t{};
  if (tcgetattr(device, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(device, TCSANOW, &t);
  }
}

void TcpServer::Impl::run() {
  uint8_t buf[4096];
  while (!stopping) {
    if (dropRequest.exchange(false)) closeFd(client);
    if (device < 0 && std::chrono::steady_clock::now() >= nextOpen) openDevice();
    pollfd p[4] = {{listener, POLLIN, 0}, {wakeRead, POLLIN, 0}, {client, POLLIN, 0}, {device, POLLIN, 0}};
    const int rc = ::poll(p, 4, device < 0 ? 100 : 1000);
    if (rc < 0) {
      if (errno == EINTR) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (p[1].revents & POLLIN)
      while (::read(wakeRead, buf, sizeof buf) > 0) {
      }
    if (p[0].revents & POLLIN) {
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) {
        closeFd(client);
        client = c;
        const int on = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ++accepted;
      }
    }
    if (client >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n > 0) {
        if (device >= 0 && !writeAll(device, false, buf, static_cast<size_t>(n))) closeFd(device);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        closeFd(client);
      }
    }
    if (device >= 0 && (p[3].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::read(device, buf, sizeof buf);
      if (n > 0) {
        if (client >= 0 && !writeAll(client, true, buf, static_cast<size_t>(n))) closeFd(client);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        closeFd(device);
        nextOpen = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      }
    }
  }
}

}  // namespace xbpisim
