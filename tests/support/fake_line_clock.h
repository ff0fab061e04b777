// A clock for the shared-line arbiter (kxline.h) that moves only when the test or the test's fake
// line moves it, so that holds, time-outs and the hold bound pass without real waiting.
#ifndef XBPI_TESTS_FAKE_LINE_CLOCK_H
#define XBPI_TESTS_FAKE_LINE_CLOCK_H

#include <atomic>
#include <chrono>

#include "kxline.h"

namespace xbpitest {

class FakeLineClock : public KXLineClock {
public:
    TimePoint now() override { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
    void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
    // A real wait of a millisecond: the waiter looks again, by then the test may have moved time.
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint) override {
        cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    // Skipped, like a recorded sleep; counted.
    void quietRead(std::unique_lock<std::mutex>&, std::condition_variable&, int) override { ++quietReads; }
    std::atomic<int> quietReads{0};

private:
    std::atomic<long long> ns_{0};
};

}  // namespace xbpitest

#endif
