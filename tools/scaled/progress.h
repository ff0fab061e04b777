// The moment a loop last went round, for the health check and the systemd watchdog: a loop
// whose last round is long ago is stuck.
#ifndef SCALED_PROGRESS_H
#define SCALED_PROGRESS_H

#include <atomic>
#include <chrono>
#include <cstdint>

namespace scaled {

class Progress {
public:
    Progress() { beat(); }
    void beat() { at_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
    std::chrono::steady_clock::duration age() const {
        return std::chrono::steady_clock::now().time_since_epoch() -
               std::chrono::steady_clock::duration(at_.load(std::memory_order_relaxed));
    }

private:
    std::atomic<std::chrono::steady_clock::rep> at_{0};
};

}  // namespace scaled

#endif
