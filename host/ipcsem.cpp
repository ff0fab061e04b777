/*
 * Event and mutex semaphores built on in-process primitives: name and flags are ignored, so equal
 * names do not connect two event objects.
 */
#include "ipcsem.h"

#include <chrono>

ipcMutexSemaphore::ipcMutexSemaphore(const char* name, int flags, bool initiallyOwned) {
    (void)name;
    (void)flags;
    if (initiallyOwned) m_.lock();
}

ipcEventSemaphore::ipcEventSemaphore(const char* name, int flags, bool initiallyPosted) : posted_(initiallyPosted) {
    (void)name;
    (void)flags;
}

void ipcEventSemaphore::post() {
    {
        std::lock_guard<std::mutex> lock(m_);
        posted_ = true;
    }
    // The event stays posted until reset(), so every waiter may pass; one that wakes only after a
    // reset() sleeps again.
    cv_.notify_all();
}

void ipcEventSemaphore::reset() {
    std::lock_guard<std::mutex> lock(m_);
    posted_ = false;
}

void ipcEventSemaphore::wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return posted_; });
}

bool ipcEventSemaphore::waitFor(unsigned long ms) {
    std::unique_lock<std::mutex> lock(m_);
    // False means still unposted after ms; 0 just polls.
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return posted_; });
}

bool ipcEventSemaphore::isPosted() const {
    std::lock_guard<std::mutex> lock(m_);
    return posted_;
}
