// The driver status: results, queries, sequence numbers, and concurrent use (run under TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kxdrvsta.h"
#include "kxrequestwatch.h"
#include "status_record.h"
#include "test_support.h"

namespace {

TEST(StatusTest, WeighWithAndWithoutStableOnly) {
    KXScaleDriverStatus s;
    VTValueAndUnit v;
    EXPECT_FALSE(s.weigh(v, false));
    EXPECT_TRUE(s.setWeighValue(VTValueAndUnit(1.5, "kg", 3), false));
    EXPECT_FALSE(s.weigh(v, true));
    ASSERT_TRUE(s.weigh(v, false));
    EXPECT_EQ(std::string(v.asString()), "1.500 kg");
    s.setWeighValue(VTValueAndUnit(1.6, "kg", 3), true);
    EXPECT_TRUE(s.weigh(v, true));
    EXPECT_TRUE(s.dropWeighValue(true));  // only the stable mark goes
    EXPECT_FALSE(s.weigh(v, true));
    EXPECT_TRUE(s.weigh(v, false));
    EXPECT_TRUE(s.dropWeighValue(false));
    EXPECT_FALSE(s.weigh(v, false));
}

TEST(StatusTest, SequenceNumbersAndTimes) {
    KXScaleDriverStatus s;
    KXWeighSample a, b;
    EXPECT_FALSE(s.weighSample(a));
    s.setWeighValue(VTValueAndUnit(1.0, "g", 1), true);
    ASSERT_TRUE(s.weighSample(a));
    EXPECT_EQ(a.sequence, 1u);
    EXPECT_TRUE(a.stable);
    s.setWeighValue(VTValueAndUnit(2.0, "g", 1), false);
    ASSERT_TRUE(s.weighSample(b));
    EXPECT_EQ(b.sequence, 2u);
    EXPECT_FALSE(b.stable);
    EXPECT_GE(b.setAt, a.setAt);
    s.dropWeighValue(false);
    s.setWeighValue(VTValueAndUnit(3.0, "g", 1), false);
    ASSERT_TRUE(s.weighSample(b));
    EXPECT_EQ(b.sequence, 3u);  // counting goes on across drops
}

TEST(StatusTest, DropTaraEmptiesAllThreeTareStates) {
    KXScaleDriverStatus s;
    s.setTara(VTValueAndUnit(0.25, "kg", 3), KXAbstractScale::ETara);
    s.setValue(EDrvTara2, true);
    s.setValue(EDrvTara3, true);
    VTValueAndUnit v;
    KXAbstractScale::diTaraT kind;
    ASSERT_TRUE(s.tare(v, kind));
    EXPECT_EQ(kind, KXAbstractScale::ETara);
    EXPECT_TRUE(s.dropTara());
    EXPECT_FALSE(s.tare(v, kind));
    EXPECT_FALSE(s.hasValue(EDrvTara2));
    EXPECT_FALSE(s.hasValue(EDrvTara3));
    EXPECT_TRUE(s.dropTara());  // dropping empty states is fine too
}

TEST(StatusTest, SetAndDropReturnFalseOnlyForUnknownStates) {
    KXScaleDriverStatus s;
    EXPECT_FALSE(s.setValue(-1, true));
    EXPECT_FALSE(s.setValue(EDrvStateCount, 3));
    EXPECT_FALSE(s.dropValue(99));
    EXPECT_FALSE(s.hasValue(99));
    EXPECT_TRUE(s.dropValue(EDrvZero));
}

TEST(StatusTest, TextAndOtherStates) {
    KXScaleDriverStatus s;
    RWCString t;
    EXPECT_FALSE(s.getSerialNo(t));
    s.setSerialNo("0012345678");
    ASSERT_TRUE(s.getSerialNo(t));
    EXPECT_EQ(std::string(t), "0012345678");
    s.setValue(EDrvDeviceString, "from the device");  // a const char* stays text, not a bool
    ASSERT_TRUE(s.getDeviceString(t));
    EXPECT_EQ(std::string(t), "from the device");
    EXPECT_TRUE(s.dropSerialNo());
    EXPECT_FALSE(s.getSerialNo(t));

    EXPECT_FALSE(s.zero());
    s.setZero(true);
    EXPECT_TRUE(s.zero());
    s.dropZero();
    EXPECT_FALSE(s.zero());
    s.setReset(true);
    EXPECT_TRUE(s.reset());
    int code = -1;
    EXPECT_FALSE(s.error(code));
    s.setError(4);
    ASSERT_TRUE(s.error(code));
    EXPECT_EQ(code, 4);
    s.dropError();
    EXPECT_FALSE(s.error(code));
    s.setPermanentWeigh(true);
    EXPECT_TRUE(s.permanentWeigh());
}

// A recorder hears of every set and drop in order, also of one that changes nothing (a value
// set again, a state dropped that was not there), and of calibration record writes.
TEST(StatusTest, ARecorderHearsOfEverySetAndDropChangedOrNot) {
    using Post = xbpitest::StatusRecord::Post;
    KXScaleDriverStatus s;
    s.setZero(true);  // before the recorder: not heard of
    {
        xbpitest::StatusRecord record(s);
        s.setZero(true);
        s.dropReset();
        s.setWeighValue(VTValueAndUnit(2.5, "g", 2), true);
        s.setTara(VTValueAndUnit(1.0, "g", 2), KXAbstractScale::ETara);
        s.setTara(VTValueAndUnit(1.0, "g", 2), KXAbstractScale::ETara);
        s.setError(EErrCommandThrew);
        s.dropErrorIf(EErrCommandFailed);  // another state: nothing dropped, nothing heard
        s.dropErrorIf(EErrCommandThrew);
        s.updateCalibration([](KXCalibrationStatus& r) { r.calState = ECalRequested; });
        const std::vector<Post> expected = {{EDrvZero, true},  {EDrvReset, false}, {EDrvWeigh, true},
                                            {EDrvTara, true},  {EDrvTara, true},   {EDrvError, true},
                                            {EDrvError, false}, {KXStatusRecorder::kCalibrationRecord, true}};
        EXPECT_EQ(record.posts(), expected);
        EXPECT_EQ(record.sets(EDrvTara), 2u);
        EXPECT_EQ(record.drops(), 2u);
    }
    s.dropZero();  // after it: nobody is told, and nothing breaks
    EXPECT_FALSE(s.zero());
}

TEST(StatusTest, EverySetAndDropIsTracedAt2220FromTheHeader) {
    LogCapture log("2220");
    KXScaleDriverStatus s;
    s.setZero(true);
    s.dropTara();
    s.setWeighValue(VTValueAndUnit(2.5, "g", 2), true);
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 3u) << log.text();
    EXPECT_EQ(lines[0].rfind("src/kxdrvsta.h-", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" KXScaleDriverStatus::setZero(1)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" KXScaleDriverStatus::dropTara()"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" KXScaleDriverStatus::setWeighValue(2.50 g, 1)"), std::string::npos) << lines[2];
}

TEST(StatusTest, ConcurrentSetsDropsAndQueries) {
    LogCapture log("2220");  // the traces are written concurrently too
    KXScaleDriverStatus s;
    constexpr int kWriters = 4, kRounds = 500;
    std::atomic<bool> stop{false};
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i) {
                s.setWeighValue(VTValueAndUnit(i, "kg", 1), (i % 2) == 0);
                s.setTara(VTValueAndUnit(w, "kg", 1), KXAbstractScale::ETara);
                s.dropTara();
                s.setZero(true);
                s.dropZero();
                s.setError(w);
                s.dropError();
                s.setSerialNo(RWCString("SN") + ltos(static_cast<unsigned long>(i)));
                s.dropSerialNo();
                if (i % 50 == 0) s.dropWeighValue(i % 100 == 0);
            }
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            std::uint64_t lastSeq = 0;
            while (!stop) {
                VTValueAndUnit v;
                KXAbstractScale::diTaraT k;
                RWCString t;
                int code;
                KXWeighSample sample;
                if (s.weighSample(sample)) {
                    if (sample.sequence < lastSeq) bad = true;  // never goes back
                    lastSeq = sample.sequence;
                    if (std::string(sample.value.unit()) != "kg") bad = true;
                }
                s.weigh(v, true);
                s.tare(v, k);
                s.getSerialNo(t);
                s.error(code);
                s.zero();
            }
        });
    for (int w = 0; w < kWriters; ++w) threads[static_cast<std::size_t>(w)].join();
    stop = true;
    for (std::size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
    EXPECT_FALSE(bad);
    s.setWeighValue(VTValueAndUnit(1, "kg", 0), true);
    KXWeighSample last;
    ASSERT_TRUE(s.weighSample(last));
    EXPECT_EQ(last.sequence, static_cast<std::uint64_t>(kWriters * kRounds + 1));
    // Each record is one whole line.
    for (const std::string& l : log.lines()) EXPECT_EQ(l.rfind("src/kxdrvsta.h-", 0), 0u) << l;
}

}  // namespace

namespace {

using SteadyClock = std::chrono::steady_clock;

// Far enough that a waiter which is woken never reaches it; a broken wake shows as a failure
// after it, not as a hang.
SteadyClock::time_point farDeadline() { return SteadyClock::now() + std::chrono::seconds(20); }

struct ChangeCase {
    const char* legend;
    std::function<void(KXScaleDriverStatus&)> change;
};

TEST(StatusChangeSignal, EverySetDropAndRecordWriteCountsOneChange) {
    const std::vector<ChangeCase> cases = {
        {"setWeighValue", [](KXScaleDriverStatus& s) { s.setWeighValue(VTValueAndUnit(1.0, "kg", 3), true); }},
        {"dropWeighValue", [](KXScaleDriverStatus& s) { s.dropWeighValue(false); }},
        {"setTara", [](KXScaleDriverStatus& s) { s.setTara(VTValueAndUnit(1.0, "kg", 3), KXAbstractScale::ETara); }},
        {"setError", [](KXScaleDriverStatus& s) { s.setError(EErrCommandThrew); }},
        {"dropErrorIf, the state it names", [](KXScaleDriverStatus& s) { s.dropErrorIf(EErrCommandThrew); }},
        {"setZero", [](KXScaleDriverStatus& s) { s.setZero(true); }},
        {"setSerialNo", [](KXScaleDriverStatus& s) { s.setSerialNo("123"); }},
        {"calibration record", [](KXScaleDriverStatus& s) { s.calibration(KXCalibrationStatus{}); }},
        {"updateCalibration", [](KXScaleDriverStatus& s) {
             s.updateCalibration([](KXCalibrationStatus& r) { r.calState = ECalRequested; });
         }},
    };
    KXScaleDriverStatus s;
    for (const ChangeCase& c : cases) {
        const std::uint64_t before = s.changeCount();
        c.change(s);
        EXPECT_EQ(s.changeCount(), before + 1) << c.legend;
    }
    // What changes nothing counts nothing, and wakes nobody: a value set again as it is, a state
    // dropped that is not there.
    const std::uint64_t before = s.changeCount();
    s.setValue(EDrvStateCount, true);
    s.dropErrorIf(EErrCommandThrew);  // no error state: nothing dropped
    VTValueAndUnit v;
    s.weigh(v, false);
    s.setTara(VTValueAndUnit(1.0, "kg", 3), KXAbstractScale::ETara);
    s.setZero(true);
    s.setSerialNo("123");
    s.dropWeighValue(false);
    s.dropWeighValue(true);
    s.dropReset();
    EXPECT_EQ(s.changeCount(), before);
    // The same weight again is a new weight all the same: the scale sent it anew.
    s.setWeighValue(VTValueAndUnit(1.0, "kg", 3), true);
    s.setWeighValue(VTValueAndUnit(1.0, "kg", 3), true);
    EXPECT_EQ(s.changeCount(), before + 2);
    // Another tare kind, another unit or another resolution is a change.
    s.setTara(VTValueAndUnit(1.0, "kg", 3), KXAbstractScale::EPresetTara);
    s.setTara(VTValueAndUnit(1.0, "g", 3), KXAbstractScale::EPresetTara);
    s.setTara(VTValueAndUnit(1.0, "g", 2), KXAbstractScale::EPresetTara);
    EXPECT_EQ(s.changeCount(), before + 5);
    s.setError(EErrCommandFailed);
    const std::uint64_t withError = s.changeCount();
    s.setError(EErrCommandFailed);
    EXPECT_EQ(s.changeCount(), withError);
}

TEST(StatusChangeSignal, ALookOnTheChangingThreadSparesTheWaitersOnlyWhenItDealtWithTheChange) {
    KXScaleDriverStatus s;
    auto signal = std::make_shared<KXChangeSignal>();
    s.useChangeSignal(signal);
    std::atomic<int> looks{0};
    std::atomic<bool> dealt{true};
    std::atomic<bool> throws{false};
    VTValueAndUnit seenInLook;
    signal->setLook([&] {
        ++looks;
        // On the changing thread, after the status's lock: the look can read what changed.
        EXPECT_TRUE(s.weigh(seenInLook, false));
        // A change the look makes itself wakes the waiters and does not look again.
        s.setZero(!s.zero());
        if (throws) throw std::runtime_error("look failed");
        return dealt.load();
    });
    // Dealt with: a waiter is not woken, but the count has moved on, so the next wait ends at once.
    std::uint64_t seen = signal->count();
    s.setWeighValue(VTValueAndUnit(1.0, "kg", 3), true);
    EXPECT_EQ(looks, 1);
    EXPECT_EQ(std::string(seenInLook.asString()), "1.000 kg");
    EXPECT_EQ(signal->count(), seen + 2);  // the weight and the look's own change
    EXPECT_EQ(signal->waitForChange(seen, farDeadline()), seen + 2);
    // Not dealt with, or a look that throws: the waiter is woken.
    for (bool throwing : {false, true}) {
        dealt = false;
        throws = throwing;
        seen = signal->count();
        std::thread poster([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            s.setWeighValue(VTValueAndUnit(2.0, "kg", 3), true);
        });
        EXPECT_NE(signal->waitForChange(seen, farDeadline()), seen) << (throwing ? "throwing" : "not dealt with");
        poster.join();
    }
    EXPECT_EQ(looks, 3);
    // Ended: no more looks.
    signal->setLook(nullptr);
    s.setWeighValue(VTValueAndUnit(3.0, "kg", 3), true);
    EXPECT_EQ(looks, 3);
}

TEST(StatusChangeSignal, AChangeWhileAnotherThreadLooksWakesTheWaitersAndTheLookCanBeEndedMeanwhile) {
    auto signal = std::make_shared<KXChangeSignal>();
    std::mutex m;
    std::condition_variable cv;
    bool inLook = false, release = false;
    std::atomic<int> looks{0};
    signal->setLook([&] {
        ++looks;
        std::unique_lock<std::mutex> lock(m);
        inLook = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return true;
    });
    std::thread first([&] { signal->notify(); });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return inLook; });
    }
    // A second change while the first is being looked at: no second look, the waiter is woken.
    const std::uint64_t seen = signal->count();
    std::thread second([&] { signal->notify(); });
    EXPECT_EQ(signal->waitForChange(seen, farDeadline()), seen + 1);
    second.join();
    EXPECT_EQ(looks, 1);
    // Ending the looks waits for the one under way.
    std::atomic<bool> ended{false};
    std::thread ender([&] {
        signal->setLook(nullptr);
        ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ended);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    first.join();
    ender.join();
    EXPECT_TRUE(ended);
}

TEST(StatusChangeSignal, AWaitEndsAtTheChangeOrAtTheDeadline) {
    KXScaleDriverStatus s;
    const std::uint64_t seen = s.changeCount();
    // Nothing changes: a deadline that has passed ends the wait with the count unchanged.
    EXPECT_EQ(s.waitForChange(seen, SteadyClock::now()), seen);
    // A change made before the wait is not missed.
    s.setZero(true);
    EXPECT_EQ(s.waitForChange(seen, farDeadline()), seen + 1);
    // A change from another thread wakes the waiter.
    std::thread poster([&] { s.setWeighValue(VTValueAndUnit(2.0, "kg", 3), true); });
    EXPECT_NE(s.waitForChange(seen + 1, farDeadline()), seen + 1);
    poster.join();
    VTValueAndUnit v;
    EXPECT_TRUE(s.weigh(v, true));
}

TEST(StatusChangeSignal, StatusesShareOneSignalWithTheHostsOwnNews) {
    KXScaleDriverStatus a, b;
    auto shared = std::make_shared<KXChangeSignal>();
    a.useChangeSignal(shared);
    b.useChangeSignal(shared);
    const std::uint64_t seen = shared->count();
    b.setZero(true);
    EXPECT_EQ(shared->waitForChange(seen, farDeadline()), seen + 1);
    a.setReset(true);
    shared->notify();  // e.g. a command for the host's thread
    EXPECT_EQ(shared->count(), seen + 3);
    EXPECT_EQ(a.changeCount(), seen + 3);
    // Back to its own signal: the shared one hears of it no more.
    a.useChangeSignal(nullptr);
    const std::uint64_t sharedNow = shared->count();
    a.setZero(true);
    EXPECT_EQ(shared->count(), sharedNow);
    EXPECT_NE(a.changeSignal(), shared);
}

struct FreshErrorCase {
    const char* legend;
    int before;  // -1: no error state
    int after;   // -1: none
    bool fresh;
    bool commandFailed;
};

TEST(RequestWatch, AnErrorStateIsFreshWhenTheRequestBroughtItUp) {
    const std::vector<FreshErrorCase> cases = {
        {"none before, none after", -1, -1, false, false},
        {"none before, 0 after", -1, EErrCommandFailed, true, true},
        {"none before, 4 after", -1, EErrCommandThrew, true, true},
        {"none before, a scale flag after", -1, EErrStatusFlag1, true, false},
        {"4 before and after: old news", EErrCommandThrew, EErrCommandThrew, false, false},
        {"1 before, 0 after", EErrStatusFlag1, EErrCommandFailed, true, true},
        {"0 before, gone after", EErrCommandFailed, -1, false, false},
    };
    for (const FreshErrorCase& c : cases) {
        KXScaleDriverStatus s;
        if (c.before >= 0) s.setError(c.before);
        KXRequestWatch watch(s);
        if (c.after >= 0)
            s.setError(c.after);
        else
            s.dropError();
        int code = -1;
        EXPECT_EQ(watch.freshError(code), c.fresh) << c.legend;
        if (c.fresh) {
            EXPECT_EQ(code, c.after) << c.legend;
        }
        code = -1;
        EXPECT_EQ(watch.commandFailed(code), c.commandFailed) << c.legend;
        if (c.commandFailed) {
            EXPECT_EQ(code, c.after) << c.legend;
        }
    }
}

TEST(RequestWatch, ARefusalCountsOnlyWhenNoneWasThereBefore) {
    KXScaleDriverStatus s;
    KXRequestWatch watch(s);
    int code = -1;
    EXPECT_FALSE(watch.freshRefusal(code));
    s.setScaleError(3);
    EXPECT_TRUE(watch.freshRefusal(code));
    EXPECT_EQ(code, 3);
    KXRequestWatch later(s);
    EXPECT_FALSE(later.freshRefusal(code));
}

TEST(RequestWatch, WaitsForNewsSinceItBeganAndSinceEachWait) {
    KXScaleDriverStatus s;
    KXRequestWatch watch(s);
    s.setZero(true);  // between the watch and the first wait
    EXPECT_TRUE(watch.waitForNews(farDeadline()));
    EXPECT_FALSE(watch.waitForNews(SteadyClock::now()));
    std::thread poster([&] { s.setReset(true); });
    EXPECT_TRUE(watch.waitForNews(farDeadline()));
    poster.join();
    EXPECT_TRUE(s.reset());
}

}  // namespace
