// pthreads behind the host thread (thread_native.h).
#include <limits.h>
#include <pthread.h>

#include <memory>

#include "thread_native.h"

namespace kxnative {

namespace {

// pthread_create passes a single pointer, so function and argument travel together on the heap.
struct Start {
    ThreadRun run;
    void* argument;
};

void* trampoline(void* p) {
    // Takes ownership, so the block is freed when the thread's function returns.
    std::unique_ptr<Start> start(static_cast<Start*>(p));
    start->run(start->argument);
    return nullptr;
}

pthread_t toNative(ThreadId id) { return static_cast<pthread_t>(id); }

}  // namespace

bool startThread(ThreadId& id, unsigned long stackSize, ThreadRun run, void* argument) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // pthread_attr_setstacksize refuses sizes below PTHREAD_STACK_MIN; for those the attribute
    // keeps the system's default.
    if (stackSize >= static_cast<unsigned long>(PTHREAD_STACK_MIN)) pthread_attr_setstacksize(&attr, stackSize);
    auto* start = new Start{run, argument};
    pthread_t tid{};
    int rc = pthread_create(&tid, &attr, trampoline, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // Without a thread the trampoline never runs to free the block, so it is freed here.
        delete start;
        return false;
    }
    id = static_cast<ThreadId>(tid);
    return true;
}

void joinThread(ThreadId id) { pthread_join(toNative(id), nullptr); }

void detachThread(ThreadId id) { pthread_detach(toNative(id)); }

void nameThisThread(const std::string& name) {
    // Linux limits thread names to 15 characters.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace kxnative
