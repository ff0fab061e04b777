#include "interrupt.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace scalectl {

namespace {

// Lock-free atomics are async-signal-safe; the handler does nothing else.
std::atomic<bool> flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

}  // namespace

void noteInterrupt() { flag.store(true); }

bool interrupted() { return flag.load(); }

void sleepUnlessInterrupted(std::chrono::steady_clock::duration d) {
    // Slices short enough that Ctrl-C feels immediate; nothing here needs precision.
    constexpr std::chrono::milliseconds kSlice(10);
    const auto end = std::chrono::steady_clock::now() + d;
    for (auto now = std::chrono::steady_clock::now(); now < end && !interrupted();
         now = std::chrono::steady_clock::now())
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSlice, end - now));
}

}  // namespace scalectl
