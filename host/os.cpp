/*
 * Sleeps through a replaceable function: Sleep() calls the one setSleepFunction() stored, or
 * really sleeps when none is set.
 */
#include "kxos.h"
#include "kxsleep.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace {

std::mutex& sleepMutex() {
    static std::mutex m;
    return m;
}

KXSleepFunction& sleepFunction() {
    static KXSleepFunction fn;
    return fn;
}

}  // namespace

void Sleep(unsigned long ms) {
    // Copied under the lock and called outside it, so a long sleep holds up no other thread.
    KXSleepFunction fn;
    {
        std::lock_guard<std::mutex> lock(sleepMutex());
        fn = sleepFunction();
    }
    if (fn)
        fn(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

KXSleepFunction setSleepFunction(KXSleepFunction fn) {
    std::lock_guard<std::mutex> lock(sleepMutex());
    KXSleepFunction previous = std::move(sleepFunction());
    sleepFunction() = std::move(fn);
    return previous;
}
