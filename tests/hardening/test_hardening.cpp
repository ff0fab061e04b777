// Hardening behaviour: a stop cuts long commands short, and short runs of the soak, unplug and
// hammer scenarios (bench/hardening runs them long and measures them).
//
// Poll pauses are shortened to 1 ms for the whole process: what is checked here is what the
// driver does, not how long it waits.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "kxos.h"
#include "kxsleep.h"
#include "scenarios.h"
#include "xbpicomm.h"

namespace xbpihard {
namespace {

void shortPauses() {
    setSleepFunction([](unsigned long) { std::this_thread::sleep_for(Ms(1)); });
}

class ShortPauses : public ::testing::Environment {
public:
    void SetUp() override { shortPauses(); }
    void TearDown() override { setSleepFunction(nullptr); }
};
const auto* const kShortPauses = ::testing::AddGlobalTestEnvironment(new ShortPauses);

// Holds the first pause of a command (of `holdMs` when that is given) until the link is asked
// to stop, so that the stop certainly arrives while the command sleeps. A pause that begins
// after the stop request is counted: it should not happen.
class StopGate {
public:
    StopGate(XBPIComm* link, unsigned long holdMs) : link_(link), holdMs_(holdMs) {}

    void sleep(unsigned long ms) {
        std::unique_lock<std::mutex> lock(m_);
        if (link_->stopRequested()) {
            ++afterStop_;
            return;
        }
        if (holdMs_ != 0 && ms != holdMs_) {
            lock.unlock();
            std::this_thread::sleep_for(Ms(1));
            return;
        }
        ++entered_;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(20), [this] { return link_->stopRequested(); });
    }
    // Called often while it waits: the stop flag is not a condition variable.
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return entered_ > 0; });
    }
    int pausesAfterStop() {
        std::lock_guard<std::mutex> lock(m_);
        return afterStop_;
    }
    void wake() { cv_.notify_all(); }

private:
    XBPIComm* link_;
    unsigned long holdMs_;
    std::mutex m_;
    std::condition_variable cv_;
    int entered_ = 0;
    int afterStop_ = 0;
};

struct LongCommand {
    const char* name;
    std::function<void(xbpisim::Simulator&)> prepare;
    std::function<void(XBPITerm&)> request;
    // The pause to hold the stop in (0: the first one).
    unsigned long holdMs;
    // Requests the command may still send once it has seen the stop (leaving a calibration).
    std::uint64_t exchangesAfterStop;
    std::function<void(XBPITerm&)> checkOutcome;
};

TEST(StopDuringLongCommand, EndsItsWaitsWithinOnePause) {
    const VTValueAndUnit calWeight(5.0, RWCString("kg"), 3);
    const LongCommand cases[] = {
        {"zero on a scale that stays busy", [](xbpisim::Simulator& s) { s.setBusyForever(true); },
         [](XBPITerm& d) { d.zeroRq(); }, 0, 0, [](XBPITerm& d) { EXPECT_FALSE(d.zero()); }},
        {"tare on a scale that stays busy", [](xbpisim::Simulator& s) { s.setBusyForever(true); },
         [](XBPITerm& d) { d.tareRq(); }, 0, 0,
         [](XBPITerm& d) {
             VTValueAndUnit v;
             KXAbstractScale::diTaraT kind;
             EXPECT_FALSE(d.tare(v, kind));
         }},
        {"calibration that keeps measuring",
         [](xbpisim::Simulator& s) {
             xbpisim::CalibrationConfig c = s.calibration();
             c.plannedReadings = 1000000;
             s.setCalibration(c);
         },
         [&](XBPITerm& d) { d.calRq(0, calWeight, true); }, 0, 1,
         [](XBPITerm& d) {
             const KXCalibrationStatus record = d.status_.calibration();
             EXPECT_EQ(record.calState, ECalFinished) << "the calibration must end";
             EXPECT_FALSE(record.resultFlag1) << "and end as failed";
         }},
        // The adjustment is done; the two seconds of the unload prompt (slept in 200 ms slices)
        // end at the stop and the outcome is reported.
        {"calibration showing its unload prompt", [](xbpisim::Simulator&) {},
         [&](XBPITerm& d) { d.calRq(0, calWeight, true); }, 200, 0,
         [](XBPITerm& d) { EXPECT_EQ(d.status_.calibration().calState, ECalFinished); }},
    };
    for (const LongCommand& c : cases) {
        SCOPED_TRACE(c.name);
        xbpisim::SimOptions options;
        options.recordLimit = 16;
        Rig rig(options);
        rig.sim().setLoad(1.0);
        ASSERT_TRUE(rig.startDriver());
        c.prepare(rig.sim());

        StopGate gate(rig.driver().link(), c.holdMs);
        setSleepFunction([&gate](unsigned long ms) { gate.sleep(ms); });
        c.request(rig.driver());
        ASSERT_TRUE(gate.waitEntered()) << "the command never paused";
        const std::uint64_t before = rig.sim().stats().exchanges;
        std::thread waker([&] {
            // The gate waits on its own condition variable; nudge it until the stop is seen.
            while (!rig.driver().link()->stopRequested()) std::this_thread::sleep_for(Ms(1));
            gate.wake();
        });
        const bool ended = rig.stopLink();
        waker.join();
        EXPECT_TRUE(ended) << "the thread must end within the link's limit";
        EXPECT_EQ(gate.pausesAfterStop(), 0) << "a pause after the stop request";
        EXPECT_LE(rig.sim().stats().exchanges - before, c.exchangesAfterStop);
        c.checkOutcome(rig.driver());
        shortPauses();
    }
}

TEST(Soak, FaultsCostOnlyTheirOwnFramesAndNoWeightIsStale) {
    SoakOptions o;
    o.exchanges = 300;
    o.timeLimit = Ms(60000);
    const SoakResult r = runSoak(o);
    ASSERT_GE(r.exchanges, o.exchanges);
    EXPECT_GT(r.faultsInjected, 0u);
    EXPECT_TRUE(r.threadEnded);
    EXPECT_EQ(r.staleSeen, 0u);
    EXPECT_GT(r.weightsPosted, 0u);
    EXPECT_LE(r.weightsLost(), r.lossAllowance());
}

TEST(Unplug, WeighFailsWhileGoneAndResumesWithoutLeakingDescriptors) {
    UnplugOptions o;
    o.cycles = 3;
    o.cpuWindow = Ms(50);
    const UnplugResult r = runUnplug(o);
    EXPECT_EQ(r.cycles, o.cycles);
    EXPECT_EQ(r.weighFailedWhileGone, o.cycles);
    EXPECT_EQ(r.resumed, o.cycles);
    EXPECT_EQ(r.fdsEnd, r.fdsStart);
    EXPECT_TRUE(r.threadEnded);
    // Not a measurement (bench/hardening measures it): a busy loop would take a whole core.
    EXPECT_LT(r.goneCpuPercentMax, 50.0);
}

TEST(Hammer, RefusalsReachTheCallersAsFullStackExceptions) {
    HammerOptions o;
    o.threads = 8;
    o.duration = Ms(1000);
    const HammerResult r = runHammer(o);
    EXPECT_GT(r.requests, 0u);
    EXPECT_GT(r.refusals, 0u) << "eight threads against one line must fill the stack";
    EXPECT_EQ(r.otherExceptions, 0u) << r.firstOtherException;
    EXPECT_GT(r.exchanges, 0u);
    EXPECT_TRUE(r.threadEnded);
}

}  // namespace
}  // namespace xbpihard
