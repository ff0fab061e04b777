// Helpers for the simulator's tests: byte tables, a reference encoder for the 40-bit value, and a
// client side of the serial line written with plain POSIX calls.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;

// "61 48 00" -> {0x61, 0x48, 0x00}
inline Bytes hex(const std::string& s) {
  Bytes out;
  std::istringstream in(s);
  for (std::string t; in >> t;) out.push_back(static_cast<uint8_t>(std::stoul(t, nullptr, 16)));
  return out;
}

inline std::string show(const Bytes& b) {
  std::ostringstream s;
  for (size_t i = 0; i < b.size(); ++i)
    s << (i ? " " : "") << std::hex << std::uppercase << std::setw(2) << std::setfill('0')
      << static_cast<unsigned>(b[i]);
  return s.str();
}

inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A frame around content: length byte counts content plus check byte; the check byte is the sum
// of every byte before it.
inline Bytes framed(const Bytes& content) {
  Bytes f{static_cast<uint8_t>(content.size() + 1)};
  f.insert(f.end(), content.begin(), content.end());
  unsigned sum = 0;
  for (uint8_t b : f) sum += b;
  f.push_back(static_cast<uint8_t>(sum));
  return f;
}
inline Bytes framed(const std::string& content) { return framed(hex(content)); }

// The 40-bit value from its definition: sign bit, 8-bit exponent with bias 127, then the 31
// fraction bits below the leading one, cut off. Works with frexp/ldexp on the number, not with
// the bits of a double, so it shares no trick with the encoder under test.
inline std::array<uint8_t, 5> referenceEncode(double v) {
  const uint64_t sign = std::signbit(v) ? 1 : 0;
  const double a = std::fabs(v);
  uint64_t bits = sign << 39;
  if (a != 0.0) {
    int e = 0;
    const double m = std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
    const uint64_t exponent = static_cast<uint64_t>(e - 1 + 127);
    const double fraction = 2.0 * m - 1.0;  // a = (1 + fraction) * 2^(e-1)
    const uint64_t mantissa = static_cast<uint64_t>(std::floor(std::ldexp(fraction, 31)));
    bits |= (exponent << 31) | mantissa;
  }
  std::array<uint8_t, 5> out{};
  for (int i = 0; i < 5; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * (4 - i)));
  return out;
}

// The eight data bytes of a value block as the scale should send them.
inline Bytes valueData(double v, int decimals, uint8_t unitCode, uint8_t code, bool unstable = false) {
  const auto e = referenceEncode(v);
  Bytes b(e.begin(), e.end());
  b.push_back(static_cast<uint8_t>(decimals << 4));
  b.push_back(unitCode);
  b.push_back(static_cast<uint8_t>(code | (unstable ? 0x40 : 0)));
  return b;
}

// The client end of the line: opens a tty the way a serial port driver would (raw, 9600 8O1).
class Port {
 public:
  explicit Port(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    termios t{};
    if (tcgetattr(fd_, &t) != 0) throw std::runtime_error("tcgetattr");
    cfmakeraw(&t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB);
    t.c_cflag |= CS8 | PARENB | PARODD | CLOCAL | CREAD;
    if (tcsetattr(fd_, TCSANOW, &t) != 0) throw std::runtime_error("tcsetattr");
  }
  ~Port() {
    if (fd_ >= 0) ::close(fd_);
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  int fd() const { return fd_; }

  void send(const Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
      const ssize_t n = ::write(fd_, b.data() + off, b.size() - off);
      if (n > 0) off += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) throw std::runtime_error("write");
    }
  }

  // Up to n bytes, giving up after `guard` without a byte. The guard only keeps a failing test
  // from hanging (generous: a loaded machine may hold the simulator's thread up for a long
  // while); nothing measures how long the read took.
  Bytes read(size_t n, std::chrono::milliseconds guard = std::chrono::milliseconds(10000)) {
    Bytes out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(guard.count())) <= 0 || !(p.revents & POLLIN)) break;
      uint8_t buf[256];
      const ssize_t k = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (k <= 0) break;
      out.insert(out.end(), buf, buf + k);
    }
    return out;
  }

  // One frame: a length byte and the bytes it announces. Empty if none came.
  Bytes readFrame(std::chrono::milliseconds guard = std::chrono::milliseconds(10000)) {
    Bytes len = read(1, guard);
    if (len.empty()) return {};
    return cat(len, read(len[0], guard));
  }

  Bytes exchange(const Bytes& frame) {
    send(frame);
    return readFrame();
  }

  // True when the line has signalled a hang-up (the pty master went away).
  bool hungUp(std::chrono::milliseconds guard) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(guard.count())) <= 0) return false;
    if (p.revents & POLLHUP) return true;
    uint8_t b;
    const ssize_t k = ::read(fd_, &b, 1);
    return k == 0 || (k < 0 && errno == EIO);
  }

 private:
  int fd_ = -1;
};

}  // namespace simtest
