// The Win32 backend of the host's serial port (kxOpenSerialDevice): a COM port opened with
// CreateFile on "\\.\COMn".
//
// Line: DCB as lineSettings() (serial_win32.h) sets it; input parity checking stays off as on
// POSIX systems: a byte with a parity error is passed on as it came and the protocol's check byte
// rejects the frame.
//
// Reads use only the total read time-out (COMMTIMEOUTS: no interval time-out, no multiplier):
// one byte is asked for with the read time-out, then whatever else the driver holds already
// (ClearCommError's cbInQue) without waiting. So a read returns as soon as anything arrived, and
// after the time-out when nothing did. The "return at once" (MAXDWORD) and interval time-outs
// are not used: serial emulations (wine's on a pty among them) do not all honour them.
//
// Facts of the platform this code relies on:
// * A pseudo-terminal behind a COM port (wine) does not keep parity, and SetCommState then fails
//   (error 87) whenever the request changes nothing else. So the state is read back after
//   SetCommState, and the port is accepted when the baud rate and the data bits are as asked,
//   whatever SetCommState returned; the same rule as on Linux.
// * An unplugged USB adapter shows as ReadFile/WriteFile/ClearCommError failing (commonly
//   ERROR_BAD_COMMAND, ERROR_ACCESS_DENIED, ERROR_OPERATION_ABORTED, ERROR_GEN_FAILURE), and the
//   reopen fails with ERROR_FILE_NOT_FOUND (or ERROR_ACCESS_DENIED while the old handle lingers)
//   until it is back.
//
// Device gone: logged once at level 0 and the handle closed. While gone, every read waits its
// time-out (a real wait, not the replaceable Sleep, which tests may turn into nothing) and returns
// nothing, writes fail, and the device is tried again at most every kReopenIntervalMs. When it
// opens again the line is set up as before and "back" is logged at level 0.
#include "serial_win32.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "kxlinestate.h"
#include "kxlog.h"
#include "kxserialbackend.h"
#include "serial_device.h"
#include "serial_line.h"
#include "system_text_win32.h"

namespace kxwin32 {

std::string deviceFileName(const std::string& device) {
    if (device.compare(0, 2, "\\\\") == 0) return device;
    return "\\\\.\\" + device;
}

bool lineSettings(const CIOConfig& config, DCB& dcb, std::string& why) {
    if (config.ulBaudrate() == 0 || config.ulBaudrate() > 4000000) {
        why = "baud rate " + std::to_string(config.ulBaudrate()) + " is not supported";
        return false;
    }
    if (config.nDataBits() < 5 || config.nDataBits() > 8) {
        why = std::to_string(config.nDataBits()) + " data bits are not supported";
        return false;
    }
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = static_cast<DWORD>(config.ulBaudrate());
    dcb.ByteSize = static_cast<BYTE>(config.nDataBits());
    switch (config.chParity()) {
        case 'O': case 'o': dcb.Parity = ODDPARITY; break;
        case 'E': case 'e': dcb.Parity = EVENPARITY; break;
        default: dcb.Parity = NOPARITY; break;
    }
    dcb.StopBits = config.nStopBits() == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;  // no parity checking on input, see the top of serial_win32.cpp
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    return true;
}

COMMTIMEOUTS timeouts(int readMs, int writeMs) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = 0;
    t.ReadTotalTimeoutMultiplier = 0;
    // 0 would mean "wait for ever"; a zero time-out is asked as 1 ms.
    t.ReadTotalTimeoutConstant = static_cast<DWORD>(std::max(1, readMs));
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = static_cast<DWORD>(std::max(1, writeMs));
    return t;
}

}  // namespace kxwin32

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReopenIntervalMs = 150;

class Win32Serial : public KXSerialBackend {
public:
    Win32Serial(std::string device, const CIOConfig& config) : device_(std::move(device)), config_(config) {}
    ~Win32Serial() override {
        closeHandle();
        kxMarkLineBack(device_);
    }

    // Opens and sets up the line; on failure returns false with what went wrong in `why`.
    bool open(std::string& why);

    std::size_t read(unsigned char* buffer, std::size_t max, int timeoutMs) override;
    bool write(const unsigned char* bytes, std::size_t count, int timeoutMs) override;
    void flushInput() override {
        if (handle_ != INVALID_HANDLE_VALUE) PurgeComm(handle_, PURGE_RXCLEAR);
    }

private:
    bool setUpLine(std::string& why);
    bool setTimeouts(int readMs, int writeMs);
    bool readSome(unsigned char* buffer, DWORD want, int timeoutMs, DWORD& got);
    void gone(const std::string& reason);
    bool tryReopen();
    void closeHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        timeoutsSet_ = false;
    }

    std::string device_;
    CIOConfig config_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    Clock::time_point nextReopen_{};
    bool timeoutsSet_ = false;
    COMMTIMEOUTS current_{};
};

bool Win32Serial::open(std::string& why) {
    const std::wstring name = kxwin32::widen(kxwin32::deviceFileName(device_));
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = kxwin32::errorText(GetLastError());
        return false;
    }
    handle_ = h;
    if (!setUpLine(why)) {
        closeHandle();
        return false;
    }
    PurgeComm(handle_, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return true;
}

bool Win32Serial::setUpLine(std::string& why) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle_, &dcb)) {
        why = kxwin32::errorText(GetLastError());  // e.g. not a serial device
        return false;
    }
    if (!kxwin32::lineSettings(config_, dcb, why)) return false;
    const DWORD setError = SetCommState(handle_, &dcb) ? 0 : GetLastError();

    // Read back: a pty behind the port drops parity and may refuse (see the top of the file).
    DCB got{};
    got.DCBlength = sizeof got;
    if (!GetCommState(handle_, &got)) {
        why = kxwin32::errorText(GetLastError());
        return false;
    }
    if (got.BaudRate != dcb.BaudRate || got.ByteSize != dcb.ByteSize) {
        why = setError ? kxwin32::errorText(setError) : std::string("the line settings did not take");
        return false;
    }
    if (!setTimeouts(10, 10)) {
        why = kxwin32::errorText(GetLastError());
        return false;
    }
    return true;
}

bool Win32Serial::setTimeouts(int readMs, int writeMs) {
    COMMTIMEOUTS wanted = kxwin32::timeouts(readMs, writeMs);
    if (timeoutsSet_ && wanted.ReadTotalTimeoutConstant == current_.ReadTotalTimeoutConstant &&
        wanted.WriteTotalTimeoutConstant == current_.WriteTotalTimeoutConstant)
        return true;
    if (!SetCommTimeouts(handle_, &wanted)) return false;
    current_ = wanted;
    timeoutsSet_ = true;
    return true;
}

void Win32Serial::gone(const std::string& reason) {
    KXLogLine(0) << "serial port " << device_ << " gone: " << reason << "; waiting for it to come back";
    kxMarkLineGone(device_, reason);
    closeHandle();
    nextReopen_ = Clock::now() + std::chrono::milliseconds(kReopenIntervalMs);
}

bool Win32Serial::tryReopen() {
    if (handle_ != INVALID_HANDLE_VALUE) return true;
    Clock::time_point now = Clock::now();
    if (now < nextReopen_) return false;
    nextReopen_ = now + std::chrono::milliseconds(kReopenIntervalMs);
    std::string why;
    if (!open(why)) return false;
    KXLogLine(0) << "serial port " << device_ << " back";
    kxMarkLineBack(device_);
    return true;
}

// One ReadFile of at most `want` bytes within `timeoutMs`; false (after gone()) when the device
// failed.
bool Win32Serial::readSome(unsigned char* buffer, DWORD want, int timeoutMs, DWORD& got) {
    got = 0;
    if (!setTimeouts(timeoutMs, static_cast<int>(current_.WriteTotalTimeoutConstant))) {
        gone("SetCommTimeouts: " + kxwin32::errorText(GetLastError()));
        return false;
    }
    if (!ReadFile(handle_, buffer, want, &got, nullptr)) {
        gone(kxwin32::errorText(GetLastError()));
        return false;
    }
    return true;
}

std::size_t Win32Serial::read(unsigned char* buffer, std::size_t max, int timeoutMs) {
    if (max == 0) return 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        if (handle_ == INVALID_HANDLE_VALUE && !tryReopen()) {
            // Gone: wait for the next reopen attempt or the end of the time-out, whichever first.
            Clock::time_point until = std::min(nextReopen_, deadline);
            if (until > Clock::now()) std::this_thread::sleep_until(until);
            if (Clock::now() >= deadline) return 0;
            continue;
        }
        DWORD got = 0;
        if (!readSome(buffer, 1, kxRemainingMs(deadline), got)) continue;
        if (got == 0) {
            if (Clock::now() >= deadline) return 0;  // time-out
            continue;
        }
        // What else has arrived already, without waiting for more.
        DWORD errors = 0;
        COMSTAT status{};
        if (!ClearCommError(handle_, &errors, &status)) {
            gone("ClearCommError: " + kxwin32::errorText(GetLastError()));
            return 1;
        }
        DWORD more = std::min<DWORD>(status.cbInQue, static_cast<DWORD>(max - 1));
        if (more > 0) {
            // They are queued, so ReadFile returns at once; the time-outs stay as they are (setting
            // them costs a call now and one more to set them back on the next read).
            DWORD extra = 0;
            if (readSome(buffer + 1, more, static_cast<int>(current_.ReadTotalTimeoutConstant), extra)) return 1 + extra;
        }
        return 1;
    }
}

bool Win32Serial::write(const unsigned char* bytes, std::size_t count, int timeoutMs) {
    if (handle_ == INVALID_HANDLE_VALUE && !tryReopen()) return false;  // "gone" was logged when it went
    const long long boundMs = std::min<long long>(kxWriteBound(config_, count, timeoutMs).count(), 86400000LL);
    if (!setTimeouts(static_cast<int>(current_.ReadTotalTimeoutConstant), static_cast<int>(boundMs))) {
        gone("SetCommTimeouts: " + kxwin32::errorText(GetLastError()));
        return false;
    }
    std::size_t done = 0;
    while (done < count) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(count - done, 65536));
        if (!WriteFile(handle_, bytes + done, chunk, &n, nullptr)) {
            gone(kxwin32::errorText(GetLastError()));
            return false;
        }
        if (n == 0) {
            KXLogLine(0) << "serial port " << device_ << ": write timed out after " << done << " of " << count
                         << " bytes";
            return false;
        }
        done += n;
    }
    return true;
}

}  // namespace

std::unique_ptr<KXSerialBackend> kxOpenSerialDevice(const std::string& path, const CIOConfig& config) {
    auto port = std::make_unique<Win32Serial>(path, config);
    std::string why;
    if (!port->open(why)) kxSerialOpenFailure(config, path, why);
    return port;
}

std::string kxDefaultSerialDevice(int port) { return "COM" + std::to_string(port > 1 ? port : 1); }
