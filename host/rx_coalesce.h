// Receive coalescing: fewer wake-ups per telegram on a line that hands over its bytes one by one.
//
// A pseudo-terminal, a UART without a receive FIFO, or a USB adapter asked for low latency wakes
// the reader once per byte. While a reply is arriving that is a wake-up every character time
// (1.146 ms at 9600 8O1) for one byte. The coalescer reads differently once bytes flow: when the
// caller comes back for more, it first waits for the end of the current window of `batchChars`
// character times (counted from the first byte of the run) and then takes everything that has
// accumulated; only when nothing came does it fall back to waiting for the next byte as before.
//
// What it keeps as it was:
// * the first byte after a quiet line (no bytes at the last read, the line just written to or
//   flushed) is handed over the moment it arrives;
// * no wait goes past the caller's read time-out, and a silent line reports its time-out after
//   exactly the read time-out, as before;
// * bytes come in order and whole; with batchChars 0 every read waits for the next arrival, as
//   before.
// The price: the last bytes of a reply may reach the caller up to `batchChars` character times
// later than they arrived.
//
// Time and bytes come through interfaces, so that the policy runs against a fake clock and a
// scripted byte source in tests.
#ifndef KXHOST_RX_COALESCE_H
#define KXHOST_RX_COALESCE_H

#include <chrono>
#include <cstddef>

class CIOConfig;

namespace kxhost {

using RxTime = std::chrono::steady_clock::time_point;

class RxClock {
public:
    virtual ~RxClock() = default;
    virtual RxTime now() const = 0;
    virtual void sleepUntil(RxTime until) = 0;
};

// steady_clock and real sleeps (not the replaceable Sleep, which tests may turn into nothing).
RxClock& steadyRxClock();

class RxByteSource {
public:
    virtual ~RxByteSource() = default;
    // Waits until `deadline` at most for data and returns what has arrived (1 to `max` bytes), or
    // 0 when nothing came in time; a deadline already passed only looks.
    virtual std::size_t readUntil(unsigned char* buffer, std::size_t max, RxTime deadline) = 0;
};

// [HOST/SERIAL] rxBatchChars: the default and the range of the setting.
constexpr int kRxBatchCharsDefault = 4;
constexpr int kRxBatchCharsMax = 8;
// The setting as configured; a bad value or one outside 0..kRxBatchCharsMax is logged at level 0
// and the default used.
int rxBatchCharsSetting();

// Time of one character on the line: start bit, data bits, parity bit if any, stop bits.
std::chrono::nanoseconds characterTime(const CIOConfig& config);

class RxCoalescer {
public:
    RxCoalescer(int batchChars, std::chrono::nanoseconds characterTime, RxClock& clock = steadyRxClock());

    // Reads from `source` as described at the top; waits at most timeoutMs in all.
    std::size_t read(RxByteSource& source, unsigned char* buffer, std::size_t max, int timeoutMs);
    // The line was written to or flushed: the next byte is a first byte again.
    void lineQuiet() { flowing_ = false; }

    int batchChars() const { return batchChars_; }

private:
    int batchChars_;
    std::chrono::steady_clock::duration batchTime_;
    RxClock& clock_;
    bool flowing_ = false;  // the last read returned bytes
    bool filled_ = false;   // ... and filled the caller's buffer: more may be waiting
    RxTime runStart_{};     // when the first byte of the bytes now flowing was handed over
    RxTime lastReturn_{};   // when the last read returned bytes
};

}  // namespace kxhost

#endif
