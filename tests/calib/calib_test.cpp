// The calibration command against scripted scales: the host's calRq queues it and one pass of
// the link runs it, on the test's thread, with the recording sleep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kxcatalog.h"
#include "kxconfig.h"
#include "kxmsg.h"
#include "kxrsc.h"
#include "step_driver.h"
#include "test_platform.h"
#include "xbpicalib.h"

using namespace xbpitest;

namespace {

// --- replies of a scripted scale ---------------------------------------------------------------

// Framed replies of the measuring run.
Bytes plannedReading(float v = 5.0f) { return frame(telegram(0x41, valueBlock(v, kKg, kCalibPlanned))); }
Bytes deviationReading(float v = 0.002f, int unit = kKg) {
    return frame(telegram(0x41, valueBlock(v, unit, kCalibDelta)));
}
// A short error block: the scale refuses the request ("function number invalid").
Bytes refusal() { return telegram(0x41, Bytes{0x01, 0x04}); }
Bytes calibrating() {
    StatusBits b;
    b.calib = true;
    return statusReply(b);
}
Bytes busy() {
    StatusBits b;
    b.busy = true;
    return statusReply(b);
}

std::vector<Bytes> times(const Bytes& b, int n) { return std::vector<Bytes>(static_cast<std::size_t>(n), b); }
std::vector<Bytes> operator+(std::vector<Bytes> a, const std::vector<Bytes>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
std::vector<Bytes> times(const std::vector<Bytes>& run, int n) {
    std::vector<Bytes> all;
    for (int i = 0; i < n; ++i) all = all + run;
    return all;
}

// A measuring run that ends at its fifth deviation reading, as the driver counts them from 0.
std::vector<Bytes> measuringRun() { return std::vector<Bytes>{plannedReading()} + times(deviationReading(), 5); }

const VTValueAndUnit k150g(150.0, "g", 3);
const VTValueAndUnit k200g(200.0, "g", 3);
const VTValueAndUnit k500g(0.5, "kg", 3);

KXCalibrationStatus recordOf(XBPITerm& driver) { return driver.status_.calibration(); }

std::string text(const RWCString& s) { return s.str(); }

// The configuration that a row sets in [ZEVO/SCALES]; cleared again afterwards.
using Settings = std::vector<std::pair<std::string, std::string>>;

struct ConfigScope {
    explicit ConfigScope(const Settings& values) {
        for (const auto& kv : values) KXConfig::set("ZEVO", "SCALES", kv.first, kv.second);
    }
    ~ConfigScope() { KXConfig::clear(); }
};

// What a calibration left behind, and what was seen while it ran.
struct CalibrationRun {
    KXCalibrationStatus record;
    std::optional<KXCalibrationStatus> atUnloadPause;  // the record when the 2000 ms pause began
    std::optional<std::string> promptAtStart;         // promptText when the start request went out
    std::optional<bool> errorAtStop;                  // error state present when EReqCalibStop went out
    std::vector<Bytes> requests;
    std::size_t pollPauses = 0;
    unsigned long otherPausesMs = 0;  // everything slept but the 100 ms poll pauses
};

bool isStart(const Bytes& r) { return r == req::calibInternal || r == req::calibExternal || r == req::calibExternalUser; }

// Runs one calibration as the host starts it: calRq, then the link's pass that runs the command.
CalibrationRun calibrate(StepDriver& s, int mode, const VTValueAndUnit& weight, bool adjust) {
    CalibrationRun run;
    s.sleeps.clear();
    s.peer.clearRecord();
    s.sleeps.onSleep([&](unsigned long ms) {
        // The 2000 ms unload pause is slept in 200 ms slices; the first one marks its start.
        if (ms == 200 && !run.atUnloadPause) run.atUnloadPause = recordOf(s.driver);
    });
    s.peer.onRequest([&](const Bytes& content) {
        if (isStart(content) && !run.promptAtStart) run.promptAtStart = text(recordOf(s.driver).promptText);
        int code = 0;
        if (content == req::calibStop && !run.errorAtStop) run.errorAtStop = s.driver.status_.error(code);
    });
    s.driver.calRq(mode, weight, adjust);
    s.link->pass(XBPIComm::EOk);
    s.peer.onRequest(nullptr);
    s.sleeps.onSleep(nullptr);
    run.record = recordOf(s.driver);
    run.requests = s.peer.requests();
    run.pollPauses = s.sleeps.count(100);
    for (unsigned long ms : s.sleeps.sleeps())
        if (ms != 100) run.otherPausesMs += ms;
    return run;
}

// --- the table of scripted scales ---------------------------------------------------------------

struct Scale {
    const char* name;
    int mode;
    VTValueAndUnit weight;
    bool adjust;
    Settings config;
    std::function<void(ScriptedPeer&)> script;
    std::vector<Bytes> requests;  // every request the command writes, in order
    std::string resultText;       // "" for a success
    std::string promptText;       // at the end
    bool errorZero;               // the driver's error state ends as 0
    std::size_t pauses;           // 100 ms pauses between polls
    const char* scaleUnit = "g";  // the unit of the weight in the status; null: no weight yet
};

void PrintTo(const Scale& scale, std::ostream* os) { *os << scale.name; }

const std::string kLoad = "Please load external calibration weight ";
const std::string kUnload = "Please unload external calibration weight ";

void zeroOk(ScriptedPeer& p) {
    p.on(req::zero, frame(ack()));
    p.on(req::status, frame(statusReply()));
}

// A scale that takes the user's weight as `sent` (in its own unit) and runs the calibration.
std::function<void(ScriptedPeer&)> passes(double sent) {
    return [sent](ScriptedPeer& p) {
        zeroOk(p);
        p.on(req::calibWeight(sent), frame(ack()));
        p.on(req::calibExternalUser, frame(ack()));
        p.onSequence(req::calibMesswert, measuringRun());
        p.on(req::calibStop, frame(ack()));
    };
}

// Built on first use: the request contents are globals of another translation unit.
const std::vector<Scale>& scales() {
    const std::vector<Bytes> kZeroStep{req::zero, req::status};
    const std::vector<Bytes> kRun = times(req::calibMesswert, 6);
    static const std::vector<Scale> table{
    {"InternalWithoutAdjust", 0, VTValueAndUnit(0), false, {},
     [](ScriptedPeer& p) {
         p.on(req::calibInternal, frame(ack()));
         p.onSequence(req::calibMesswert, measuringRun());
         p.on(req::calibStop, frame(ack()));
     },
     std::vector<Bytes>{req::calibInternal} + kRun + std::vector<Bytes>{req::calibStop}, "", "", false, 5},

    {"ExternalWithAdjust", 2, k200g, true, {},
     [](ScriptedPeer& p) {
         p.on(req::zero, frame(ack()));
         p.onSequence(req::status, {frame(statusReply()), frame(calibrating()), frame(calibrating()),
                                    frame(statusReply())});
         p.on(req::calibExternal, frame(ack()));
         p.onSequence(req::calibMesswert, measuringRun());
         p.on(req::calibFinish, frame(ack()));
     },
     kZeroStep + std::vector<Bytes>{req::calibExternal} + kRun + std::vector<Bytes>{req::calibFinish} +
         times(req::status, 3),
     "", kUnload + "200.000 g", false, 7},

    {"UserWeight150gBelowTheMinimum", 1, k150g, false, {}, zeroOk, kZeroStep,
     "external userweight 150.000 g is too low\nminimal external userweight is 200.000 g", "", true, 0},

    // The minimum is in grams, whatever unit the weight is typed in: 0.5 kg is 500 g.
    {"UserWeightHalfAKiloOnAGramScale", 1, k500g, false, {}, passes(500.0),
     kZeroStep + std::vector<Bytes>{req::calibWeight(500.0), req::calibExternalUser} + kRun +
         std::vector<Bytes>{req::calibStop},
     "", kUnload + "0.500 kg", false, 5},

    // On a kilogram scale the minimum is 0.2 kg, compared with the weight in kg and shown in kg
    // with the scale's decimals.
    {"UserWeight5kgOnAKiloScale", 1, VTValueAndUnit(5.0, "kg", 0), false, {}, passes(5.0),
     kZeroStep + std::vector<Bytes>{req::calibWeight(5.0), req::calibExternalUser} + kRun +
         std::vector<Bytes>{req::calibStop},
     "", kUnload + "5 kg", false, 5, "kg"},
    {"UserWeight5000gOnAKiloScale", 1, VTValueAndUnit(5000.0, "g", 0), false, {}, passes(5.0),
     kZeroStep + std::vector<Bytes>{req::calibWeight(5.0), req::calibExternalUser} + kRun +
         std::vector<Bytes>{req::calibStop},
     "", kUnload + "5000 g", false, 5, "kg"},
    {"UserWeightATenthOfAKiloOnAKiloScale", 1, VTValueAndUnit(0.1, "kg", 1), false, {}, zeroOk, kZeroStep,
     "external userweight 0.1 kg is too low\nminimal external userweight is 0.2 kg", "", true, 0, "kg"},
    {"UserWeight150gOnAKiloScaleBelowTheMinimum", 1, k150g, false, {}, zeroOk, kZeroStep,
     "external userweight 150.000 g is too low\nminimal external userweight is 0.200 kg", "", true, 0, "kg"},
    // A bare number is meant in the scale's unit, and so is the minimum it is compared with.
    {"BareUserWeightOnAKiloScaleBelowTheMinimum", 1, VTValueAndUnit(0.1, "", 3), false, {}, zeroOk, kZeroStep,
     "external userweight 0.100 is too low\nminimal external userweight is 0.200 kg", "", true, 0, "kg"},
    {"ConfiguredMinimumOnAKiloScale", 1, k500g, false, {{"calibMinExternalWeight", "1500"}}, zeroOk, kZeroStep,
     "external userweight 0.500 kg is too low\nminimal external userweight is 1.500 kg", "", true, 0, "kg"},
    {"ConfiguredMinimumOnAGramScale", 1, VTValueAndUnit(1.2, "kg", 1), false, {{"calibMinExternalWeight", "1500"}},
     zeroOk, kZeroStep, "external userweight 1.2 kg is too low\nminimal external userweight is 1500.000 g", "", true,
     0},

    {"UserWeight200gAtTheMinimum", 1, k200g, false, {},
     [](ScriptedPeer& p) {
         zeroOk(p);
         p.on(req::calibWeight(200.0), frame(ack()));
         p.on(req::calibExternalUser, frame(ack()));
         p.onSequence(req::calibMesswert, measuringRun());
         p.on(req::calibStop, frame(ack()));
     },
     kZeroStep + std::vector<Bytes>{req::calibWeight(200.0), req::calibExternalUser} + kRun +
         std::vector<Bytes>{req::calibStop},
     "", kUnload + "200.000 g", false, 5},

    // The weight goes out in the unit the scale weighs in; the texts keep the user's.
    {"UserWeight250gOnAKiloScale", 1, VTValueAndUnit(250.0, "g", 3), false, {},
     [](ScriptedPeer& p) {
         zeroOk(p);
         p.on(req::calibWeight(0.25), frame(ack()));
         p.on(req::calibExternalUser, frame(ack()));
         p.onSequence(req::calibMesswert, measuringRun());
         p.on(req::calibStop, frame(ack()));
     },
     kZeroStep + std::vector<Bytes>{req::calibWeight(0.25), req::calibExternalUser} + kRun +
         std::vector<Bytes>{req::calibStop},
     "", kUnload + "250.000 g", false, 5, "kg"},

    // A weight that cannot be sent truthfully is refused before the scale is touched.
    {"UserWeightInAUnitThatDoesNotConvert", 1, k200g, false, {}, zeroOk, {},
     "external userweight 200.000 g does not convert to the scale's weight unit tlh", "", true, 0, "tlh"},
    {"UserWeightWithoutAScaleUnit", 1, k200g, false, {}, zeroOk, {},
     "external userweight 200.000 g not sent: the scale's weight unit is not known yet", "", true, 0, nullptr},
    {"UserWeightBeyondTheValueFormat", 1, VTValueAndUnit(1e39, "g", 0), false, {}, zeroOk, {},
     "external userweight " + VTValueAndUnit(1e39, "g", 0).asString().str() +
         " is outside the range that can be sent to the scale",
     "", true, 0},
    {"UserWeightNotANumber", 1, VTValueAndUnit(std::nan(""), "g", 3), false, {}, zeroOk, {},
     "external userweight nan g is outside the range that can be sent to the scale", "", true, 0},

    {"UserWeightRefused", 1, k200g, false, {},
     [](ScriptedPeer& p) {
         zeroOk(p);
         p.on(req::calibWeight(200.0), frame(refusal()));
     },
     kZeroStep + std::vector<Bytes>{req::calibWeight(200.0)}, "external userweight 200.000 g could not be set.", "",
     true, 0},

    {"IllegalMode3", 3, k200g, false, {}, zeroOk, kZeroStep, "illegal calibration mode 3", "", true, 0},
    {"IllegalModeMinus1", -1, k200g, false, {}, zeroOk, kZeroStep, "illegal calibration mode 4294967295", "", true, 0},

    {"ZeroStaysBusy", 2, k200g, false, {},
     [](ScriptedPeer& p) {
         p.on(req::zero, frame(ack()));
         p.on(req::status, frame(busy()), ScriptedPeer::kAlways);
     },
     std::vector<Bytes>{req::zero} + times(req::status, 50), "setting to zero not finished", "", true, 50},

    // No reply in three reads, in every attempt: the record ends with message 1 and the command
    // runs three times.
    {"ZeroUnanswered", 2, k200g, false, {}, [](ScriptedPeer&) {}, times(req::zero, 3), "setting to zero failed!", "",
     true, 0},
    // A bad check byte: the same, but the error state stays empty.
    {"ZeroBadCheckByte", 2, k200g, false, {},
     [](ScriptedPeer& p) { p.on(req::zero, badFrame(ack()), ScriptedPeer::kAlways); }, times(req::zero, 3),
     "setting to zero failed!", "", false, 0},

    // The start request unanswered in every attempt: the record ends failed instead of staying
    // requested for ever.
    {"StartUnanswered", 0, VTValueAndUnit(0), false, {}, [](ScriptedPeer&) {}, times(req::calibInternal, 3),
     "Calibration abandoned: the scale did not answer", "", true, 0},

    // The scale took the start and then fell silent in every attempt: the record ends failed
    // and one EReqCalibStop goes out (unanswered here), so the scale is not left calibrating.
    {"StartTakenThenSilent", 0, VTValueAndUnit(0), false, {},
     [](ScriptedPeer& p) { p.on(req::calibInternal, frame(ack()), ScriptedPeer::kAlways); },
     times(std::vector<Bytes>{req::calibInternal, req::calibMesswert}, 3) + std::vector<Bytes>{req::calibStop},
     "Calibration abandoned: the scale did not answer", "", true, 0},

    // The load prompt stays; EReqCalibStop goes out after the error state is set.
    {"StartRefused", 2, k200g, false, {},
     [](ScriptedPeer& p) {
         zeroOk(p);
         p.on(req::calibExternal, frame(refusal()));
         p.on(req::calibStop, frame(ack()));
     },
     kZeroStep + std::vector<Bytes>{req::calibExternal, req::calibStop}, "Calibration could not be started",
     kLoad + "200.000 g", true, 0},

    {"InternalTimeoutZero", 0, VTValueAndUnit(0), false, {{"calibInternalTimeout", "0"}},
     [](ScriptedPeer& p) {
         p.on(req::calibInternal, frame(ack()));
         p.on(req::calibStop, frame(ack()));
     },
     {req::calibInternal, req::calibStop}, "Calibration could not be started", "", true, 0},

    // A time-out of 0 leaves the zero step's 50 polls alone.
    {"ExternalTimeoutZero", 2, k200g, false, {{"calibExternalTimeout", "0"}},
     [](ScriptedPeer& p) {
         p.on(req::zero, frame(ack()));
         p.onSequence(req::status, {frame(busy()), frame(busy()), frame(statusReply())});
         p.on(req::calibExternal, frame(ack()));
         p.on(req::calibStop, frame(ack()));
     },
     std::vector<Bytes>{req::zero} + times(req::status, 3) + std::vector<Bytes>{req::calibExternal, req::calibStop},
     "Calibration could not be started", kLoad + "200.000 g", true, 2},

    // EReqCalibStop goes out before the error state is set.
    {"FinishRefused", 0, VTValueAndUnit(0), true, {},
     [](ScriptedPeer& p) {
         p.on(req::calibInternal, frame(ack()));
         p.onSequence(req::calibMesswert, measuringRun());
         p.on(req::calibFinish, frame(refusal()));
         p.on(req::calibStop, frame(ack()));
     },
     std::vector<Bytes>{req::calibInternal} + kRun + std::vector<Bytes>{req::calibFinish, req::calibStop},
     "Adjustment could not be finished", "", true, 5},

    {"AdjustmentNeverEnds", 0, VTValueAndUnit(0), true, {{"calibInternalTimeout", "20"}},
     [](ScriptedPeer& p) {
         p.on(req::calibInternal, frame(ack()));
         p.onSequence(req::calibMesswert, measuringRun());
         p.on(req::calibFinish, frame(ack()));
         p.on(req::status, frame(calibrating()), ScriptedPeer::kAlways);
         p.on(req::calibStop, frame(ack()));
     },
     std::vector<Bytes>{req::calibInternal} + kRun + std::vector<Bytes>{req::calibFinish} + times(req::status, 20) +
         std::vector<Bytes>{req::calibStop},
     "Adjustment could not be finished", "", true, 25},
    };
    return table;
}

class ScriptedScale : public ::testing::TestWithParam<Scale> {};

TEST_P(ScriptedScale, Calibrates) {
    const Scale& scale = GetParam();
    ConfigScope config(scale.config);
    StepDriver s;
    if (scale.scaleUnit) s.driver.status_.setWeighValue(VTValueAndUnit(0.0, scale.scaleUnit, 3), true);
    scale.script(s.peer);

    CalibrationRun run = calibrate(s, scale.mode, scale.weight, scale.adjust);
    const KXCalibrationStatus& r = run.record;

    EXPECT_EQ(run.requests, scale.requests);
    EXPECT_EQ(run.pollPauses, scale.pauses);
    EXPECT_EQ(r.calState, 2);
    EXPECT_EQ(text(r.resultText), scale.resultText);
    EXPECT_EQ(text(r.promptText), scale.promptText);
    // calRq's fields stay as it wrote them.
    EXPECT_EQ(r.calMode, scale.mode);
    EXPECT_EQ(r.calKind, scale.mode + (scale.adjust ? 1 : 3));
    int code = -1;
    EXPECT_EQ(s.driver.status_.error(code), scale.errorZero);
    if (scale.errorZero) {
        EXPECT_EQ(code, 0);
    }

    const bool external = scale.mode != 0;
    if (run.promptAtStart) {
        EXPECT_EQ(*run.promptAtStart, external ? kLoad + scale.weight.asString().str() : "");
    }

    const bool success = scale.resultText.empty();
    EXPECT_EQ(r.resultFlag1, success);
    EXPECT_EQ(r.resultFlag2, success);
    EXPECT_EQ(r.resultFlag4, success);
    EXPECT_EQ(r.resultFlag3, success && external);
    if (run.errorAtStop) {
        EXPECT_EQ(*run.errorAtStop, scale.resultText == "Calibration could not be started");
    }
    if (success) {
        EXPECT_EQ(text(r.plannedValue.asString()), "5.000 kg");
        EXPECT_EQ(text(r.deltaValue.asString()), "0.002 kg");
        // The record still says requested while the unload prompt is up.
        ASSERT_TRUE(run.atUnloadPause.has_value());
        EXPECT_EQ(run.atUnloadPause->calState, 1);
        EXPECT_EQ(text(run.atUnloadPause->promptText), scale.promptText);
        EXPECT_EQ(run.otherPausesMs, 2000u) << "the unload prompt stays up for two seconds";
    } else {
        EXPECT_FALSE(run.atUnloadPause.has_value());
        EXPECT_EQ(run.otherPausesMs, 0u);
        EXPECT_EQ(text(r.plannedValue.asString()), "0");
    }
}

INSTANTIATE_TEST_SUITE_P(Calibration, ScriptedScale, ::testing::ValuesIn(scales()),
                         [](const ::testing::TestParamInfo<Scale>& info) { return std::string(info.param.name); });

// --- beyond the table ---------------------------------------------------------------------------

TEST(Calibration, TooLightUserWeightIsAnErrorInTheLog) {
    StepDriver s;
    s.driver.status_.setWeighValue(VTValueAndUnit(0.0, "g", 3), true);
    zeroOk(s.peer);
    calibrate(s, 1, k150g, false);
    EXPECT_TRUE(s.log.has("XBPICmdCalibration::command() external userweight 150.000 g is too low"));
    EXPECT_NE(s.log.line("XBPICmdCalibration::command() external userweight").find("xbpicalib.cpp"),
              std::string::npos);
}

TEST(Calibration, EachCalibrationWaitsForItsOwnReadings) {
    StepDriver s;
    s.peer.on(req::calibInternal, frame(ack()), ScriptedPeer::kAlways);
    s.peer.on(req::calibStop, frame(ack()), ScriptedPeer::kAlways);

    // The fifth deviation reading ends the run.
    s.peer.onSequence(req::calibMesswert, times(deviationReading(), 5));
    CalibrationRun first = calibrate(s, 0, VTValueAndUnit(0), false);
    EXPECT_EQ(std::count(first.requests.begin(), first.requests.end(), req::calibMesswert), 5);
    EXPECT_EQ(text(first.record.resultText), "");

    // Readings equal to the planned value never end a run but are counted: a run that times out
    // after seven of them leaves a count behind.
    {
        ConfigScope config(Settings{{"calibInternalTimeout", "8"}});
        s.peer.onSequence(req::calibMesswert, std::vector<Bytes>{plannedReading()} + times(deviationReading(5.0f), 7));
        CalibrationRun timedOut = calibrate(s, 0, VTValueAndUnit(0), false);
        EXPECT_EQ(text(timedOut.record.resultText), "Calibration could not be started");
        EXPECT_EQ(s.driver.calibCounters().counter_, 7);
    }

    // The next calibration does not take its first reading, still unsettled, as the result: it
    // waits for its own fifth one.
    s.peer.onSequence(req::calibMesswert, std::vector<Bytes>{deviationReading(0.9f)} + times(deviationReading(), 4));
    CalibrationRun next = calibrate(s, 0, VTValueAndUnit(0), false);
    EXPECT_EQ(std::count(next.requests.begin(), next.requests.end(), req::calibMesswert), 5);
    EXPECT_EQ(text(next.record.resultText), "");
    EXPECT_EQ(text(next.record.deltaValue.asString()), "0.002 kg");
}

// A line failure in the zero step makes execute run the command again; while that attempt goes
// on, the record and the error state say nothing of the failure that it is mending.
TEST(Calibration, ZeroStepRetryLeavesTheRecordAlone) {
    struct Row {
        const char* legend;
        Bytes firstZeroReply;
    };
    for (const Row& row : {Row{"silent", Bytes{}}, Row{"bad check byte", badFrame(ack())}}) {
        StepDriver s;
        s.peer.onSequence(req::zero, {row.firstZeroReply, frame(ack())});
        s.peer.on(req::status, frame(statusReply()));
        s.peer.on(req::calibExternal, frame(ack()));
        s.peer.onSequence(req::calibMesswert, measuringRun());
        s.peer.on(req::calibStop, frame(ack()));
        std::vector<int> calStates;
        std::vector<bool> errorStates;
        s.driver.calRq(2, k200g, false);
        s.peer.onRequest([&](const Bytes&) {
            calStates.push_back(recordOf(s.driver).calState);
            int code = 0;
            errorStates.push_back(s.driver.status_.error(code));
        });
        s.link->pass(XBPIComm::EOk);
        s.peer.onRequest(nullptr);

        EXPECT_EQ(s.peer.count(req::zero), 2u) << row.legend;
        EXPECT_EQ(std::count(calStates.begin(), calStates.end(), ECalFinished), 0) << row.legend;
        EXPECT_EQ(std::count(errorStates.begin(), errorStates.end(), true), 0) << row.legend;
        const KXCalibrationStatus end = recordOf(s.driver);
        EXPECT_EQ(end.calState, ECalFinished) << row.legend;
        EXPECT_EQ(text(end.resultText), "") << row.legend;
        EXPECT_TRUE(end.resultFlag1) << row.legend;
        int code = 0;
        EXPECT_FALSE(s.driver.status_.error(code)) << row.legend;
    }
}

// Without configuration a measuring run that never settles polls 600 times in mode 0 and 1200
// times in the other modes, pausing 100 ms after each poll.
TEST(Calibration, DefaultTimeoutsArePollCounts) {
    struct Row {
        int mode;
        std::size_t polls;
    };
    for (const Row& row : {Row{0, 600}, Row{2, 1200}}) {
        StepDriver s;
        zeroOk(s.peer);
        s.peer.on(req::calibInternal, frame(ack()));
        s.peer.on(req::calibExternal, frame(ack()));
        s.peer.on(req::calibMesswert, plannedReading(), ScriptedPeer::kAlways);
        s.peer.on(req::calibStop, frame(ack()));
        CalibrationRun run = calibrate(s, row.mode, k200g, false);
        EXPECT_EQ(static_cast<std::size_t>(std::count(run.requests.begin(), run.requests.end(), req::calibMesswert)),
                  row.polls)
            << "mode " << row.mode;
        EXPECT_EQ(run.pollPauses, row.polls) << "mode " << row.mode;
        EXPECT_EQ(text(run.record.resultText), "Calibration could not be started") << "mode " << row.mode;
    }
}

// The host writes a new request into the record while the command runs: the load prompt changes
// only promptText of the record as it is now, so the host's request survives.
TEST(Calibration, PromptKeepsWhatTheHostWroteMeanwhile) {
    StepDriver s;
    zeroOk(s.peer);
    std::optional<KXCalibrationStatus> atStart;
    s.peer.on(req::calibExternal, frame(refusal()));
    s.peer.on(req::calibStop, frame(ack()));
    s.driver.calRq(2, k200g, true);
    s.peer.onRequest([&, first = true](const Bytes& content) mutable {
        if (content == req::zero && first) {
            first = false;
            s.driver.status_.updateCalibration([](KXCalibrationStatus& r) {
                r.calKind = 3;
                r.calMode = 0;
                r.calWeight = VTValueAndUnit(0);
                r.adjust = false;
            });
        }
        if (content == req::calibExternal) atStart = recordOf(s.driver);
    });
    s.link->pass(XBPIComm::EOk);

    ASSERT_TRUE(atStart.has_value());
    EXPECT_EQ(text(atStart->promptText), kLoad + "200.000 g");
    EXPECT_EQ(atStart->calKind, 3);
    EXPECT_EQ(atStart->calMode, 0);
    EXPECT_FALSE(atStart->adjust);
    EXPECT_TRUE(atStart->calWeight.is0());
    KXCalibrationStatus end = recordOf(s.driver);
    EXPECT_EQ(end.calKind, 3);
    EXPECT_EQ(text(end.resultText), "Calibration could not be started");
}

// A link that is being stopped ends the measuring run as a time-out would, at once, instead of
// polling on for the whole time-out; pauses no longer wait.
TEST(Calibration, StoppingTheLinkEndsTheRunAsFailed) {
    StepDriver s;
    s.peer.setDefault(frame(allReply(1.0f)));
    s.peer.on(req::calibInternal, frame(ack()));
    s.peer.on(req::calibMesswert, plannedReading(), ScriptedPeer::kAlways);
    s.peer.on(req::calibStop, frame(ack()));

    XBPIComm* const link = s.link;
    std::mutex m;
    std::condition_variable cv;
    bool thirdReading = false;
    int readings = 0;  // touched by the link's thread only
    std::atomic<bool> pausedWhileStopping{false};
    s.peer.onRequest([&](const Bytes& content) {
        if (content != req::calibMesswert || ++readings != 3) return;
        {
            std::lock_guard<std::mutex> lock(m);
            thirdReading = true;
        }
        cv.notify_all();
        // Hold the third reading until the test has asked the link to stop (bounded).
        for (int i = 0; i < 10000 && !link->stopRequested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    s.sleeps.onSleep([&](unsigned long ms) {
        if (ms == 100 && link->stopRequested()) pausedWhileStopping = true;
    });

    s.driver.calRq(0, VTValueAndUnit(0), false);
    link->start();
    {
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return thirdReading; }));
    }
    EXPECT_TRUE(link->stop());
    s.peer.onRequest(nullptr);
    s.sleeps.onSleep(nullptr);

    KXCalibrationStatus r = recordOf(s.driver);
    EXPECT_EQ(r.calState, 2);
    EXPECT_EQ(text(r.resultText), "Calibration could not be started");
    EXPECT_EQ(s.peer.count(req::calibMesswert), 3u);
    EXPECT_EQ(s.peer.count(req::calibStop), 1u);
    EXPECT_FALSE(pausedWhileStopping.load());
}

// --- the monitoring operations on their own -----------------------------------------------------

// The deviation is reported in the planned value's unit: converted when it came in another mass
// unit, kept in its own when it does not convert, never relabelled.
TEST(MeasuringRun, DeviationIsConvertedToThePlannedValuesUnit) {
    struct Row {
        int unit;
        const char* delta;
    };
    for (const Row& row : {Row{kKg, "3.000 kg"}, Row{kG, "0.003000 kg"}, Row{0, "3.000 xxx"}}) {
        StepDriver s;
        s.peer.onSequence(req::calibMesswert, std::vector<Bytes>{plannedReading()} + times(deviationReading(3.0f, row.unit), 5));
        XBPICmdCalibration cmd(&s.driver);
        cmd.comm(s.link);
        VTValueAndUnit planned, delta;
        EXPECT_TRUE(cmd.wait4CalibReadMessblock(planned, delta, 10));
        EXPECT_EQ(text(planned.asString()), "5.000 kg");
        EXPECT_EQ(text(delta.asString()), row.delta);
        EXPECT_EQ(s.peer.requests().size(), 6u);
        EXPECT_EQ(s.driver.calibCounters().counter_, 0);
    }
}

// A deviation reading that is not a number still counts, and may end the run with the value
// the poll held before: the default value when nothing came before it.
TEST(MeasuringRun, DeviationWithoutANumberCounts) {
    StepDriver s;
    s.peer.onSequence(req::calibMesswert, times(frame(telegram(0x41, nanBlock(kCalibDelta))), 5));
    XBPICmdCalibration cmd(&s.driver);
    cmd.comm(s.link);
    VTValueAndUnit planned(5.0, "kg", 3), delta(1.0, "g", 0);
    EXPECT_TRUE(cmd.wait4CalibReadMessblock(planned, delta, 10));
    EXPECT_EQ(s.peer.requests().size(), 5u);
    EXPECT_TRUE(delta.is0());
    EXPECT_EQ(text(delta.unit()), "kg");
    EXPECT_TRUE(s.log.has("Not a number"));
}

// A cut measuring reply, and an 8-byte block that is not a whole value, count no reading.
TEST(MeasuringRun, MalformedRepliesCountNoReading) {
    StepDriver s;
    const Bytes cut = frame(telegram(0x41, Bytes{0x48, 0x3B, 0x03, 0x12, 0x6F}));  // announces 8 bytes, holds 4
    s.peer.onSequence(req::calibMesswert, times(cut, 3) + times(deviationReading(), 5));
    XBPICmdCalibration cmd(&s.driver);
    cmd.comm(s.link);
    VTValueAndUnit planned(5.0, "kg", 3), delta;
    EXPECT_TRUE(cmd.wait4CalibReadMessblock(planned, delta, 10));
    EXPECT_EQ(s.peer.requests().size(), 8u);
    EXPECT_EQ(s.log.count("XBPICmdCalibration::wait4CalibReadMessblock() unexpected response!"), 3u);
}

TEST(MeasuringRun, CountZeroSendsNothing) {
    StepDriver s;
    XBPICmdCalibration cmd(&s.driver);
    cmd.comm(s.link);
    VTValueAndUnit planned, delta(1.0, "g", 0);
    EXPECT_FALSE(cmd.wait4CalibReadMessblock(planned, delta, 0));
    EXPECT_TRUE(s.peer.requests().empty());
    EXPECT_EQ(text(delta.asString()), "1 g");
    EXPECT_TRUE(s.log.has("XBPICmdCalibration::wait4CalibReadMessblock() time out!"));
}

struct StatusCase {
    const char* name;
    std::vector<Bytes> replies;
    long count;
    bool reached;
    std::size_t requests;
    std::size_t pauses;
    std::size_t errorResetsQueued;
};

class CompletionWait : public ::testing::TestWithParam<StatusCase> {};

TEST_P(CompletionWait, Polls) {
    const StatusCase& c = GetParam();
    StepDriver s;
    std::vector<Bytes> framed;
    for (const Bytes& b : c.replies) framed.push_back(frame(b));
    s.peer.onSequence(req::status, framed);
    XBPICmdCalibration cmd(&s.driver);
    cmd.comm(s.link);
    EXPECT_EQ(cmd.wait4CompletionCalib(XBPICmdCalibration::ECompletion, c.count), c.reached);
    EXPECT_EQ(s.peer.requests().size(), c.requests);
    EXPECT_EQ(s.sleeps.count(100), c.pauses);
    EXPECT_EQ(s.link->pendingCommands(), c.errorResetsQueued);
}

const StatusCase kStatusCases[] = {
    {"CalibrationBitClears", {calibrating(), statusReply()}, 5, true, 2, 1, 0},
    {"CalibrationBitStays", times(calibrating(), 4), 4, false, 4, 4, 0},
    {"UnexpectedReplyCostsAPoll", {ack(), statusReply()}, 5, true, 2, 1, 0},
    // A cut status, or one not 8 bytes long, is no status: it ends no phase and costs a poll.
    {"CutStatusCostsAPoll", {Bytes{0x61, 0x48, 0x00, 0x00, 0x10}, statusReply()}, 5, true, 2, 1, 0},
    {"ShortStatusCostsAPoll", {telegram(0x61, Bytes{0x43, 0x00, 0x00, 0x00}), statusReply()}, 5, true, 2, 1, 0},
    {"TemporaryErrorIsDispatched", {statusReply(temporaryError())}, 5, false, 1, 0, 1},
    {"FatalErrorIsNot", {statusReply(fatalError())}, 5, false, 1, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Calibration, CompletionWait, ::testing::ValuesIn(kStatusCases),
                         [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// --- catalogs -----------------------------------------------------------------------------------

const char* const kGencat = XBPI_GENCAT;
const std::string kNlsSource = XBPI_NLS_SOURCE_DIR;

// Compiles the repository's catalog sources into a fresh directory laid out as the host's
// catalog directory: xbpi.cat and de/xbpi.cat.
class Catalog : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(kGencat).empty()) GTEST_SKIP() << "gencat is not installed";
        dir_ = kxtest::makeTempDirectory("xbpi-nls-");
        ASSERT_EQ(gencat(kNlsSource + "/xbpi.msg", dir_ + "/xbpi.cat"), 0);
        ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "/de'").c_str()), 0);
        ASSERT_EQ(gencat(kNlsSource + "/de/xbpi.msg", dir_ + "/de/xbpi.cat"), 0);
        for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"}) kxtest::unsetEnv(v);
        kxtest::setEnv("KX_CATALOG_PATH", dir_);
    }
    void TearDown() override {
        kxtest::unsetEnv("KX_CATALOG_PATH");
        kxtest::unsetEnv("LC_ALL");
        if (!dir_.empty()) kxtest::removeTree(dir_);
    }
    static int gencat(const std::string& source, const std::string& out) {
        // gencat checks the texts against the locale's character set; the sources are UTF-8.
        return std::system(("LC_ALL=C.UTF-8 " + std::string(kGencat) + " -o '" + out + "' '" + source + "'").c_str());
    }
    std::string dir_;
};

// The default catalog holds exactly the driver's default texts, so installing it changes nothing.
TEST_F(Catalog, DefaultSourceHoldsTheDefaultTexts) {
    const char* const texts[] = {
        "setting to zero failed!",
        "setting to zero not finished",
        "external userweight %1 is too low\nminimal external userweight is %2",
        "external userweight %1 set.",
        "external userweight %1 could not be set.",
        "illegal calibration mode %1",
        "Please load external calibration weight %1",
        "Calibration could not be started",
        "Adjustment could not be finished",
        "Please unload external calibration weight ",
        "Calibration abandoned: the scale did not answer",
        "external userweight %1 does not convert to the scale's weight unit %2",
        "external userweight %1 not sent: the scale's weight unit is not known yet",
        "external userweight %1 is outside the range that can be sent to the scale",
    };
    EXPECT_EQ(kxFindCatalog("xbpi.cat"), dir_ + "/xbpi.cat");
    for (int n = 1; n <= 14; ++n)
        // The parameters stand for themselves: the host does not scan them again.
        EXPECT_EQ(text(KXMessage("xbpi.cat", 1, n, "(missing)", "%1", "%2").text(1)), texts[n - 1]) << "message " << n;
}

TEST_F(Catalog, GermanTextsWithTheirParameters) {
    kxtest::setEnv("LC_ALL", "de_DE.UTF-8");
    ASSERT_EQ(kxFindCatalog("xbpi.cat"), dir_ + "/de/xbpi.cat");

    StepDriver s;
    s.driver.status_.setWeighValue(VTValueAndUnit(0.0, "g", 3), true);
    zeroOk(s.peer);
    EXPECT_EQ(text(calibrate(s, 1, k150g, false).record.resultText),
              "Externes Kalibriergewicht 150.000 g ist zu klein\n"
              "Mindestgewicht für die externe Kalibrierung ist 200.000 g");

    zeroOk(s.peer);
    EXPECT_EQ(text(calibrate(s, -1, k150g, false).record.resultText), "Unzulässige Kalibrierart 4294967295");

    zeroOk(s.peer);
    s.peer.on(req::calibExternal, frame(ack()));
    s.peer.onSequence(req::calibMesswert, measuringRun());
    s.peer.on(req::calibStop, frame(ack()));
    CalibrationRun ok = calibrate(s, 2, k200g, false);
    EXPECT_EQ(ok.promptAtStart.value_or(""), "Bitte externes Kalibriergewicht 200.000 g auflegen");
    EXPECT_EQ(text(ok.record.promptText), "Bitte externes Kalibriergewicht abnehmen: 200.000 g");

    s.driver.status_.setWeighValue(VTValueAndUnit(0.0, "tlh", 3), true);
    EXPECT_EQ(text(calibrate(s, 1, k200g, false).record.resultText),
              "Externes Kalibriergewicht 200.000 g lässt sich nicht in die Gewichtseinheit tlh der Waage umrechnen");
}

}  // namespace
