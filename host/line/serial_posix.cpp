// The POSIX termios backend of the host's serial port (kxOpenSerialDevice): a local device path.
//
// Line: raw mode (no echo, no canonical input, no character translation, no signals), baud rate,
// data bits, parity and stop bits as configured, no flow control (neither RTS/CTS nor XON/XOFF),
// CLOCAL|CREAD, VMIN = VTIME = 0. Input parity checking (INPCK) stays off: a byte with a parity
// error is passed on as it came and the protocol's check byte rejects the frame.
//
// The device is opened O_NONBLOCK and every wait is a poll() (ppoll() on Linux, to the nanosecond):
// termios' VTIME counts in 0.1 s steps, too coarse for a 10 ms read time-out.
//
// Facts of the platform this code relies on:
// * Linux pseudo-terminals do not keep PARENB: the kernel drops it, and tcsetattr() then fails with
//   EINVAL whenever the request changes nothing else (e.g. on a second open of the same pty). So
//   the settings are read back after tcsetattr, and the port is accepted when the baud rate and the
//   data bits are as asked, whatever tcsetattr returned.
// * An unplugged USB adapter shows as POLLHUP/POLLERR, a read() of EIO or ENXIO, or a read() of
//   0 bytes after poll() said "readable" (a hang-up). A pty whose master side closed shows the same.
// * ASYNC_LOW_LATENCY (TIOCSSERIAL) makes USB adapters hand over bytes at once instead of after
//   their latency timer (16 ms by default on FTDI). Drivers that do not know it refuse it; that is
//   ignored.
//
// Receive: while bytes flow, reads collect up to [HOST/SERIAL] rxBatchChars character times of
// them instead of waking once per byte (rx_coalesce.h).
//
// One process per port: the device is locked with flock(LOCK_EX|LOCK_NB) and set TIOCEXCL; a
// second opener is told "port busy: DEVICE is in use" with the holder's process where /proc
// shows it (port_holder_posix.cpp). On close the device gets back the settings it had before.
//
// Device gone: logged once at level 0 and the descriptor closed. While gone, every read waits its
// time-out (a real wait, not the replaceable Sleep, which tests may turn into nothing) and returns
// nothing, writes fail, and the path is tried again at most every kReopenIntervalMs. When it opens
// again the line is set up as before and "back" is logged at level 0.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/serial.h>
#endif

#include <chrono>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "kxlinestate.h"
#include "kxlog.h"
#include "kxportholder.h"
#include "kxserial.h"
#include "kxserialbackend.h"
#include "platform.h"
#include "rx_coalesce.h"
#include "serial_line.h"
#include "serial_device.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReopenIntervalMs = 150;

// Shared by every kind of line (serial_line.h).
constexpr auto errnoText = &kxErrnoText;
constexpr auto remainingMs = &kxRemainingMs;

bool speedOf(unsigned long baud, speed_t& speed) {
    struct Pair { unsigned long baud; speed_t speed; };
    static const Pair table[] = {
        {300, B300}, {600, B600}, {1200, B1200}, {2400, B2400}, {4800, B4800}, {9600, B9600},
        {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
    };
    for (const Pair& p : table)
        if (p.baud == baud) {
            speed = p.speed;
            return true;
        }
    return false;
}

bool sizeOf(int bits, tcflag_t& size) {
    switch (bits) {
        case 5: size = CS5; return true;
        case 6: size = CS6; return true;
        case 7: size = CS7; return true;
        case 8: size = CS8; return true;
        default: return false;
    }
}

// Waits for input for `left` at most, to the nanosecond where the system allows it: a read
// time-out that begins after part of it went into collecting bytes must not end up to a
// millisecond late.
int pollInput(pollfd& p, Clock::duration left) {
#if defined(__linux__)
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    return ::ppoll(&p, 1, &t, nullptr);
#else
    return ::poll(&p, 1, remainingMs(Clock::now() + left));
#endif
}

class PosixSerial : public KXSerialBackend, private kxhost::RxByteSource {
public:
    PosixSerial(std::string path, const CIOConfig& config)
        : path_(std::move(path)),
          config_(config),
          coalescer_(kxhost::rxBatchCharsSetting(), kxhost::characterTime(config)) {}
    ~PosixSerial() override {
        closeFd();
        kxMarkLineBack(path_);
    }

    // Opens and sets up the line; on failure returns false with what went wrong in `why`.
    bool open(std::string& why);

    std::size_t read(unsigned char* buffer, std::size_t max, int timeoutMs) override {
        return coalescer_.read(*this, buffer, max, timeoutMs);
    }
    bool write(const unsigned char* bytes, std::size_t count, int timeoutMs) override {
        coalescer_.written(bytes, count);
        return writeAll(bytes, count, timeoutMs);
    }
    void flushInput() override {
        coalescer_.lineQuiet();
        if (fd_ >= 0) tcflush(fd_, TCIFLUSH);
    }

private:
    std::size_t readUntil(unsigned char* buffer, std::size_t max, Clock::time_point deadline) override;
    bool writeAll(const unsigned char* bytes, std::size_t count, int timeoutMs);
    bool setUpLine(std::string& why);
    void lowLatency();
    void gone(const std::string& reason);
    bool tryReopen();
    void waitUntil(Clock::time_point until);
    // One process per port: two programs on one line would interleave their exchanges.
    bool claimExclusively(std::string& why);
    // Gives the device back as it was found: its own settings, open to others again.
    void closeFd() {
        if (fd_ >= 0) {
            if (haveOriginal_) (void)tcsetattr(fd_, TCSANOW, &original_);
#if defined(TIOCNXCL)
            if (exclusive_) (void)ioctl(fd_, TIOCNXCL);
#endif
            ::close(fd_);  // also releases the flock
        }
        fd_ = -1;
        haveOriginal_ = false;
        exclusive_ = false;
    }

    std::string path_;
    CIOConfig config_;
    int fd_ = -1;
    termios original_{};
    bool haveOriginal_ = false;
    bool exclusive_ = false;
    Clock::time_point nextReopen_{};
    kxhost::RxCoalescer coalescer_;
};

bool PosixSerial::open(std::string& why) {
    int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // EBUSY: another process holds the terminal with TIOCEXCL.
        why = errno == EBUSY ? kxPortBusyText(path_) : errnoText(errno);
        return false;
    }
    fd_ = fd;
    if (!claimExclusively(why)) {
        closeFd();
        return false;
    }
    if (!setUpLine(why)) {
        closeFd();
        return false;
    }
    lowLatency();
    tcflush(fd_, TCIFLUSH);
    return true;
}

bool PosixSerial::claimExclusively(std::string& why) {
    // flock works between processes of any user, root included; TIOCEXCL keeps out programs
    // that do not lock (a terminal program, a second driver of another kind) unless they are root.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        why = errno == EWOULDBLOCK ? kxPortBusyText(path_) : errnoText(errno);
        return false;
    }
#if defined(TIOCEXCL)
    if (::ioctl(fd_, TIOCEXCL) == 0) exclusive_ = true;
#endif
    return true;
}

bool PosixSerial::setUpLine(std::string& why) {
    speed_t speed;
    tcflag_t size;
    if (!speedOf(config_.ulBaudrate(), speed)) {
        why = "baud rate " + std::to_string(config_.ulBaudrate()) + " is not supported";
        return false;
    }
    if (!sizeOf(config_.nDataBits(), size)) {
        why = std::to_string(config_.nDataBits()) + " data bits are not supported";
        return false;
    }
    termios tio{};
    if (tcgetattr(fd_, &tio) != 0) {
        why = errno == ENOTTY ? std::string("not a serial device") : errnoText(errno);
        return false;
    }
    original_ = tio;
    haveOriginal_ = true;
    cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | IGNPAR | PARMRK | ISTRIP);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= size | CLOCAL | CREAD;
    switch (config_.chParity()) {
        case 'O': case 'o': tio.c_cflag |= PARENB | PARODD; break;
        case 'E': case 'e': tio.c_cflag |= PARENB; break;
        default: break;
    }
    if (config_.nStopBits() == 2) tio.c_cflag |= CSTOPB;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    int rc = tcsetattr(fd_, TCSANOW, &tio);
    int setErr = rc != 0 ? errno : 0;

    // Read back: a pty drops PARENB and may answer EINVAL (see the top of the file).
    termios got{};
    if (tcgetattr(fd_, &got) != 0) {
        why = errnoText(errno);
        return false;
    }
    bool asAsked = cfgetospeed(&got) == speed && cfgetispeed(&got) == speed && (got.c_cflag & CSIZE) == size;
    if (!asAsked) {
        why = setErr ? errnoText(setErr) : std::string("the line settings did not take");
        return false;
    }
    return true;
}

void PosixSerial::lowLatency() {
#if defined(TIOCGSERIAL) && defined(ASYNC_LOW_LATENCY)
    serial_struct ss{};
    if (ioctl(fd_, TIOCGSERIAL, &ss) == 0 && !(ss.flags & ASYNC_LOW_LATENCY)) {
        ss.flags |= ASYNC_LOW_LATENCY;
        (void)ioctl(fd_, TIOCSSERIAL, &ss);  // refused by ptys and some drivers: fine
    }
#endif
}

void PosixSerial::gone(const std::string& reason) {
    KXLogLine(0) << "serial port " << path_ << " gone: " << reason << "; waiting for it to come back";
    kxMarkLineGone(path_, reason);
    closeFd();
    nextReopen_ = Clock::now() + std::chrono::milliseconds(kReopenIntervalMs);
}

bool PosixSerial::tryReopen() {
    if (fd_ >= 0) return true;
    Clock::time_point now = Clock::now();
    if (now < nextReopen_) return false;
    nextReopen_ = now + std::chrono::milliseconds(kReopenIntervalMs);
    std::string why;
    if (!open(why)) return false;
    KXLogLine(0) << "serial port " << path_ << " back";
    kxMarkLineBack(path_);
    return true;
}

void PosixSerial::waitUntil(Clock::time_point until) {
    if (until > Clock::now()) std::this_thread::sleep_until(until);
}

std::size_t PosixSerial::readUntil(unsigned char* buffer, std::size_t max, Clock::time_point deadline) {
    if (max == 0) return 0;
    for (;;) {
        if (fd_ < 0 && !tryReopen()) {
            // Gone: wait for the next reopen attempt or the end of the time-out, whichever first.
            Clock::time_point until = nextReopen_ < deadline ? nextReopen_ : deadline;
            waitUntil(until);
            if (Clock::now() >= deadline) return 0;
            continue;
        }
        const Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            // Only looking (the coalescer does so after each of its waits): the descriptor is
            // non-blocking, so a read alone tells as much as a poll and a read. With VMIN = VTIME
            // = 0 a tty reads 0 bytes when none are there; a hang-up shows at the next poll.
            ssize_t n = ::read(fd_, buffer, max);
            if (n > 0) return static_cast<std::size_t>(n);
            if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
            gone(errnoText(errno));
            return 0;
        }
        pollfd p{fd_, POLLIN, 0};
        int rc = pollInput(p, left);
        if (rc < 0) {
            if (errno == EINTR) continue;
            gone("poll: " + errnoText(errno));
            continue;
        }
        if (rc == 0) return 0;  // time-out
        if (p.revents & POLLIN) {
            ssize_t n = ::read(fd_, buffer, max);
            if (n > 0) return static_cast<std::size_t>(n);
            if (n == 0) {
                gone("hang-up (end of file)");
                continue;
            }
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
                if (Clock::now() >= deadline) return 0;
                continue;
            }
            gone(errnoText(err));
            continue;
        }
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            gone(p.revents & POLLNVAL ? "descriptor no longer valid"
                                      : p.revents & POLLHUP ? "hang-up" : "error condition");
            continue;
        }
        if (Clock::now() >= deadline) return 0;
    }
}

bool PosixSerial::writeAll(const unsigned char* bytes, std::size_t count, int timeoutMs) {
    if (fd_ < 0 && !tryReopen()) return false;  // "gone" was logged when it went
    const Clock::time_point deadline = Clock::now() + kxWriteBound(config_, count, timeoutMs);
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::write(fd_, bytes + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        int err = n < 0 ? errno : EAGAIN;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            int left = remainingMs(deadline);
            if (left == 0) {
                KXLogLine(0) << "serial port " << path_ << ": write timed out after " << done << " of " << count
                             << " bytes";
                return false;
            }
            pollfd p{fd_, POLLOUT, 0};
            int rc = ::poll(&p, 1, left);
            if (rc < 0 && errno != EINTR) {
                gone("poll: " + errnoText(errno));
                return false;
            }
            if (rc > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p.revents & POLLOUT)) {
                gone(p.revents & POLLHUP ? "hang-up" : "error condition");
                return false;
            }
            continue;
        }
        if (err == EIO || err == ENXIO || err == ENODEV || err == EBADF || err == EPIPE) {
            gone(errnoText(err));
            return false;
        }
        KXLogLine(0) << "serial port " << path_ << ": write failed after " << done << " of " << count
                     << " bytes: " << errnoText(err);
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<KXSerialBackend> kxOpenSerialDevice(const std::string& path, const CIOConfig& config) {
    auto port = std::make_unique<PosixSerial>(path, config);
    std::string why;
    if (!port->open(why))
        kxSerialOpenFailure(config, path, why);
    return port;
}

std::string kxDefaultSerialDevice(int port) { return "/dev/ttyS" + std::to_string(port > 1 ? port - 1 : 0); }
