// Host threads, the bounded wait for a thread's end, and the replaceable Sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "ipcsem.h"
#include "kxexc.h"
#include "kxos.h"
#include "kxsleep.h"
#include "kxthread.h"
#include "kxthreadcount.h"
#include "test_platform.h"
#include "test_support.h"

namespace {

// Written by the new thread and read by the test. The plain fields need no lock because the tests
// look at them only after WaitForThreadEnd has returned true. The probe has to outlive the thread,
// which still uses release at its end.
struct Probe {
    ipcEventSemaphore release;
    std::string name;
    std::size_t stackSize = 0;
    void* argument = nullptr;
    std::atomic<bool> ran{false};
};

// Measures name and stack size from inside the thread, then blocks until the test posts release.
// That keeps the thread running for as long as a test needs it to.
void recordAndWait(void* p) {
    Probe* probe = static_cast<Probe*>(p);
    probe->name = kxtest::currentThreadName();
    probe->stackSize = kxtest::currentThreadStackSize();
    probe->argument = p;
    probe->ran = true;
    probe->release.wait();
}

TEST(ThreadTest, RunsTheEntryWithNameStackAndArgument) {
    Probe probe;
    Thread t("XBPICommThread", recordAndWait, 0x100000);
    EXPECT_EQ(t.name(), "XBPICommThread");
    ASSERT_TRUE(t.Start(&probe));
    EXPECT_FALSE(t.Start(&probe));  // a second start is refused
    // The entry is blocked in release.wait(), so these 20 ms must run out.
    EXPECT_FALSE(WaitForThreadEnd(t.threadHandle(), 20));
    probe.release.post();
    ASSERT_TRUE(WaitForThreadEnd(t.threadHandle(), 10000));
    EXPECT_TRUE(probe.ran);
    EXPECT_EQ(probe.name, "XBPICommThread");
    EXPECT_EQ(probe.argument, &probe);
    // At least, not equal: the system may give more stack than was asked for.
    EXPECT_GE(probe.stackSize, 0x100000u);
    EXPECT_TRUE(WaitForThreadEnd(t.threadHandle(), 0));  // ended before the call
}

TEST(ThreadTest, LongNamesAreCutToWhatTheSystemKeeps) {
    Probe probe;
    Thread t("AVeryLongThreadNameIndeed", recordAndWait, 0);
    ASSERT_TRUE(t.Start(&probe));
    // May come before the thread reaches its wait. The event stays posted, so the wait then
    // returns at once.
    probe.release.post();
    ASSERT_TRUE(WaitForThreadEnd(t.threadHandle(), 10000));
    // With a limit of 15, for example, the thread would see "AVeryLongThread".
    EXPECT_EQ(probe.name, std::string("AVeryLongThreadNameIndeed").substr(0, kxtest::threadNameLimit()));
}

// A zero timeout must still give true here, both for a thread without a start and for an empty
// handle, so a caller can wait without checking first.
TEST(ThreadTest, NeverStartedCountsAsEnded) {
    Thread t("idle", recordAndWait, 0);
    EXPECT_TRUE(WaitForThreadEnd(t.threadHandle(), 0));
    EXPECT_TRUE(WaitForThreadEnd(KXThreadHandle(), 0));
}

void throwsHostException(void*) {
    throw KXCommExc("src/XBPI/xbpicomm.cpp", 7, nullptr, KXCommExc::ENoReply, "no reply");
}
void throwsStdException(void*) { throw std::runtime_error("plain failure"); }
// An int carries no message, so the log can only speak of an unknown exception.
void throwsSomething(void*) { throw 42; }

// An exception that leaves a thread's function would end the whole process, so it has to be caught
// around the entry. The capture is declared outside the block and so outlives the three Thread
// objects.
TEST(ThreadTest, AnExceptionInTheEntryIsLoggedAndTheThreadCountsAsEnded) {
    LogCapture log;
    {
        Thread a("thrower1", throwsHostException, 0);
        Thread b("thrower2", throwsStdException, 0);
        Thread c("thrower3", throwsSomething, 0);
        ASSERT_TRUE(a.Start(nullptr));
        ASSERT_TRUE(b.Start(nullptr));
        ASSERT_TRUE(c.Start(nullptr));
        EXPECT_TRUE(WaitForThreadEnd(a.threadHandle(), 10000));
        EXPECT_TRUE(WaitForThreadEnd(b.threadHandle(), 10000));
        EXPECT_TRUE(WaitForThreadEnd(c.threadHandle(), 10000));
    }
    EXPECT_EQ(log.count("Thread thrower1 ended by an exception: KXCommExc (src/XBPI/xbpicomm.cpp:7, type 2): no reply"),
              1u) << log.text();
    EXPECT_EQ(log.count("Thread thrower2 ended by an exception: plain failure"), 1u) << log.text();
    EXPECT_EQ(log.count("Thread thrower3 ended by an unknown exception"), 1u) << log.text();
}

// The handle is taken before the Thread object goes, and alone has to tell running from ended
// afterwards. The first wait fails because the entry still blocks on release, the second succeeds
// once it is posted.
TEST(ThreadTest, HandleOutlivesTheThreadObject) {
    auto probe = std::make_unique<Probe>();
    KXThreadHandle handle;
    {
        Thread t("detached", recordAndWait, 0);
        ASSERT_TRUE(t.Start(probe.get()));
        handle = t.threadHandle();
    }  // deleted while running: detached
    EXPECT_FALSE(WaitForThreadEnd(handle, 10));
    probe->release.post();
    EXPECT_TRUE(WaitForThreadEnd(handle, 10000));
}

// Compares with the count at the start, not with zero, so threads left from elsewhere do not
// matter. The count must already be up when Start returns, and constructing a Thread without
// starting it must not change it.
TEST(ThreadTest, CountsTheThreadsWhoseFunctionStillRuns) {
    const int before = kxRunningThreads();
    auto probe = std::make_unique<Probe>();
    KXThreadHandle handle;
    {
        Thread t("counted", recordAndWait, 0);
        ASSERT_TRUE(t.Start(probe.get()));
        handle = t.threadHandle();
        EXPECT_EQ(kxRunningThreads(), before + 1);
    }  // deleted while running: still counted
    EXPECT_EQ(kxRunningThreads(), before + 1);
    probe->release.post();
    ASSERT_TRUE(WaitForThreadEnd(handle, 10000));
    // Once its end can be waited for, the count is down.
    EXPECT_EQ(kxRunningThreads(), before);
    Thread never("never started", recordAndWait, 0);
    EXPECT_EQ(kxRunningThreads(), before);
}

TEST(SleepTest, ReplaceableSleepRecordsInsteadOfWaiting) {
    std::vector<unsigned long> slept;
    // The lambda holds slept by reference, so the previous function has to be back before slept
    // goes out of scope.
    KXSleepFunction previous = setSleepFunction([&](unsigned long ms) { slept.push_back(ms); });
    auto start = std::chrono::steady_clock::now();
    Sleep(100000);
    Sleep(100);
    Sleep(0);
    auto took = std::chrono::steady_clock::now() - start;
    KXSleepFunction mine = setSleepFunction(previous);
    EXPECT_EQ(slept, (std::vector<unsigned long>{100000, 100, 0}));
    EXPECT_LT(took, std::chrono::seconds(50));  // certainly did not sleep 100 s
    EXPECT_TRUE(static_cast<bool>(mine));
    Sleep(1);  // the real sleep is back
    EXPECT_EQ(slept.size(), 3u);
}

TEST(SleepTest, RealSleepWaits) {
    // An empty function selects the real sleep.
    setSleepFunction({});
    auto start = std::chrono::steady_clock::now();
    Sleep(20);
    // Only a lower bound: a loaded machine may stretch the sleep.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

// A wait does not consume the post: after wait() returns, waitFor(0) still succeeds, and it takes
// reset() to clear the event.
TEST(EventTest, PostResetWait) {
    ipcEventSemaphore e(nullptr, 0, false);
    EXPECT_FALSE(e.isPosted());
    EXPECT_FALSE(e.waitFor(1));
    e.post();
    e.wait();
    EXPECT_TRUE(e.waitFor(0));
    e.reset();
    EXPECT_FALSE(e.isPosted());
}

// With a mutex that is not recursive the second guard would block forever, so reaching the end is
// the check.
TEST(MutexTest, GuardIsRecursive) {
    ipcMutexSemaphore m(nullptr, 0, false);
    IpcGuard outer(&m);
    IpcGuard inner(&m);  // the same thread may take it again
    SUCCEED();
}

}  // namespace
