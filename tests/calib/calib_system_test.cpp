// Calibration end to end: the driver module loaded as a host loads it, against the simulated
// scale on a pseudo-terminal.
#include <gtest/gtest.h>

#include <optional>

#include "simulated_driver.h"

namespace {

class SimulatedScale : public xbpitest::SimulatedDriver {
protected:
    void SetUp() override {
        startDriver([](xbpisim::Simulator& sim) {
            // Both runs in the test read these numbers back through the driver's record: 10.0 as
            // "10.000 kg" and -0.004 as "-0.004 kg".
            xbpisim::CalibrationConfig c;
            c.planned = 10.0;
            c.delta = -0.004;
            sim.setCalibration(c);
        });
    }

    // Starts a calibration and waits (bounded) until the driver reports it finished.
    KXCalibrationStatus calibrate(int mode, const VTValueAndUnit& weight, bool adjust) {
        driver_->calRq(mode, weight, adjust);
        // EXPECT, because ASSERT cannot be used in a function that returns a value; after a
        // time-out the record is returned as it stands and the caller's checks run on it.
        EXPECT_TRUE(waitFor([&] { return driver_->cal(); }));
        return driver_->status_.calibration();
    }
};

TEST_F(SimulatedScale, InternalAndExternalCalibrationWithAdjustment) {
    KXCalibrationStatus internal = calibrate(0, VTValueAndUnit(0), true);
    // An empty text means success; a failed calibration leaves its message here.
    EXPECT_EQ(internal.resultText.str(), "");
    EXPECT_TRUE(internal.resultFlag1);
    // Flag 3 is set only when a calibration with an external weight succeeds, so mode 0 leaves it
    // false.
    EXPECT_FALSE(internal.resultFlag3);
    EXPECT_EQ(internal.plannedValue.asString().str(), "10.000 kg");
    EXPECT_EQ(internal.deltaValue.asString().str(), "-0.004 kg");
    xbpisim::CalibrationState state = sim_.model().calibration();
    EXPECT_FALSE(state.active);
    // Comparing with a filled optional fails both for false and for no value.
    EXPECT_EQ(state.lastAdjusted, std::optional<bool>(true));

    KXCalibrationStatus external = calibrate(2, VTValueAndUnit(10.0, "kg", 3), true);
    EXPECT_EQ(external.resultText.str(), "");
    EXPECT_TRUE(external.resultFlag3);
    EXPECT_EQ(external.plannedValue.asString().str(), "10.000 kg");
    EXPECT_EQ(external.deltaValue.asString().str(), "-0.004 kg");
    EXPECT_EQ(external.promptText.str(), "Please unload external calibration weight 10.000 kg");
    state = sim_.model().calibration();
    // The internal run counts too: 1 + 1 = 2.
    EXPECT_EQ(state.runs, 2);
    EXPECT_EQ(state.mode, xbpisim::CalibMode::External);
    EXPECT_EQ(state.lastAdjusted, std::optional<bool>(true));
}

}  // namespace
