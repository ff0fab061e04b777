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

#include "kxexc.h"
#include "kxmodule.h"
#include "kxscale.h"
#include "kxserial.h"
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

TEST_F(SystemTest, SilentScaleTimesOutAndTheDriverStillShutsDown) {
    sim.injectFault(xbpisim::Fault::NoReply, 1.0);
    sleeps.onSleep([](unsigned long) {});  // nothing will answer
    EXPECT_THROW(driver->initInstance(), KXScaleException);
}

}  // namespace
