#include "kxthread.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "kxexc.h"
#include "kxlog.h"
#include "kxos.h"
#include "kxthreadcount.h"
#include "thread_native.h"

struct KXThreadState {
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    bool ended = false;
    kxnative::ThreadId tid{};
    bool joinable = false;
    std::string name;
    Thread::Entry entry = nullptr;
    void* argument = nullptr;
};

namespace {

// Counted up before the system thread exists and down once its function (the module's code) has
// returned, so that no thread runs that code uncounted.
std::atomic<int> running{0};

struct StartBlock {
    KXThreadHandle state;  // keeps the state alive while the thread runs
};

void markEnded(KXThreadState& s) {
    {
        std::lock_guard<std::mutex> lock(s.m);
        s.ended = true;
    }
    s.cv.notify_all();
}

void runThread(void* p) {
    std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(p));
    KXThreadState& s = *block->state;
    kxnative::nameThisThread(s.name);
    try {
        s.entry(s.argument);
    } catch (const KXException& e) {
        KXLogLine(0) << "Thread " << s.name << " ended by an exception: " << e;
    } catch (const std::exception& e) {
        KXLogLine(0) << "Thread " << s.name << " ended by an exception: " << e.what();
    } catch (...) {
        KXLogLine(0) << "Thread " << s.name << " ended by an unknown exception";
    }
    // Before the end is marked: whoever has waited for it and then asks finds the count down.
    running.fetch_sub(1);
    markEnded(s);
}

}  // namespace

int kxRunningThreads() { return running.load(); }

Thread::Thread(const char* name, Entry entry, unsigned long stackSize)
    : name_(name ? name : ""), entry_(entry), stackSize_(stackSize), state_(std::make_shared<KXThreadState>()) {
    state_->name = name_;
}

Thread::~Thread() {
    std::unique_lock<std::mutex> lock(state_->m);
    if (!state_->joinable) return;
    if (state_->ended) {
        kxnative::ThreadId tid = state_->tid;
        lock.unlock();
        kxnative::joinThread(tid);
    } else {
        // Still running: it keeps its own reference to the state and cleans up after itself.
        kxnative::detachThread(state_->tid);
    }
}

bool Thread::Start(void* argument) {
    std::lock_guard<std::mutex> lock(state_->m);
    if (state_->started || entry_ == nullptr) return false;
    state_->entry = entry_;
    state_->argument = argument;

    auto* block = new StartBlock{state_};
    running.fetch_add(1);
    if (!kxnative::startThread(state_->tid, stackSize_, runThread, block)) {
        running.fetch_sub(1);
        delete block;
        return false;
    }
    state_->started = true;
    state_->joinable = true;
    return true;
}

bool WaitForThreadEnd(const KXThreadHandle& handle, unsigned long ms) {
    if (!handle) return true;
    std::unique_lock<std::mutex> lock(handle->m);
    if (!handle->started) return true;
    return handle->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return handle->ended; });
}
