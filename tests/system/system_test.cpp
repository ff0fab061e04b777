// The real plug-in, loaded as a host loads it, against the simulated scale on a pseudo-terminal.
// The test knows only `create` and the KXScaleDriver interface.
//
// Sleeps go through the recording sleep: a sleep of the host's thread (initInstance's wait for
// the first weight) waits instead until the scale has answered one more request; the driver
// thread's pauses return at once. No real 100 ms pause is waited for.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include "kxdrvsta.h"
#include "kxexc.h"
#include "kxmodule.h"
#include "kxscale.h"
#include "kxserial.h"
#include "kxserialbackend.h"
#include "scripted_peer.h"
#include "xbpisim.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class SystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim.start();
        sim.setLoad(1.5);
        kxSetSerialDevice(1, sim.devicePath());
        // Only the host's sleeps wait for the scale; the driver's thread is the one that makes the
        // exchanges, so its pauses return at once.
        const std::thread::id host = std::this_thread::get_id();
        sleeps.onSleep([this, host](unsigned long) {
            if (std::this_thread::get_id() == host) nextExchange();
        });
        driver = module.create();
        ASSERT_NE(driver, nullptr);
        driver->comPort(1);
    }

    void TearDown() override {
        auto begin = Clock::now();
        driver.reset();
        std::cout << "shutdown: " << ms(Clock::now() - begin) << " ms" << std::endl;
    }

    // Blocks until the scale has answered one more request (bounded).
    void nextExchange() { sim.waitForExchanges(sim.stats().exchanges + 1, std::chrono::seconds(2)); }

    // Waits, exchange by exchange, until `done` holds; at most `exchanges` exchanges.
    bool until(const std::function<bool()>& done, int exchanges = 200) {
        for (int i = 0; i < exchanges; ++i) {
            if (done()) return true;
            nextExchange();
        }
        return done();
    }

    // A weight of the current load: the second weight the driver posts after the call. The first
    // may come from an exchange that was on the line when the load changed; the second was asked
    // for after it. (Counting the simulator's exchanges is not enough: the scale counts a reply
    // once it is sent, before the driver has dispatched it.)
    VTValueAndUnit freshWeight() {
        KXWeighSample before;
        driver->status_.weighSample(before);
        KXWeighSample now;
        EXPECT_TRUE(until([&] { return driver->status_.weighSample(now) && now.sequence >= before.sequence + 2; }));
        return now.value;
    }

    xbpisim::Simulator sim;
    xbpitest::SleepRecorder sleeps;
    KXDriverModule module{XBPI_MODULE_PATH};
    std::unique_ptr<KXScaleDriver> driver;
};

TEST_F(SystemTest, StartWeighZeroTareAndShutdown) {
    auto begin = Clock::now();
    driver->initInstance();
    std::cout << "initInstance: " << ms(Clock::now() - begin) << " ms" << std::endl;

    VTValueAndUnit w = freshWeight();
    EXPECT_DOUBLE_EQ(w.valueAsDouble(), 1.5);
    EXPECT_EQ(w.unit(), "kg");

    sim.setLoad(2.25);
    EXPECT_NEAR(freshWeight().valueAsDouble(), 2.25, 1e-6);

    // Zero: the scale's zero takes the present load.
    driver->zeroRq();
    ASSERT_TRUE(until([&] { return driver->zero(); }));
    EXPECT_NEAR(freshWeight().valueAsDouble(), 0.0, 1e-6);

    // Tare with the load on it (3 kg above the zero just set).
    sim.setLoad(5.25);
    freshWeight();
    driver->tareRq();
    VTValueAndUnit tare;
    KXAbstractScale::diTaraT kind;
    ASSERT_TRUE(until([&] { return driver->tare(tare, kind); }));
    EXPECT_NEAR(tare.valueAsDouble(), 3.0, 1e-6);
    EXPECT_EQ(kind, KXAbstractScale::ETara);
    EXPECT_NEAR(freshWeight().valueAsDouble(), 0.0, 1e-6);

    // Preset tare.
    driver->tareRq(VTValueAndUnit(0.5, "kg", 3));
    ASSERT_TRUE(until([&] { return driver->tare(tare, kind); }));
    EXPECT_NEAR(tare.valueAsDouble(), 0.5, 1e-6);
    EXPECT_EQ(kind, KXAbstractScale::EPresetTara);
    EXPECT_NEAR(freshWeight().valueAsDouble(), 2.5, 1e-6);

    // Clear the tare.
    driver->tareRq(VTValueAndUnit(0.0, "kg", 3));
    ASSERT_TRUE(until([&] { return driver->tare(tare, kind); }));
    EXPECT_TRUE(tare.is0());
    EXPECT_EQ(kind, KXAbstractScale::ENoTara);
    EXPECT_NEAR(freshWeight().valueAsDouble(), 3.0, 1e-6);
}

// A host as integrators write it: weigh() every 50 ms. Each fault of the scale must make weigh()
// fail within a second (20 polls), with the error state the fault calls for, and the weight must
// come back once the fault is gone.
struct ScaleFault {
    const char* name;
    std::function<void(xbpisim::Simulator&)> begin;
    int errorState;  // -1: none
};

TEST_F(SystemTest, PollingHostSeesEachFaultWithinASecondAndTheWeightComesBack) {
    using xbpisim::Reading;
    const ScaleFault faults[] = {
        {"fatal error", [](xbpisim::Simulator& s) { s.execute("error fatal"); }, EErrScaleFatal},
        {"fatal error with flag 2", [](xbpisim::Simulator& s) { s.execute("error fatal 2"); }, EErrStatusFlag2},
        {"not-a-number marker", [](xbpisim::Simulator& s) { s.setReading(Reading::NotANumberMarker); }, -1},
        {"NaN readings", [](xbpisim::Simulator& s) { s.setReading(Reading::NaN); }, -1},
        {"infinite readings", [](xbpisim::Simulator& s) { s.setReading(Reading::Infinity); }, -1},
        {"status block of 7 bytes", [](xbpisim::Simulator& s) { s.setStatusLength(7); }, -1},
        {"temporary error that stays", [](xbpisim::Simulator& s) { s.execute("error temp-stays"); }, -1},
    };
    const auto endFault = [](xbpisim::Simulator& s) {
        s.execute("error none");
        s.setReading(Reading::Normal);
        s.setStatusLength(8);
    };
    constexpr int kPollsInASecond = 20;
    // Polls every 50 ms until weigh() gives `wanted`; the number of the poll that did, or 0.
    const auto pollsUntil = [&](bool wanted, int most) {
        VTValueAndUnit w;
        for (int poll = 1; poll <= most; ++poll) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (driver->weigh(w, false) == wanted) return poll;
        }
        return 0;
    };

    driver->initInstance();
    for (const ScaleFault& f : faults) {
        SCOPED_TRACE(f.name);
        ASSERT_NE(pollsUntil(true, kPollsInASecond), 0) << "no weight before the fault";
        f.begin(sim);
        const int failedAt = pollsUntil(false, kPollsInASecond);
        EXPECT_NE(failedAt, 0) << "weigh() still gives a weight a second after the fault";
        std::cout << f.name << ": weigh() failed at poll " << failedAt << std::endl;
        int code = -1;
        if (f.errorState >= 0) {
            EXPECT_TRUE(until([&] { return driver->status_.error(code) && code == f.errorState; })) << code;
        }
        // While it lasts no poll gets a weight.
        EXPECT_EQ(pollsUntil(true, 4), 0);
        endFault(sim);
        EXPECT_NE(pollsUntil(true, 2 * kPollsInASecond), 0) << "no weight after the fault";
        if (f.errorState >= 0) {
            EXPECT_TRUE(until([&] { return !driver->status_.error(code); })) << code;
        }
    }
}

TEST_F(SystemTest, HostRequestGoesOutUnderAPersistentTemporaryError) {
    driver->initInstance();
    sim.execute("error temp-stays");
    ASSERT_TRUE(until([&] {
        VTValueAndUnit w;
        return !driver->weigh(w, false);
    }));
    sim.clearRecord();
    driver->tareRq();
    const auto tareSent = [&] {
        for (const xbpisim::FrameRecord& f : sim.record()) {
            if (f.kind != xbpisim::FrameKind::Request) continue;
            for (std::size_t i = 0; i + 1 < f.bytes.size(); ++i)
                if (f.bytes[i] == 0x09 && f.bytes[i + 1] == 0x1A) return true;
        }
        return false;
    };
    // Within the error resets that the driver keeps sending, the tare goes out.
    EXPECT_TRUE(until(tareSent, 10));
    sim.execute("error none");
}

TEST_F(SystemTest, SilentScaleTimesOutAndTheDriverStillShutsDown) {
    sim.injectFault(xbpisim::Fault::NoReply, 1.0);
    sleeps.onSleep([](unsigned long) {});  // nothing will answer
    EXPECT_THROW(driver->initInstance(), KXScaleException);
}

}  // namespace
