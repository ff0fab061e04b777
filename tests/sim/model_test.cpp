// The scale model without a line: answers to each request as bytes, the load script and
// stability, busy periods, errors, tares and the calibration sequence. Time is made up.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "scale_model.h"
#include "sim_test_util.h"

using namespace xbpisim;
using simtest::cat;
using simtest::hex;
using simtest::show;
using simtest::valueData;
using std::chrono::milliseconds;

namespace {

// Unit codes as they appear in byte 6 of a value block, after the five number bytes and the
// decimals byte.
constexpr uint8_t kKg = 3, kG = 2;

// Tests drive the model through ask or loneBlock with hex text and compare the answer as hex text.
// One model lives through a whole test, so tares, busy periods and calibrations carry over from
// one request to the next; the table tests that need a clean start assign a new ScaleModel, which
// also drops the settings made in this constructor.
class SimModel : public ::testing::Test {
 protected:
  SimModel() {
    // With no busy periods, a status poll right after a command shows the idle bytes. Tests about
    // busy periods set their own count.
    m.setBusyAfterCommand(0);
    m.setLoad(1.25, t0);
  }
  // The answer content to request content, both as hex text.
  std::string ask(const std::string& request, milliseconds at = milliseconds(0)) {
    // The request is bare content, without the length and check bytes that a frame adds around it.
    // A parse error is reported but does not stop the test.
    const auto r = wire::parseRequest(hex(request));
    EXPECT_EQ(r.error, wire::ParseError::None) << request;
    return show(m.answer(r.request, t0 + at));
  }
  // A lone 8-byte block reply, as data bytes.
  simtest::Bytes loneBlock(const std::string& request, milliseconds at = milliseconds(0)) {
    // 0x61 opens a data answer and 0x48 announces eight data bytes, so one block makes 10 bytes in
    // all.
    const auto a = hex(ask(request, at));
    EXPECT_EQ(a.size(), 10u) << show(a);
    // EXPECT does not leave the function, so without this return a short answer would be indexed
    // past its end. Callers then get an empty block and read it with at(), which throws instead of
    // reading stray memory.
    if (a.size() != 10) return {};
    EXPECT_EQ(a[0], 0x61);
    EXPECT_EQ(a[1], 0x48);
    return simtest::Bytes(a.begin() + 2, a.end());
  }
  // Read once and then used as a fixed origin: tests pass offsets from it and never wait. It is
  // declared before the model, and both exist by the time the constructor body sets the load.
  Clock::time_point t0 = Clock::now();
  ScaleModel m{1};
};

const char* const kZero = "01 09 18";
const char* const kTare = "01 09 1A 21 01";
// 0x35 announces a five-byte number. 40 20 00 00 00 has exponent 128 and fraction 0.25, so 1.25 *
// 2^1 = 2.5.
const char* const kPreset25 = "01 09 1D 21 01 35 40 20 00 00 00";
// Two calls in one telegram, status first and then the weight. The answer has a single 0x61
// followed by both blocks in the same order.
const char* const kAll = "01 09 30 09 1E";
// Three calls that clear memories 2, 1 and 0. Together they get one acknowledgement, not three.
const char* const kClearTare = "01 09 13 21 02 09 13 21 01 09 13 21 00";
const char* const kGetTare = "01 09 22 09 1C 21 01 09 1C 21 02";
const char* const kReset = "01 09 58 21 01";
const char* const kErrorReset = "01 09 41";
const char* const kStatus = "01 09 30";
const char* const kCalFinish = "01 09 28 21 72";
const char* const kCalStop = "01 09 29";
const char* const kCalInternal = "01 09 28 21 78";
const char* const kCalExtUser = "01 09 28 21 75";
const char* const kCalExternal = "01 09 28 21 77";
// 43 48 00 00 00 has exponent 134 and fraction 0.5625, so 1.5625 * 2^7 = 200.
const char* const kCalWeight200 = "01 09 49 35 43 48 00 00 00";
const char* const kMeasured = "01 09 1E";
const char* const kSerial = "01 09 01";
const char* const kKeysOff = "01 0A 07 0C";
const char* const kKeysOn = "01 0A 07 0D";

const std::string kAck = "41 00";
const std::string kIdle = "48 00 00 00 00 00 00 00 00";

// A whole value block as text, header included. The number comes from the test's own reference
// encoder, so the model's encoder is not checked against itself.
std::string value(double v, uint8_t code, uint8_t unit = kKg, int decimals = 3) {
  return "48 " + show(valueData(v, decimals, unit, code));
}

// Each case starts from a fresh scale with a stable 1.25 kg load and no busy periods.
TEST_F(SimModel, AnswersEachRequestKind) {
  // Requests in before run first on the same scale and set up the state. For example, a preset
  // tare of 2.5 under a load of 1.25 gives a net weight of 1.25 - 2.5 = -1.25. Refusals read 41 01
  // and an error code.
  const struct {
    const char* legend;
    std::vector<const char*> before;
    const char* request;
    std::string answer;
  } cases[] = {
      {"zero", {}, kZero, kAck},
      {"tare", {}, kTare, kAck},
      {"preset tare", {}, kPreset25, kAck},
      {"status and weight: gross", {}, kAll, "61 " + kIdle + " " + value(1.25, kCodeGross)},
      {"status and weight after zero", {kZero}, kAll, "61 " + kIdle + " " + value(0, kCodeGross)},
      {"status and weight after tare: net", {kTare}, kAll,
       "61 " + kIdle + " " + value(0, kCodeNet)},
      {"status and weight after preset tare", {kPreset25}, kAll,
       "61 " + kIdle + " " + value(-1.25, kCodeNet)},
      {"clear tare", {kTare}, kClearTare, kAck},
      {"status and weight after clearing", {kTare, kClearTare}, kAll,
       "61 " + kIdle + " " + value(1.25, kCodeGross)},
      {"get tare, none set", {}, kGetTare,
       "61 " + value(0, kCodeTare) + " " + value(0, kCodeAppl1Tare) + " " +
           value(0, kCodeAppl2Tare)},
      {"get tare after tare", {kTare}, kGetTare,
       "61 " + value(0, kCodeTare) + " " + value(1.25, kCodeAppl1Tare) + " " +
           value(0, kCodeAppl2Tare)},
      {"get tare after preset", {kPreset25}, kGetTare,
       "61 " + value(0, kCodeTare) + " " + value(2.5, kCodeAppl1Preset) + " " +
           value(0, kCodeAppl2Tare)},
      {"reset", {}, kReset, kAck},
      {"reset clears the tare", {kTare, kReset}, kAll,
       "61 " + kIdle + " " + value(1.25, kCodeGross)},
      {"error reset", {}, kErrorReset, kAck},
      {"status", {}, kStatus, "61 " + kIdle},
      {"measured value", {}, kMeasured, "61 " + value(1.25, kCodeGross)},
      {"serial number", {}, kSerial, "61 45 00 00 12 34 56"},
      {"keys off", {}, kKeysOff, kAck},
      {"keys on", {}, kKeysOn, kAck},
      {"calibration weight", {}, kCalWeight200, kAck},
      {"internal calibration", {}, kCalInternal, kAck},
      {"external calibration", {}, kCalExternal, kAck},
      {"external calibration with user weight", {kCalWeight200}, kCalExtUser, kAck},
      {"status while calibrating", {kCalInternal}, kStatus, "61 48 00 00 08 00 00 00 00 00"},
      {"planned value, internal", {kCalInternal}, kMeasured,
       "61 " + value(5.0, kCodeCalibPlanned)},
      {"planned value is the user weight", {kCalWeight200, kCalExtUser}, kMeasured,
       "61 " + value(200.0, kCodeCalibPlanned)},
      {"finish", {kCalInternal}, kCalFinish, kAck},
      {"stop", {kCalInternal}, kCalStop, kAck},
      {"stop without a calibration", {}, kCalStop, kAck},
      // error answers
      {"unknown function", {}, "01 09 77", "41 01 04"},
      {"unknown two-byte function", {}, "01 0A 07 0E", "41 01 04"},
      {"function block without a code", {}, "01 08", "41 01 04"},
      {"missing parameter", {}, "01 09 1A", "41 01 08"},
      {"number where a parameter belongs", {}, "01 09 1A 35 40 20 00 00 00", "41 01 07"},
      {"parameter of two bytes", {}, "01 09 1A 22 01 00", "41 01 0A"},
      {"argument nobody takes", {}, "01 09 18 21 01", "41 01 07"},
      {"parameter before any function", {}, "01 21 01", "41 01 07"},
      {"status block in a request", {}, "01 40", "41 01 05"},
      {"no blocks at all", {}, "01", "41 01 08"},
      {"tare memory 3 does not exist", {}, "01 09 1A 21 03", "41 01 03"},
      {"negative preset tare", {}, "01 09 1D 21 01 35 BF 80 00 00 00", "41 01 03"},
      {"calibration weight of zero", {}, "01 09 49 35 00 00 00 00 00", "41 01 03"},
      {"unknown calibration parameter", {}, "01 09 28 21 70", "41 01 03"},
      {"finish without a calibration", {}, kCalFinish, "41 01 02"},
      {"user calibration without a weight", {}, kCalExtUser, "41 01 06"},
      {"zero while calibrating", {kCalInternal}, kZero, "41 01 06"},
      {"reset with another parameter", {}, "01 09 58 21 02", "41 01 03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    // A tare or a running calibration from the previous case would change this one's answer. The
    // new model replaces the fixture's settings too, so the next two lines repeat them.
    m = ScaleModel(1);
    m.setBusyAfterCommand(0);
    m.setLoad(1.25, t0);
    // The answers to these are not compared; a refused preparation shows only through the final
    // answer.
    for (const char* b : c.before) ask(b);
    EXPECT_EQ(ask(c.request), show(hex(c.answer)));
  }
}

TEST_F(SimModel, AFailedCallEndsTheTelegramButEarlierCallsStay) {
  // The tare comes first in the telegram, yet it must not happen: an unknown function anywhere
  // refuses the whole telegram, and memory 1 stays at 0.
  EXPECT_EQ(ask("01 09 1A 21 01 09 77"), "41 01 04");  // unknown function: checked before acting
  EXPECT_EQ(m.tare(1), 0.0);
  // Here both functions are known, so the calls run in turn. Finish fails only when its turn
  // comes, with no calibration running, and the tare of 1.25 already made is kept.
  EXPECT_EQ(ask("01 09 1A 21 01 09 28 21 72"), "41 01 02");  // finish fails after the tare
  EXPECT_EQ(m.tare(1), 1.25);
}

TEST_F(SimModel, KeysLockAndUnlock) {
  ask(kKeysOff);
  EXPECT_TRUE(m.keysLocked());
  ask(kKeysOn);
  EXPECT_FALSE(m.keysLocked());
}

TEST_F(SimModel, StatusBitsForEachCondition) {
  // Temporary and fatal errors share bit 0x10 in byte 2; bit 0x04 in byte 1 marks the temporary
  // one. Errors 1 and 2 and the busy bit 0x40 are in byte 3.
  const struct {
    const char* legend;
    std::function<void(ScaleModel&)> set;
    const char* status;
  } cases[] = {
      {"idle", [](ScaleModel&) {}, "00 00 00 00 00 00 00 00"},
      {"temporary error", [](ScaleModel& s) { s.errors().temporary = true; },
       "00 04 10 00 00 00 00 00"},
      {"fatal error", [](ScaleModel& s) { s.errors().fatal = true; }, "00 00 10 00 00 00 00 00"},
      {"error 1", [](ScaleModel& s) { s.errors().error1 = true; }, "00 00 00 02 00 00 00 00"},
      {"error 2", [](ScaleModel& s) { s.errors().error2 = true; }, "00 00 00 04 00 00 00 00"},
      {"busy", [](ScaleModel& s) { s.setBusyPolls(1); }, "00 00 00 40 00 00 00 00"},
      {"busy for ever", [](ScaleModel& s) { s.setBusyForever(true); }, "00 00 00 40 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    m = ScaleModel(1);
    c.set(m);
    EXPECT_EQ(show(loneBlock(kStatus)), c.status);
  }
}

TEST_F(SimModel, ErrorResetClearsOnlyTheTemporaryError) {
  m.errors() = {true, true, true, true};
  EXPECT_EQ(ask(kZero), "41 01 01");  // not ready while in error
  ask(kErrorReset);
  EXPECT_FALSE(m.errors().temporary);
  EXPECT_TRUE(m.errors().fatal && m.errors().error1 && m.errors().error2);
  // Errors 1 and 2 are still set when zero is accepted below, so they do not block commands by
  // themselves.
  m.errors().fatal = false;
  EXPECT_EQ(ask(kZero), kAck);
}

TEST_F(SimModel, TemporaryErrorThatStaysOutlivesErrorResetsAndResets) {
  m.errors().temporary = m.errors().temporaryStays = true;
  // Both resets are acknowledged although the error remains, so an acknowledgement does not prove
  // that the error is gone. Only the status shows it.
  EXPECT_EQ(ask(kErrorReset), kAck);
  EXPECT_EQ(ask(kReset), kAck);
  EXPECT_EQ(show(loneBlock(kStatus)), "00 04 10 00 00 00 00 00");
  m.errors() = ErrorFlags{};
  EXPECT_EQ(show(loneBlock(kStatus)), "00 00 00 00 00 00 00 00");
}

TEST_F(SimModel, ReadingsWithoutANumber) {
  // Only the five number bytes change. Decimals, unit and code bytes stay 30 03 04, as for a
  // normal gross weight.
  const struct {
    Reading reading;
    const char* number;
  } cases[] = {{Reading::NotANumberMarker, "FF FF 00 00 00"},
               {Reading::NaN, "7F C0 00 00 00"},
               {Reading::Infinity, "7F 80 00 00 00"}};
  for (const auto& c : cases) {
    m.setReading(c.reading);
    EXPECT_EQ(ask(kAll), "61 " + kIdle + " 48 " + c.number + " 30 03 04") << readingName(c.reading);
    EXPECT_EQ(ask(kMeasured), std::string("61 48 ") + c.number + " 30 03 04");
  }
  // The chosen reading holds for every request until it is replaced. The load underneath was kept,
  // so 1.25 comes back without setting it again.
  m.setReading(Reading::Normal);
  EXPECT_EQ(ask(kAll), "61 " + kIdle + " " + value(1.25, 4));
}

TEST_F(SimModel, StatusBlocksOfAnotherLength) {
  // The low half of the header byte carries the length, so 7 gives 47, 0 gives a bare 40 and 10
  // gives 4A. The weight block beside it keeps its eight bytes.
  m.setStatusLength(7);
  EXPECT_EQ(ask(kStatus), "61 47 00 00 00 00 00 00 00");
  EXPECT_EQ(ask(kAll), "61 47 00 00 00 00 00 00 00 " + value(1.25, 4));
  m.setStatusLength(0);
  EXPECT_EQ(ask(kStatus), "61 40");
  m.setStatusLength(10);
  EXPECT_EQ(ask(kStatus), "61 4A 00 00 00 00 00 00 00 00 00 00");
}

TEST_F(SimModel, BusyForSomeStatusPollsAfterZeroTareAndReset) {
  for (const char* cmd : {kZero, kTare, kPreset25, kClearTare, kReset}) {
    SCOPED_TRACE(cmd);
    m = ScaleModel(1);
    // The busy period is counted in status polls, not in time: with 2, the first two of the four
    // polls below read busy and the others idle.
    m.setBusyAfterCommand(2);
    ask(cmd);
    std::vector<bool> busy;
    for (int i = 0; i < 4; ++i) busy.push_back((loneBlock(kStatus).at(3) & 0x40) != 0);
    EXPECT_EQ(busy, (std::vector<bool>{true, true, false, false}));
  }
  // The weight request does not use up the busy period; every status block does.
  m = ScaleModel(1);
  m.setBusyAfterCommand(1);
  ask(kZero);
  ask(kMeasured);
  // Index 5 is byte 3 of the status block, after 61 and 48. This combined request contains a
  // status block, so it uses up the single busy poll and the next status reads idle.
  EXPECT_NE(hex(ask(kAll)).at(5) & 0x40, 0);
  EXPECT_EQ(loneBlock(kStatus).at(3) & 0x40, 0);
}

TEST_F(SimModel, BusyForeverUntilTurnedOff) {
  m.setBusyForever(true);
  for (int i = 0; i < 60; ++i) ASSERT_NE(loneBlock(kStatus).at(3) & 0x40, 0) << i;
  m.setBusyForever(false);
  EXPECT_EQ(loneBlock(kStatus).at(3) & 0x40, 0);
}

TEST_F(SimModel, LoadScriptRampsHoldsAndSteps) {
  // Sets the start of the script; each append then continues where the previous piece ends. The
  // load rises from 0 to 10 until 1000 ms, rests until 2000 ms and jumps to 3.
  m.setLoad(0.0, t0);
  m.appendRamp(10.0, milliseconds(1000), t0);
  m.appendHold(milliseconds(1000), t0);
  m.appendStep(3.0, t0);
  const struct {
    int atMs;
    // At 250 ms a quarter of the ramp is done, so 2.5. The ends matter: the ramp already counts as
    // moving at 0 ms and no longer at 1000 ms, and a step takes effect at its own instant without
    // ever counting as moving.
    double raw;
    bool moving;
  } cases[] = {{0, 0.0, true},     {250, 2.5, true},  {500, 5.0, true}, {999, 9.99, true},
               {1000, 10.0, false}, {1500, 10.0, false}, {2000, 3.0, false}, {5000, 3.0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.atMs);
    const auto t = t0 + milliseconds(c.atMs);
    EXPECT_NEAR(m.rawLoad(t), c.raw, 1e-9);
    EXPECT_EQ(m.moving(t), c.moving);
    EXPECT_EQ(m.stable(t), !c.moving);
  }
}

TEST_F(SimModel, UnstableWhileMovingAndWhileSettling) {
  // Settling runs from the last change, and setting a load is a change too: unstable at 199 ms,
  // stable at exactly 200 ms. The ramp from 300 to 400 ms starts the wait again, until 600 ms.
  m.setSettle(milliseconds(200));
  m.setLoad(1.0, t0);
  EXPECT_FALSE(m.stable(t0 + milliseconds(199)));
  EXPECT_TRUE(m.stable(t0 + milliseconds(200)));
  m.appendRamp(2.0, milliseconds(100), t0 + milliseconds(300));
  EXPECT_FALSE(m.stable(t0 + milliseconds(350)));  // moving
  EXPECT_FALSE(m.stable(t0 + milliseconds(599)));  // settling after the ramp's end at 400
  EXPECT_TRUE(m.stable(t0 + milliseconds(600)));
  // The flag travels in the weight's status byte.
  EXPECT_EQ(show(loneBlock(kMeasured, milliseconds(350))),
            show(valueData(1.5, 3, kKg, kCodeGross, true)));
  EXPECT_EQ(show(loneBlock(kMeasured, milliseconds(600))),
            show(valueData(2.0, 3, kKg, kCodeGross, false)));
}

TEST_F(SimModel, NoiseAboveTheBandReadsUnstable) {
  // A band of 0 does not mean that any noise is too much: the limit then lies between 0.0049 and
  // 0.0051. A band above 0 is the limit itself.
  const struct {
    double noise, band;
    bool stable;
  } cases[] = {{0.0, 0.0, true},      {0.0049, 0.0, true},  {0.0051, 0.0, false},
               {0.0051, 0.01, true},  {0.02, 0.01, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.noise << " in band " << c.band);
    m.setNoise(c.noise);
    m.setStableBand(c.band);
    EXPECT_EQ(m.stable(t0), c.stable);
  }
}

TEST_F(SimModel, NoiseStaysWithinItsAmplitudeAndFollowsTheSeed) {
  // Every reading is taken at the same instant with a constant load, so differences come from the
  // noise alone. A new model per call starts the random sequence over, which makes equal seeds
  // comparable.
  auto readings = [&](uint32_t seed) {
    ScaleModel s(seed);
    s.setLoad(1.0, t0);
    s.setNoise(0.01);
    std::vector<double> v;
    for (int i = 0; i < 200; ++i) v.push_back(s.gross(t0));
    return v;
  };
  const auto a = readings(5);
  EXPECT_EQ(a, readings(5));
  EXPECT_NE(a, readings(6));
  std::set<double> distinct(a.begin(), a.end());
  EXPECT_GT(distinct.size(), 5u);
  for (double v : a) {
    // The amplitude of 0.01 plus half a display step of 0.0005, since rounding to three decimals
    // can push a reading that much further out.
    EXPECT_LE(std::fabs(v - 1.0), 0.0105) << v;
    EXPECT_EQ(v, m.round(v)) << "readings are rounded to the display";
  }
}

TEST_F(SimModel, ReadingsAreRoundedToTheDecimals) {
  m.setLoad(1.23456, t0);
  EXPECT_EQ(show(loneBlock(kMeasured)), show(valueData(1.235, 3, kKg, kCodeGross)));
  m.setDecimals(1);
  EXPECT_EQ(show(loneBlock(kMeasured)), show(valueData(1.2, 1, kKg, kCodeGross)));
  // This rounds to zero from below. A kept minus sign would set the top bit of the first number
  // byte, which the expected block has clear.
  m.setLoad(-0.0001, t0);
  EXPECT_EQ(show(loneBlock(kMeasured)), show(valueData(0.0, 1, kKg, kCodeGross)))
      << "no negative zero";
}

TEST_F(SimModel, ZeroTakesTheLoadOffTheGross) {
  // The 1.25 on the scale becomes the new zero point, so 1.75 afterwards reads 0.5.
  ask(kZero);
  m.setLoad(1.75, t0);
  EXPECT_EQ(show(loneBlock(kMeasured)), show(valueData(0.5, 3, kKg, kCodeGross)));
}

TEST_F(SimModel, UnitChangeConvertsLoadTaresAndDecimals) {
  ask(kPreset25);
  m.setUnit(Unit::g);
  // The decimals follow the unit, from 3 for kg to 0 for g. Load and tare grow a thousandfold, so
  // the net weight is 1250 - 2500 = -1250.
  EXPECT_EQ(m.decimals(), 0);
  EXPECT_NEAR(m.tare(1), 2500.0, 1e-9);
  EXPECT_EQ(show(loneBlock(kMeasured)), show(valueData(-1250.0, 0, kG, kCodeNet)));
  m.setUnit(Unit::Kt);  // no mass: relabelled, not converted
  EXPECT_NEAR(m.tare(1), 2500.0, 1e-9);
  EXPECT_EQ(loneBlock(kMeasured).at(6), static_cast<uint8_t>(Unit::Kt));
}

TEST_F(SimModel, CalibrationRunPlannedThenDeviationThenFinish) {
  CalibrationConfig& c = m.calibrationConfig();
  c.planned = 5.0;
  c.delta = 0.002;
  c.plannedReadings = 2;
  c.settlingReadings = 1;
  c.finishPolls = 3;
  ASSERT_EQ(ask(kCalInternal), kAck);

  // Hides the model's Reading enumeration inside this test.
  struct Reading {
    double v;
    uint8_t code;
    bool diffBit;  // calibration-difference bit in the status after this reading
  };
  // Two planned readings, then one settling reading that already has the deviation's code but
  // still shows 5.0, then the deviation of 0.002. The difference bit appears only together with
  // the real deviation.
  const Reading expected[] = {{5.0, kCodeCalibPlanned, false}, {5.0, kCodeCalibPlanned, false},
                              {5.0, kCodeCalibDelta, false},   {0.002, kCodeCalibDelta, true},
                              {0.002, kCodeCalibDelta, true}};
  for (const auto& r : expected) {
    EXPECT_EQ(show(loneBlock(kMeasured)), show(valueData(r.v, 3, kKg, r.code)));
    // Asked after the weight, because the weight request is what moves the sequence on. The status
    // polls in between do not count as readings.
    const auto s = loneBlock(kStatus);
    EXPECT_NE(s.at(2) & 0x08, 0) << "calibration bit";
    EXPECT_EQ((s.at(5) & 0x01) != 0, r.diffBit);
  }

  ASSERT_EQ(ask(kCalFinish), kAck);
  std::vector<bool> calBit;
  // Finish is acknowledged at once, but the calibration bit stays on for the three configured
  // status polls and drops at the fourth.
  for (int i = 0; i < 5; ++i) calBit.push_back((loneBlock(kStatus).at(2) & 0x08) != 0);
  EXPECT_EQ(calBit, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(m.calibration().lastAdjusted, std::optional<bool>(true));
  EXPECT_EQ(show(loneBlock(kMeasured)), show(valueData(1.25, 3, kKg, kCodeGross)))
      << "back to weighing";
}

TEST_F(SimModel, CalibrationStopEndsAtOnceWithoutAdjusting) {
  for (const char* start : {kCalInternal, kCalExternal}) {
    SCOPED_TRACE(start);
    ask(start);
    ask(kMeasured);
    ASSERT_EQ(ask(kCalStop), kAck);
    // Unlike finish, stop has no closing polls: the very first status is already without the
    // calibration bit.
    EXPECT_EQ(loneBlock(kStatus).at(2) & 0x08, 0);
    EXPECT_EQ(m.calibration().lastAdjusted, std::optional<bool>(false));
  }
}

TEST_F(SimModel, FinishWithoutPollsEndsAtTheAcknowledgement) {
  m.calibrationConfig().finishPolls = 0;
  ask(kCalExternal);
  ask(kCalFinish);
  EXPECT_EQ(loneBlock(kStatus).at(2) & 0x08, 0);
}

TEST_F(SimModel, DeviationEqualToPlannedIsConfigurable) {
  m.calibrationConfig().delta = 5.0;
  // The first reading is then past the planned phase. Planned value and deviation are both 5.0, so
  // only the code byte tells them apart.
  m.calibrationConfig().plannedReadings = 0;
  ask(kCalInternal);
  EXPECT_EQ(show(loneBlock(kMeasured)), show(valueData(5.0, 3, kKg, kCodeCalibDelta)));
}

}  // namespace

namespace {

// Random requests, well framed but with any content: every one gets a short answer or a data
// answer that fits in a frame, and the scale keeps working afterwards.
TEST(SimModelRobustness, AnyRequestGetsAFrameableAnswer) {
  // The fixed seed repeats the same requests on each run, so a failure can be reproduced.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255), len(0, 40), pick(0, 3);
  // Mostly plausible blocks, so the calls get past the syntax check and act.
  const std::vector<simtest::Bytes> pieces = {
      hex("09 18"), hex("09 1A 21 01"), hex("09 30"), hex("09 1E"), hex("09 28 21 78"),
      hex("09 28 21 72"), hex("09 29"), hex("09 13 21 00"), hex("09 22"), hex("09 1C 21 02"),
      hex("09 49 35 43 48 00 00 00"), hex("09 58 21 01"), hex("0A 07 0C"), hex("09 01")};
  ScaleModel m(3);
  const auto t0 = Clock::now();
  m.setLoad(1.0, t0);
  for (int i = 0; i < 20000; ++i) {
    simtest::Bytes content{0x01};
    const int n = len(rng);
    // The last piece is added whole, so the content may pass n: at most 39 + 8 = 47 bytes. With n
    // of 0 or 1 the request is the lone 0x01, without any blocks.
    while (static_cast<int>(content.size()) < n) {
      if (pick(rng) == 0) {
        content.push_back(static_cast<uint8_t>(byte(rng)));
      } else {
        const auto& p = pieces[static_cast<size_t>(byte(rng)) % pieces.size()];
        content.insert(content.end(), p.begin(), p.end());
      }
    }
    const auto parsed = wire::parseRequest(content);
    // Syntax errors belong to the parser; only requests that it accepts reach the model.
    if (parsed.error != wire::ParseError::None) continue;
    // The same scale serves all the requests, 1 ms apart, so each one meets whatever tares,
    // calibration or busy period the earlier ones left.
    const auto a = m.answer(parsed.request, t0 + milliseconds(i));
    ASSERT_FALSE(a.empty()) << show(content);
    // The frame's single length byte counts the content plus the check byte, so 255 - 1 = 254
    // bytes is the most that fits.
    ASSERT_LE(a.size(), 254u) << show(content);
    ASSERT_TRUE(a[0] == 0x41 || a[0] == 0x61) << show(content);
    ASSERT_NO_THROW(wire::frame(a));
  }
  // Stop, reset and two status polls (the busy period after the reset) bring it back to idle.
  std::string last;
  // Stop comes first because a calibration may still be running. Only the third status is
  // compared, after two polls have used up the busy period.
  for (const char* req : {"01 09 29", "01 09 58 21 01", "01 09 30", "01 09 30", "01 09 30"})
    last = show(m.answer(wire::parseRequest(hex(req)).request, t0));
  EXPECT_EQ(last, "61 48 00 00 00 00 00 00 00 00");
}

}  // namespace
