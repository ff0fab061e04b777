// Locks and events of the host. Both take (name, flags, initiallyOwned) for compatibility with
// named system semaphores; this host only provides unnamed, process-local ones, so the arguments
// are accepted and ignored.
#ifndef KX_IPCSEM_H
#define KX_IPCSEM_H

#include <condition_variable>
#include <mutex>

class ipcMutexSemaphore {
public:
    explicit ipcMutexSemaphore(const char* name = nullptr, int flags = 0, bool initiallyOwned = false);
    ipcMutexSemaphore(const ipcMutexSemaphore&) = delete;
    ipcMutexSemaphore& operator=(const ipcMutexSemaphore&) = delete;
    virtual ~ipcMutexSemaphore() = default;

    // Recursive: the thread that holds it may take it again.
    virtual void request() { m_.lock(); }
    virtual void release() { m_.unlock(); }

private:
    std::recursive_mutex m_;
};

// Holds the mutex for its own lifetime. Always give it a name: a temporary guard unlocks at once.
class IpcGuard {
public:
    explicit IpcGuard(ipcMutexSemaphore* sem) : sem_(sem) { if (sem_) sem_->request(); }
    IpcGuard(const IpcGuard&) = delete;
    IpcGuard& operator=(const IpcGuard&) = delete;
    ~IpcGuard() { if (sem_) sem_->release(); }

private:
    ipcMutexSemaphore* sem_;
};

// A manual-reset event: post() sets it and wakes every waiter, reset() clears it, wait() blocks
// while it is clear.
class ipcEventSemaphore {
public:
    explicit ipcEventSemaphore(const char* name = nullptr, int flags = 0, bool initiallyPosted = false);
    ipcEventSemaphore(const ipcEventSemaphore&) = delete;
    ipcEventSemaphore& operator=(const ipcEventSemaphore&) = delete;
    virtual ~ipcEventSemaphore() = default;

    virtual void post();
    virtual void reset();
    virtual void wait();
    // Waits at most `ms` milliseconds; true when the event was posted in time.
    virtual bool waitFor(unsigned long ms);
    bool isPosted() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool posted_;
};

#endif
