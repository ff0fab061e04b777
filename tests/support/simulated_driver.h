// The driver module loaded as a host loads it, started against the simulated scale on a
// pseudo-terminal, for end-to-end tests. Header only: the test targets that use it link kxhost
// and xbpisim_core and define XBPI_MODULE_PATH.
#ifndef XBPI_TESTS_SIMULATED_DRIVER_H
#define XBPI_TESTS_SIMULATED_DRIVER_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "kxmodule.h"
#include "kxos.h"
#include "kxserial.h"
#include "kxserialbackend.h"
#include "kxsleep.h"
#include "xbpisim.h"

namespace xbpitest {

class SimulatedDriver : public ::testing::Test {
protected:
    static constexpr int kPort = 41;

    // Starts the simulator and the driver; `prepare` may set up the simulated scale first.
    void startDriver(const std::function<void(xbpisim::Simulator&)>& prepare = nullptr) {
        sim_.start();
        if (prepare) prepare(sim_);
        kxSetSerialDevice(kPort, sim_.devicePath());

        // Pauses return at once; only while initInstance waits for its first weight does a pause
        // last until the weight is in, so the start does not hang on how fast the pty answers.
        previousSleep_ = setSleepFunction([this](unsigned long ms) {
            KXScaleDriver* d = starting_.load();
            if (!d) return;
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            VTValueAndUnit v;
            while (!d->weigh(v, false) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        sleepReplaced_ = true;

        driver_ = module_.create();
        ASSERT_TRUE(driver_);
        driver_->comPort(kPort);
        starting_ = driver_.get();
        driver_->initInstance();
        starting_ = nullptr;
    }
    void TearDown() override {
        driver_.reset();
        if (sleepReplaced_) setSleepFunction(previousSleep_);
    }

    // Waits (bounded) until `done` holds; false when 30 s passed first.
    static bool waitFor(const std::function<bool()>& done) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    xbpisim::Simulator sim_;
    KXDriverModule module_{XBPI_MODULE_PATH};
    std::atomic<KXScaleDriver*> starting_{nullptr};
    KXSleepFunction previousSleep_;
    bool sleepReplaced_ = false;
    std::unique_ptr<KXScaleDriver> driver_;
};

}  // namespace xbpitest

#endif
