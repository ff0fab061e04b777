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
      batchTime_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(characterTime * batchChars_)),
      clock_(clock) {}

std::size_t RxCoalescer::read(RxByteSource& source, unsigned char* buffer, std::size_t max, int timeoutMs) {
    if (max == 0) return 0;
    const RxTime start = clock_.now();
    const RxTime deadline = start + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    if (flowing_ && batchChars_ > 0 && !filled_ && start - lastReturn_ < batchTime_) {
        // Bytes are flowing: let some accumulate instead of waking for each, but never past the
        // caller's time-out. The collecting windows are counted from the first byte of the run,
        // so that they keep in step with the bytes (one character time apart) however late
        // each wake-up is. A caller that comes back after a whole window finds the bytes there
        // and takes them at once (below).
        const auto windows = (start - runStart_) / batchTime_ + 1;
        RxTime collectUntil = runStart_ + batchTime_ * windows;
        if (collectUntil > deadline) collectUntil = deadline;
        clock_.sleepUntil(collectUntil);
        const std::size_t n = source.readUntil(buffer, max, collectUntil);
        if (n > 0) {
            lastReturn_ = clock_.now();
            filled_ = n == max;
            return n;
        }
    }
    // A quiet line, or nothing came while collecting: hand over the next byte as it arrives.
    const std::size_t n = source.readUntil(buffer, max, deadline);
    flowing_ = n > 0;
    filled_ = n == max;
    if (flowing_) runStart_ = lastReturn_ = clock_.now();
    return n;
}

}  // namespace kxhost
