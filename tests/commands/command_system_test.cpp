// Preset tares and refusals end to end: the driver module loaded as a host loads it, against the
// simulated scale, which weighs in kg and refuses a preset tare above 1e9 with error 3.
#include <gtest/gtest.h>

#include <chrono>

#include "simulated_driver.h"

namespace {

class SimulatedScale : public xbpitest::SimulatedDriver {
protected:
    void SetUp() override {
        startDriver([](xbpisim::Simulator& sim) {
            sim.setUnit(xbpisim::Unit::kg);
            sim.setLoad(1.25);
        });
    }

    bool tare(VTValueAndUnit& value, KXAbstractScale::diTaraT& kind) { return driver_->tare(value, kind); }
};

// `tare 500 g` on a scale that weighs in kg tares 0.5 kg, not 500 kg.
TEST_F(SimulatedScale, PresetTareInGramsOnAKiloScale) {
    driver_->tareRq(VTValueAndUnit(500.0, "g", 3));
    VTValueAndUnit value;
    KXAbstractScale::diTaraT kind = KXAbstractScale::ENoTara;
    ASSERT_TRUE(waitFor([&] { return tare(value, kind); }));
    EXPECT_DOUBLE_EQ(value.valueAsDouble(), 0.5);
    EXPECT_EQ(value.unit(), "kg");
    EXPECT_EQ(kind, KXAbstractScale::EPresetTara);
    EXPECT_DOUBLE_EQ(sim_.model().tare(1), 0.5);
}

// The scale refuses a preset tare of 1e20 kg: the host can read the scale's reason at once.
TEST_F(SimulatedScale, RefusedPresetTareLeavesTheScalesCode) {
    const auto asked = std::chrono::steady_clock::now();
    driver_->tareRq(VTValueAndUnit(1e20, "kg", 3));
    int code = -1;
    ASSERT_TRUE(waitFor([&] { return driver_->status_.scaleError(code); }));
    const auto known = std::chrono::steady_clock::now();
    EXPECT_EQ(code, 3);
    RecordProperty("refusal_known_after_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(known - asked).count()));
    VTValueAndUnit value;
    KXAbstractScale::diTaraT kind;
    EXPECT_FALSE(tare(value, kind));
    EXPECT_DOUBLE_EQ(sim_.model().tare(1), 0.0);
}

// A preset tare in a unit that does not convert never reaches the scale.
TEST_F(SimulatedScale, PresetTareInAUnitThatDoesNotConvertIsNotSent) {
    sim_.clearRecord();
    driver_->tareRq(VTValueAndUnit(1.0, "tlh", 3));
    // The weighings go on: wait for a few, then look for a preset tare on the line.
    const uint64_t exchanges = sim_.stats().exchanges;
    ASSERT_TRUE(sim_.waitForExchanges(exchanges + 5, std::chrono::seconds(30)));
    for (const xbpisim::FrameRecord& f : sim_.record())
        if (f.direction == xbpisim::Direction::Received && f.bytes.size() > 3) {
            EXPECT_FALSE(f.bytes[1] == 0x01 && f.bytes[2] == 0x09 && f.bytes[3] == 0x1D) << "a preset tare was sent";
        }
    EXPECT_DOUBLE_EQ(sim_.model().tare(1), 0.0);
    VTValueAndUnit value;
    KXAbstractScale::diTaraT kind;
    EXPECT_FALSE(tare(value, kind));
}

}  // namespace
