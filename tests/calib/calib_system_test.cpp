// Calibration end to end: the driver module loaded as a host loads it, against the simulated
// scale on a pseudo-terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kxmodule.h"
#include "kxos.h"
#include "kxserial.h"
#include "xbpisim.h"

namespace {

constexpr int kPort = 41;

KXCalibrationStatus recordOf(KXScaleDriver& driver) { return driver.status_.calibration(); }

class SimulatedScale : public ::testing::Test {
protected:
    void SetUp() override {
        sim_.start();
        xbpisim::CalibrationConfig c;
        c.planned = 10.0;
        c.delta = -0.004;
        sim_.setCalibration(c);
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

        driver_ = module_.create();
        ASSERT_TRUE(driver_);
        driver_->comPort(kPort);
        starting_ = driver_.get();
        driver_->initInstance();
        starting_ = nullptr;
    }
    void TearDown() override {
        driver_.reset();
        setSleepFunction(previousSleep_);
    }

    // Starts a calibration and waits (bounded) until the driver reports it finished.
    KXCalibrationStatus calibrate(int mode, const VTValueAndUnit& weight, bool adjust) {
        driver_->calRq(mode, weight, adjust);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!driver_->cal() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(driver_->cal());
        return recordOf(*driver_);
    }

    xbpisim::Simulator sim_;
    KXDriverModule module_{XBPI_MODULE_PATH};
    std::atomic<KXScaleDriver*> starting_{nullptr};
    KXSleepFunction previousSleep_;
    std::unique_ptr<KXScaleDriver> driver_;
};

TEST_F(SimulatedScale, InternalAndExternalCalibrationWithAdjustment) {
    KXCalibrationStatus internal = calibrate(0, VTValueAndUnit(0), true);
    EXPECT_EQ(internal.resultText.str(), "");
    EXPECT_TRUE(internal.resultFlag1);
    EXPECT_FALSE(internal.resultFlag3);
    EXPECT_EQ(internal.plannedValue.asString().str(), "10.000 kg");
    EXPECT_EQ(internal.deltaValue.asString().str(), "-0.004 kg");
    xbpisim::CalibrationState state = sim_.model().calibration();
    EXPECT_FALSE(state.active);
    EXPECT_EQ(state.lastAdjusted, std::optional<bool>(true));

    KXCalibrationStatus external = calibrate(2, VTValueAndUnit(10.0, "kg", 3), true);
    EXPECT_EQ(external.resultText.str(), "");
    EXPECT_TRUE(external.resultFlag3);
    EXPECT_EQ(external.plannedValue.asString().str(), "10.000 kg");
    EXPECT_EQ(external.deltaValue.asString().str(), "-0.004 kg");
    EXPECT_EQ(external.promptText.str(), "Please unload external calibration weight 10.000 kg");
    state = sim_.model().calibration();
    EXPECT_EQ(state.runs, 2);
    EXPECT_EQ(state.mode, xbpisim::CalibMode::External);
    EXPECT_EQ(state.lastAdjusted, std::optional<bool>(true));
}

}  // namespace
