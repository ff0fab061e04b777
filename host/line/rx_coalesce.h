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
// Most of that price, and most of the wake-ups, are paid again and again for the same replies:
// a host asks the same few questions, and the answer to a question is mostly as long as it was
// last time. So the coalescer remembers, for the last few requests written, how many bytes came
// in the run that answered each. When the same request is written again, it hands over the first
// byte at once and then collects the rest in one wait, up to the moment the last of that many
// bytes is due (never past the caller's time-out); once they are all there it waits for a next
// byte without first sleeping through one more window. The last byte is then handed over within
// an eighth of a character time of its arrival, the bytes before it wait for it (a last byte later than due is read the moment it comes). An answer longer than
// last time goes on in windows (its next byte is read when it comes); one shorter than last
// time is held until the longer one would have ended, or the caller's time-out: a change of
// length costs one late answer, and is remembered.
//
// Time and bytes come through interfaces, so that the policy runs against a fake clock and a
// scripted byte source in tests.
#ifndef KXHOST_RX_COALESCE_H
#define KXHOST_RX_COALESCE_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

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
    // These bytes are being written: the next byte is a first byte again, and the run it starts
    // answers them (bytes written one call after another, with nothing read between, count as
    // one request).
    void written(const unsigned char* bytes, std::size_t count);
    // The input was flushed: the next byte is a first byte again, and answers nothing known.
    void lineQuiet();

    int batchChars() const { return batchChars_; }

private:
    using Duration = std::chrono::steady_clock::duration;

    // Nothing more is expected of the current run (or nothing came): remember its length.
    void endRun();
    // Bytes handed over as part of the current run.
    std::size_t took(std::size_t n, std::size_t max);
    std::size_t remembered(std::uint64_t request) const;
    void remember(std::uint64_t request, std::size_t length);

    int batchChars_;
    Duration charTime_;
    Duration batchTime_;
    RxClock& clock_;
    bool flowing_ = false;  // the last read returned bytes
    bool filled_ = false;   // ... and filled the caller's buffer: more may be waiting
    RxTime runStart_{};     // when the first byte of the bytes now flowing was handed over
    RxTime lastReturn_{};   // when the last read returned bytes

    // The request last written (0: none, or bytes have been read since it was answered), the one
    // the current run answers, and what the run has brought so far.
    std::uint64_t request_ = 0;
    std::uint64_t runRequest_ = 0;
    std::size_t runBytes_ = 0;
    std::size_t runExpected_ = 0;  // as long as last time (0: not known)
    RxTime runDue_{};              // when its last byte is due

    struct Remembered {
        std::uint64_t request = 0;
        std::size_t length = 0;
    };
    std::array<Remembered, 8> memory_{};
    std::size_t nextSlot_ = 0;
};

}  // namespace kxhost

#endif
