#include "rx_coalesce.h"

#include <thread>

#include "kxrsc.h"
#include "kxserial.h"

namespace kxhost {

namespace {

class SteadyRxClock : public RxClock {
public:
    RxTime now() const override { return std::chrono::steady_clock::now(); }
    void sleepUntil(RxTime until) override { std::this_thread::sleep_until(until); }
};

}  // namespace

RxClock& steadyRxClock() {
    static SteadyRxClock clock;
    return clock;
}

int rxBatchCharsSetting() {
    static const std::string range = "0-" + std::to_string(kRxBatchCharsMax);
    return static_cast<int>(KXRscLong::find("HOST", "SERIAL", "rxBatchChars", kRxBatchCharsDefault,
                                            "character times to collect received bytes while they flow",
                                            range.c_str()));
}

std::chrono::nanoseconds characterTime(const CIOConfig& config) {
    const unsigned long baud = config.ulBaudrate() ? config.ulBaudrate() : 9600;
    const char p = config.chParity();
    const long long parity = (p == 'O' || p == 'o' || p == 'E' || p == 'e') ? 1 : 0;
    const long long bits = 1 + config.nDataBits() + parity + (config.nStopBits() == 2 ? 2 : 1);
    return std::chrono::nanoseconds(bits * 1000000000LL / static_cast<long long>(baud));
}

RxCoalescer::RxCoalescer(int batchChars, std::chrono::nanoseconds characterTime, RxClock& clock)
    : batchChars_(batchChars < 0 ? 0 : batchChars),
      charTime_(std::chrono::duration_cast<Duration>(characterTime)),
      batchTime_(charTime_ * batchChars_),
      clock_(clock) {}

void RxCoalescer::written(const unsigned char* bytes, std::size_t count) {
    if (flowing_) endRun();
    flowing_ = false;
    // FNV-1a over the request's bytes: a name for it, not a check. A request not yet answered
    // goes on: bytes written one call after another are one request.
    std::uint64_t h = request_ != 0 ? request_ : 14695981039346656037ull;
    for (std::size_t i = 0; i < count; ++i) {
        h ^= bytes[i];
        h *= 1099511628211ull;
    }
    request_ = h != 0 ? h : 1;
}

void RxCoalescer::lineQuiet() {
    // What was flushed away was no whole answer: nothing of it is remembered.
    flowing_ = false;
    request_ = 0;
    runRequest_ = 0;
    endRun();
}

void RxCoalescer::endRun() {
    if (runRequest_ != 0 && runBytes_ > 0) remember(runRequest_, runBytes_);
    runRequest_ = 0;
    runBytes_ = 0;
    runExpected_ = 0;
}

std::size_t RxCoalescer::took(std::size_t n, std::size_t max) {
    lastReturn_ = clock_.now();
    filled_ = n == max;
    runBytes_ += n;
    return n;
}

std::size_t RxCoalescer::remembered(std::uint64_t request) const {
    if (request == 0) return 0;
    for (const Remembered& r : memory_)
        if (r.request == request) return r.length;
    return 0;
}

void RxCoalescer::remember(std::uint64_t request, std::size_t length) {
    for (Remembered& r : memory_) {
        if (r.request == request) {
            r.length = length;
            return;
        }
    }
    memory_[nextSlot_] = {request, length};
    nextSlot_ = (nextSlot_ + 1) % memory_.size();
}

std::size_t RxCoalescer::read(RxByteSource& source, unsigned char* buffer, std::size_t max, int timeoutMs) {
    if (max == 0) return 0;
    const RxTime start = clock_.now();
    const RxTime deadline = start + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    // Waiting for the next byte of a run that has brought what was expected of it: a byte
    // that follows on closely still belongs to it.
    bool runMayGoOn = false;
    if (flowing_ && batchChars_ > 0 && !filled_) {
        if (runExpected_ > 0) {
            // An answer whose length is known from last time: what comes before its last byte is
            // of no use to the caller without it, so it is collected in one wait up to the moment
            // that byte is due (never past the caller's time-out).
            if (runBytes_ < runExpected_ && runDue_ > start) {
                const RxTime collectUntil = runDue_ < deadline ? runDue_ : deadline;
                clock_.sleepUntil(collectUntil);
                const std::size_t n = source.readUntil(buffer, max, collectUntil);
                if (n > 0) return took(n, max);
            }
            // Complete, or its last bytes are late: wait for the next byte as on a quiet line,
            // without first sleeping through a window.
            runMayGoOn = true;
        } else if (start - lastReturn_ < batchTime_) {
            // Bytes are flowing: let some accumulate instead of waking for each, but never past
            // the caller's time-out. The collecting windows are counted from the first byte of
            // the run, so that they keep in step with the bytes (one character time apart)
            // however late each wake-up is. A caller that comes back after a whole window finds
            // the bytes there and takes them at once (below).
            const auto windows = (start - runStart_) / batchTime_ + 1;
            RxTime collectUntil = runStart_ + batchTime_ * windows;
            if (collectUntil > deadline) collectUntil = deadline;
            clock_.sleepUntil(collectUntil);
            const std::size_t n = source.readUntil(buffer, max, collectUntil);
            if (n > 0) return took(n, max);
            // Nothing by the window's edge: the run is over.
            endRun();
            flowing_ = false;
        }
    }
    // A quiet line, or nothing came while collecting: hand over the next byte as it arrives.
    const std::size_t n = source.readUntil(buffer, max, deadline);
    if (n == 0) {
        endRun();
        flowing_ = false;
        filled_ = false;
        return 0;
    }
    const RxTime now = clock_.now();
    const bool sameRun = flowing_ && (!runMayGoOn || now - lastReturn_ <= 2 * charTime_);
    if (sameRun && runExpected_ > 0 && runBytes_ >= runExpected_) {
        // Longer than last time: the rest comes in windows, and its length is remembered.
        runExpected_ = 0;
    }
    if (!sameRun) {
        endRun();
        // The first run after a request answers it; what follows later answers nothing known.
        runRequest_ = request_;
        request_ = 0;
        runExpected_ = remembered(runRequest_);
        // The first byte is handed over as it arrives; the others follow one character time
        // apart. An eighth of one more lets the last byte be in the buffer when we look; if it
        // is late all the same, it is read the moment it comes.
        if (runExpected_ > 1)
            runDue_ = now + charTime_ * static_cast<long long>(runExpected_ - 1) + charTime_ / 8;
        else
            runExpected_ = 0;
    }
    flowing_ = true;
    runStart_ = now;
    return took(n, max);
}

}  // namespace kxhost
