// The weight in the status comes from the scale's latest weighing reply: a reply without a valid
// weight drops it, and the error state says what the scale reported.
#include <gtest/gtest.h>

#include "step_driver.h"
#include "xbpicmds.h"

using namespace xbpitest;

namespace {

constexpr int kNone = -1;  // no error state

struct FaultCase {
    const char* legend;
    Bytes fault;     // the content of the reply to the weighing
    int errorState;  // what the status then holds, or kNone
    Bytes followUp;  // the first request of the command the fault queues, or {}
};

Bytes grossBlockOf(std::initializer_list<unsigned char> five) {
    Bytes b{0x48};
    b.insert(b.end(), five.begin(), five.end());
    return b + Bytes{0x30, kKg, kGross};
}

class WeightRule : public ::testing::TestWithParam<FaultCase> {};

// A good weight, the fault, then a good weight again, each as the reply to one weighing.
TEST_P(WeightRule, FaultDropsTheWeightUntilAGoodOneComes) {
    const FaultCase& c = GetParam();
    StepDriver s;
    s.peer.setDefault(frame(ack()));
    s.peer.onSequence(req::all, {frame(allReply(2.5f)), frame(c.fault)});
    XBPICmdWeigh weigh(&s.driver);
    VTValueAndUnit w;

    ASSERT_TRUE(s.run(weigh));
    ASSERT_TRUE(s.weight(w));
    EXPECT_DOUBLE_EQ(w.valueAsDouble(), 2.5);
    ASSERT_EQ(s.runNext(), req::all);  // the weighing that the stable weight asked for

    EXPECT_FALSE(s.weight(w)) << c.legend << ": still " << w;
    int code = kNone;
    if (!s.driver.status_.error(code)) code = kNone;
    EXPECT_EQ(code, c.errorState) << c.legend;
    if (c.followUp.empty()) {
        EXPECT_EQ(s.link->pendingCommands(), 0u) << c.legend;
    } else {
        EXPECT_EQ(s.runNext(), c.followUp) << c.legend;
    }
    while (s.link->pendingCommands() > 0) s.link->pass(XBPIComm::EOk);

    s.peer.setDefault(frame(allReply(1.25f)));
    s.run(weigh);
    ASSERT_TRUE(s.weight(w)) << c.legend << ": no weight after the fault";
    EXPECT_DOUBLE_EQ(w.valueAsDouble(), 1.25);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WeightRule,
    ::testing::Values(
        FaultCase{"temporary error: an error reset follows",
                  telegram(0x61, statusBlock(temporaryError()) + valueBlock(2.5f, kKg, kGross)), kNone, req::errorReset},
        FaultCase{"fatal error without flags: state 3",
                  telegram(0x61, statusBlock(fatalError()) + valueBlock(2.5f, kKg, kGross)), EErrScaleFatal, {}},
        FaultCase{"fatal error with flag 1", telegram(0x61, statusBlock(fatalError(true)) + valueBlock(2.5f, kKg, kGross)),
                  EErrStatusFlag1, {}},
        FaultCase{"fatal error with flag 2",
                  telegram(0x61, statusBlock(fatalError(true, true)) + valueBlock(2.5f, kKg, kGross)), EErrStatusFlag2,
                  {}},
        FaultCase{"fatal error status alone", statusReply(fatalError()), EErrScaleFatal, {}},
        FaultCase{"not-a-number marker", telegram(0x61, statusBlock() + nanBlock(kGross)), kNone, req::all},
        FaultCase{"bytes that decode to a NaN",
                  telegram(0x61, statusBlock() + grossBlockOf({0x7F, 0xC0, 0x00, 0x00, 0x00})), kNone, req::all},
        FaultCase{"bytes that decode to an infinity",
                  telegram(0x61, statusBlock() + grossBlockOf({0x7F, 0x80, 0x00, 0x00, 0x00})), kNone, req::all},
        FaultCase{"error answer: function not ready", telegram(0x41, {0x01, 0x01}), kNone, {}},
        FaultCase{"plain acknowledgement", ack(), kNone, {}},
        FaultCase{"status without a weight block", statusReply(), kNone, {}},
        FaultCase{"truncated weight block", telegram(0x61, statusBlock() + Bytes{0x48, 0x40, 0x20}), kNone, req::all},
        FaultCase{"status block of 7 bytes", telegram(0x61, Bytes{0x47, 0, 0, 0, 0, 0, 0, 0} + valueBlock(2.5f, kKg, kGross)),
                  kNone, req::all},
        FaultCase{"status block of 9 bytes",
                  telegram(0x61, Bytes{0x49, 0, 0, 0, 0, 0, 0, 0, 0} + valueBlock(2.5f, kKg, kGross)), kNone, req::all},
        FaultCase{"unrecognised telegram type", telegram(0x42, statusBlock() + valueBlock(2.5f, kKg, kGross)), kNone,
                  req::all}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return "case" + std::to_string(info.index); });

TEST(WeightRuleUnsolicited, ErrorStatusOrNotANumberArrivingUnaskedDropsTheWeight) {
    const Bytes faults[] = {statusReply(fatalError()), telegram(0x61, statusBlock() + nanBlock(kNet)),
                            telegram(0x61, statusBlock(temporaryError()))};
    for (const Bytes& fault : faults) {
        StepDriver s;
        s.driver.status_.setWeighValue(VTValueAndUnit(2.5, "kg", 3), true);
        s.peer.inject(frame(fault));
        s.link->pass(XBPIComm::EOk);  // queues a weighing, then reads the unsolicited telegram
        VTValueAndUnit w;
        EXPECT_FALSE(s.weight(w)) << XBPITelegram(fault.data(), static_cast<unsigned char>(fault.size())).describe();
    }
}

TEST(WeightRuleUnsolicited, StrayAcknowledgementLeavesTheWeight) {
    // Only a weighing must carry the weight; a stray short reply says nothing about it.
    StepDriver s;
    s.driver.status_.setWeighValue(VTValueAndUnit(2.5, "kg", 3), true);
    s.dispatch(ack());
    VTValueAndUnit w;
    EXPECT_TRUE(s.weight(w));
}

TEST(WeightRule, UnstableWeightIsAWeight) {
    StepDriver s;
    s.peer.setDefault(frame(allReply(3.0f, kGross, true)));
    XBPICmdWeigh weigh(&s.driver);
    s.run(weigh);
    VTValueAndUnit w;
    EXPECT_TRUE(s.driver.weigh(w, false));
    EXPECT_FALSE(s.driver.weigh(w, true));
}

// A scale that an earlier host left in calibration mode answers weighings without a weight.
StatusBits calibrating() {
    StatusBits b;
    b.calib = true;
    return b;
}

TEST(CalibrationLeftOver, FirstWeighingsSendTheStopOnce) {
    StepDriver s;
    s.peer.setDefault(frame(statusReply(calibrating())));
    s.peer.on(req::calibStop, frame(ack()));
    XBPICmdWeigh weigh(&s.driver);
    s.run(weigh);
    EXPECT_EQ(s.log.count("XBPIComm::dispatch() the scale is in calibration mode"), 1u);
    EXPECT_EQ(s.runNext(), req::calibStop);
    s.run(weigh);  // still in calibration mode: no second stop
    EXPECT_EQ(s.link->pendingCommands(), 0u);
    EXPECT_EQ(s.peer.count(req::calibStop), 1u);
    EXPECT_EQ(s.log.count("XBPIComm::dispatch() the scale is in calibration mode"), 1u);
}

TEST(CalibrationLeftOver, NotAfterTheFirstWeightNorDuringACalibrationOfOurs) {
    {
        StepDriver s;
        s.peer.onSequence(req::all, {frame(allReply(1.0f)), frame(statusReply(calibrating()))});
        XBPICmdWeigh weigh(&s.driver);
        s.run(weigh);
        while (s.link->pendingCommands() > 0) s.link->pass(XBPIComm::EOk);
        s.peer.clearRecord();
        s.run(weigh);
        EXPECT_EQ(s.link->pendingCommands(), 0u);
        EXPECT_FALSE(s.log.has("XBPIComm::dispatch() the scale is in calibration mode"));
    }
    {
        StepDriver s;
        s.peer.setDefault(frame(statusReply(calibrating())));
        s.driver.status_.updateCalibration([](KXCalibrationStatus& r) { r.calState = ECalRequested; });
        XBPICmdWeigh weigh(&s.driver);
        s.run(weigh);
        EXPECT_EQ(s.link->pendingCommands(), 0u);
        EXPECT_FALSE(s.log.has("XBPIComm::dispatch() the scale is in calibration mode"));
    }
}

}  // namespace

// The calibrating state follows the status of the weighing replies: set by one with the
// calibration bit, kept through a reply without an intact status, dropped by a status without it.
TEST(CalibratingState, SetByTheCalibrationBitDroppedByAStatusWithoutIt) {
    StepDriver s;
    s.peer.onSequence(req::all, {frame(allReply(2.5f, kGross, true)), frame(statusReply(calibrating())),
                                 frame(telegram(0x41, {0x01, 0x01})), frame(allReply(1.25f, kGross, true))});
    XBPICmdWeigh weigh(&s.driver);
    VTValueAndUnit w;
    const struct {
        const char* legend;
        bool calibrating;
        bool weight;
    } steps[] = {{"a weight", false, true},
                 {"status with the calibration bit", true, false},
                 {"error answer without a status", true, false},
                 {"a weight with a clean status", false, true}};
    for (const auto& step : steps) {
        s.run(weigh);
        while (s.link->pendingCommands() > 0) s.link->pass(XBPIComm::EOk);
        EXPECT_EQ(s.driver.status_.scaleCalibrating(), step.calibrating) << step.legend;
        EXPECT_EQ(s.weight(w), step.weight) << step.legend;
    }
}
