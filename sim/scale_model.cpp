/*
 * Simulates a scale: a scripted load is turned into weight, tare, status and calibration answers
 * for decoded requests. answer validates a whole telegram, then hands its calls one by one to
 * perform, which changes the state and returns answer blocks. The load is a base value plus a
 * queue of timed segments, evaluated for the time point the caller passes in. Some state advances
 * just by being asked: status calls count down busy and finishing polls, and measured-value calls
 * step a running calibration. Quantities are kept in the current unit, so a change between mass
 * units rescales them together.
 */
#include "scale_model.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iterator>
#include <sstream>

namespace xbpisim {

namespace {

struct UnitInfo {
  Unit unit;
  const char* name;
  double grams;  // 0: not a plain mass
};

constexpr UnitInfo kUnits[] = {
    {Unit::g, "g", 1.0},          {Unit::kg, "kg", 1000.0},       {Unit::ct, "ct", 0.2},
    {Unit::lb, "lb", 453.59237},  {Unit::oz, "oz", 28.349523125}, {Unit::ozt, "ozt", 31.1034768},
    {Unit::tlh, "tlh", 37.799},   {Unit::tls, "tls", 37.799},     {Unit::tlt, "tlt", 37.5},
    {Unit::gr, "gr", 0.06479891}, {Unit::dwt, "dwt", 1.55517384}, {Unit::mg, "mg", 0.001},
    {Unit::perLb, "/lb", 0.0},    {Unit::tlc, "tlc", 50.0},       {Unit::mom, "mom", 3.75},
    {Unit::Kt, "Kt", 0.0},        {Unit::tol, "tol", 11.6638038}, {Unit::bat, "bat", 15.244},
    {Unit::MS, "MS", 4.6083},     {Unit::t, "t", 1.0e6},
};

// Function codes the scale serves. Two-byte codes come from a function block with two data bytes.
enum Function : uint16_t {
  kFnSerial = 0x01, kFnClearTare = 0x13, kFnZero = 0x18, kFnTare = 0x1A, kFnGetApplTare = 0x1C,
  kFnPresetTare = 0x1D, kFnMeasured = 0x1E, kFnGetTare = 0x22, kFnCalibrate = 0x28,
  kFnCalibStop = 0x29, kFnStatus = 0x30, kFnErrorReset = 0x41, kFnCalibWeight = 0x49,
  kFnReset = 0x58, kFnKeysOff = 0x070C, kFnKeysOn = 0x070D,
};

// Parameters of 09 28.
constexpr uint8_t kCalFinish = 0x72, kCalInternal = 0x78, kCalExternalUser = 0x75,
                  kCalExternal = 0x77;

// What a function takes after its function block: 'p' a one-byte parameter, 'n' a number.
const char* signature(uint16_t fn) {
  // An empty string means a known function without arguments, while nullptr means an unknown one,
  // which answer reports as kErrFunction. A function handled in perform also needs an entry here,
  // or its requests are refused before they get there.
  switch (fn) {
    case kFnSerial: case kFnZero: case kFnMeasured: case kFnGetTare: case kFnCalibStop:
    case kFnStatus: case kFnErrorReset: case kFnKeysOff: case kFnKeysOn:
      return "";
    case kFnClearTare: case kFnTare: case kFnGetApplTare: case kFnCalibrate: case kFnReset:
      return "p";
    case kFnPresetTare:
      return "pn";
    case kFnCalibWeight:
      return "n";
    default:
      return nullptr;
  }
}

// Compares the blocks with the signature position by position and returns the first mismatch, or
// nullopt when they fit. For "pn", a lone parameter gives kErrEnd, a third block gives
// kErrWrongType, and a number whose data is not five bytes long gives kErrLength. perform relies
// on this check when it indexes arguments.
std::optional<uint8_t> checkArgs(const char* sig, const std::vector<wire::Block>& args) {
  const size_t want = std::char_traits<char>::length(sig);
  for (size_t i = 0; i < args.size(); ++i) {
    if (i >= want) return kErrWrongType;
    const bool isParam = sig[i] == 'p';
    const auto kind = isParam ? wire::BlockKind::Parameter : wire::BlockKind::Number;
    if (args[i].kind != kind) return kErrWrongType;
    if (args[i].data.size() != (isParam ? 1u : 5u)) return kErrLength;
  }
  if (args.size() < want) return kErrEnd;
  return std::nullopt;
}

}  // namespace

std::optional<Unit> unitFromName(const std::string& name) {
  for (const auto& u : kUnits)
    if (name == u.name) return u.unit;
  return std::nullopt;
}

std::string unitName(Unit u) {
  for (const auto& i : kUnits)
    if (i.unit == u) return i.name;
  return "xxx";
}

std::vector<std::string> unitNames() {
  std::vector<std::string> names;
  for (const auto& i : kUnits) names.push_back(i.name);
  return names;
}

// Returns nullopt for units listed with 0 grams as well as for unlisted ones, so callers never
// divide by zero.
std::optional<double> gramsPer(Unit u) {
  for (const auto& i : kUnits)
    if (i.unit == u && i.grams > 0) return i.grams;
  return std::nullopt;
}

namespace {
// The position of a name is the numeric value of its Reading, because both lookups cast between
// index and enumerator. The order must therefore follow the enum.
const char* const kReadingNames[] = {"normal", "marker", "nan", "inf"};
}  // namespace

std::optional<Reading> readingFromName(const std::string& name) {
  for (std::size_t i = 0; i < std::size(kReadingNames); ++i)
    if (name == kReadingNames[i]) return static_cast<Reading>(i);
  return std::nullopt;
}

const char* readingName(Reading r) { return kReadingNames[static_cast<int>(r)]; }

ScaleModel::ScaleModel(uint32_t seed) : rng_(seed) {}

// ---------------------------------------------------------------- load script

double ScaleModel::endValue() const { return script_.empty() ? base_ : script_.back().to; }

void ScaleModel::trimScript(Clock::time_point now) {
  // Segments that ended longer than the settling time ago can no longer affect anything.
  while (!script_.empty()) {
    // A segment is kept for settle_ after its end because stable still looks at it. With a start
    // at 0 s, a duration of 2 s and 1 s of settling, it is dropped from 3 s on, and its end value
    // becomes the base so the load does not jump.
    const auto& s = script_.front();
    if (s.start + s.duration + settle_ > now) break;
    base_ = s.to;
    script_.pop_front();
  }
}

// Discards whatever is still queued and jumps at once. With no segment left to show the change,
// lastChange_ is what makes stable report unsettled for the settling time.
void ScaleModel::setLoad(double v, Clock::time_point now) {
  script_.clear();
  base_ = v;
  lastChange_ = now;
}

void ScaleModel::appendRamp(double to, Clock::duration d, Clock::time_point now) {
  trimScript(now);
  Clock::time_point start = now;
  // A new segment starts when the last queued one ends, or now if that is already past. A 2 s ramp
  // added at 0 s and another added at 1 s therefore run back to back, the second from 2 s. Its
  // starting value is the end value of the queue, not the present load.
  if (!script_.empty()) start = std::max(start, script_.back().start + script_.back().duration);
  script_.push_back({start, d, endValue(), to});
}

void ScaleModel::appendHold(Clock::duration d, Clock::time_point now) {
  // A hold is a ramp between equal values: it delays later segments but counts neither as movement
  // nor as a change that needs settling.
  appendRamp(endValue(), d, now);
}

void ScaleModel::appendStep(double to, Clock::time_point now) {
  appendRamp(to, Clock::duration::zero(), now);
}

// Walks the queue in time order, carrying the end value of each finished segment across any gap to
// the next. Within a segment it interpolates linearly: from 0 to 100 over 4 s gives 25 after 1 s.
// A step has zero duration, so it counts as finished as soon as it starts and never reaches the
// division.
double ScaleModel::rawLoad(Clock::time_point now) const {
  double v = base_;
  for (const auto& s : script_) {
    if (now < s.start) break;
    const auto end = s.start + s.duration;
    if (now >= end) {
      v = s.to;
      continue;
    }
    const double f = std::chrono::duration<double>(now - s.start).count() /
                     std::chrono::duration<double>(s.duration).count();
    return s.from + (s.to - s.from) * f;
  }
  return v;
}

bool ScaleModel::moving(Clock::time_point now) const {
  for (const auto& s : script_)
    if (s.from != s.to && now >= s.start && now < s.start + s.duration) return true;
  return false;
}

// Stable means no ramp is running, the last jump and each finished value change are at least
// settle_ old, and the noise amplitude fits the band. The tests for now being past a change keep
// later time points from counting as recent.
bool ScaleModel::stable(Clock::time_point now) const {
  if (moving(now)) return false;
  if (now >= lastChange_ && now - lastChange_ < settle_) return false;
  for (const auto& s : script_) {
    const auto end = s.start + s.duration;
    if (s.from != s.to && now >= end && now - end < settle_) return false;
  }
  // Without a configured band, the limit is five steps of the last displayed digit: 0.05 with two
  // decimals.
  const double band = band_ > 0 ? band_ : 5.0 * std::pow(10.0, -decimals_);
  return noise_ <= band;
}

double ScaleModel::round(double v) const {
  const double f = std::pow(10.0, decimals_);
  const double r = std::round(v * f) / f;
  return r == 0.0 ? 0.0 : r;  // no negative zero on the wire
}

// Not const, because each call with noise draws from rng_. An extra call would shift the sequence
// a given seed produces.
double ScaleModel::gross(Clock::time_point now) {
  double v = rawLoad(now) - zero_;
  if (noise_ > 0) v += std::uniform_real_distribution<double>(-noise_, noise_)(rng_);
  return round(v);
}

bool ScaleModel::netMode() const {
  return tare_[0] != 0.0 || tare_[1] != 0.0 || tare_[2] != 0.0;
}

// ---------------------------------------------------------------- units

void ScaleModel::scaleQuantities(double f) {
  // Each field holding a weight in the current unit must be scaled here, or it would change its
  // physical value on a unit switch. The queued segments are included so that a running ramp
  // carries on without a jump.
  base_ *= f;
  for (auto& s : script_) {
    s.from *= f;
    s.to *= f;
  }
  noise_ *= f;
  band_ *= f;
  zero_ *= f;
  for (double& t : tare_) t *= f;
  calConfig_.planned *= f;
  calConfig_.delta *= f;
  if (cal_.userWeight) *cal_.userWeight *= f;
}

void ScaleModel::setUnit(Unit u) {
  const auto from = gramsPer(unit_), to = gramsPer(u);
  // When either unit has no gram value there is no factor, so only the unit changes and the
  // numbers stay as they are.
  if (from && to && u != unit_) {
    const double f = *from / *to;
    scaleQuantities(f);
    // kg -> g and the like keep the same resolution: three fewer decimals for a factor of 1000.
    const double l = std::log10(f);
    // Only factors that are a power of ten shift the decimals; the tolerance absorbs rounding in
    // log10. From kg to g the factor is 1000 and l is 3, so three decimals become none. From kg to
    // lb l is about 0.34 and the decimals stay. The upper limit of 15 matches the four bits
    // valueBytes has for them.
    if (std::fabs(l - std::round(l)) < 1e-9)
      decimals_ = std::clamp(decimals_ - static_cast<int>(std::lround(l)), 0, 15);
  }
  unit_ = u;
}

// ---------------------------------------------------------------- blocks

std::array<uint8_t, 8> ScaleModel::statusBytes() const {
  std::array<uint8_t, 8> s{};
  // Builds the status without changing anything; the countdown of busyPolls_ happens in perform.
  const bool busy = busyForever_ || busyPolls_ > 0;
  if (errors_.temporary) s[1] |= 0x04;
  if (errors_.temporary || errors_.fatal) s[2] |= 0x10;
  if (cal_.active) s[2] |= 0x08;
  if (busy) s[3] |= 0x40;
  if (errors_.error2) s[3] |= 0x04;
  if (errors_.error1) s[3] |= 0x02;
  // The bit appears only after the first settled deviation has been sent. With 2 planned and 3
  // settling readings, indexes 0 to 4 carry the planned value and index 5 the deviation, after
  // which readings is 6, equal to this threshold.
  const int deviationShownAt = calConfig_.plannedReadings + calConfig_.settlingReadings + 1;
  if (cal_.active && cal_.readings >= deviationShownAt) s[5] |= 0x01;
  return s;
}

std::array<uint8_t, 8> ScaleModel::valueBytes(double v, uint8_t code, bool unstable) const {
  std::array<uint8_t, 8> b{};
  const auto enc = wire::encodeValue(v == 0.0 ? 0.0 : v);
  std::copy(enc.begin(), enc.end(), b.begin());
  // The decimals go in the upper half of the byte, so 2 becomes 0x20. The value itself occupies
  // the bytes before it.
  b[5] = static_cast<uint8_t>((decimals_ & 0x0F) << 4);
  b[6] = static_cast<uint8_t>(unit_);
  b[7] = static_cast<uint8_t>((code & 0x0F) | (unstable ? 0x40 : 0x00));
  return b;
}

wire::Bytes ScaleModel::statusBlock() const {
  const auto bytes = statusBytes();
  // The header byte carries the data length in its low part: 8 status bytes give 0x48. Lengths
  // above 8 are padded with zeros, and shorter ones cut the status off.
  wire::Bytes b{static_cast<uint8_t>(0x40 + statusLength_)};
  for (int i = 0; i < statusLength_; ++i) b.push_back(i < 8 ? bytes[static_cast<size_t>(i)] : 0x00);
  return b;
}

wire::Bytes ScaleModel::weightBlock(Clock::time_point now) {
  const double g = gross(now);
  const bool unstable = !stable(now);
  // The gross value is read once and reused, so net and gross never come from different noise
  // samples. The difference is rounded again because subtracting rounded doubles can leave digits
  // beyond the display resolution.
  std::array<uint8_t, 8> b = netMode() ? valueBytes(round(g - tare_[0] - tare_[1] - tare_[2]), kCodeNet, unstable)
                                       : valueBytes(g, kCodeGross, unstable);
  static constexpr uint8_t kNoNumber[][5] = {
      {0xFF, 0xFF, 0x00, 0x00, 0x00}, {0x7F, 0xC0, 0x00, 0x00, 0x00}, {0x7F, 0x80, 0x00, 0x00, 0x00}};
  // Normal is 0 and has no row, hence the minus one. Only the five value bytes are replaced, so
  // decimals, unit, code and the unstable flag still describe the underlying load.
  if (reading_ != Reading::Normal)
    std::copy(std::begin(kNoNumber[static_cast<int>(reading_) - 1]), std::end(kNoNumber[static_cast<int>(reading_) - 1]),
              b.begin());
  return wire::eightByteBlock(b);
}

wire::Bytes ScaleModel::statusAndWeight(Clock::time_point now) {
  wire::Bytes out{wire::kTypeDataAnswer};
  const auto s = statusBlock();
  const auto w = weightBlock(now);
  out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), w.begin(), w.end());
  return out;
}

// ---------------------------------------------------------------- calibration

double ScaleModel::plannedValue() const {
  // A user weight counts only in the external user mode; the other modes use the configured
  // planned value even if one is stored.
  if (cal_.mode == CalibMode::ExternalUser && cal_.userWeight) return *cal_.userWeight;
  return calConfig_.planned;
}

// Also serves as a restart: a start during a run resets its counters. The stored user weight and
// the result of the last run are kept.
void ScaleModel::startCalibration(CalibMode m) {
  cal_.active = true;
  cal_.mode = m;
  cal_.finishing = false;
  cal_.readings = 0;
  cal_.finishPollsLeft = 0;
  ++cal_.runs;
}

void ScaleModel::endCalibration(bool adjusted) {
  cal_.active = false;
  cal_.finishing = false;
  cal_.lastAdjusted = adjusted;
}

wire::Bytes ScaleModel::calibrationReading() {
  // Each reading moves the sequence on by one. The first plannedReadings carry the planned value
  // under its own code, the next settlingReadings repeat it under the deviation code, and from
  // then on the configured delta is sent.
  const int r = cal_.readings++;
  const double planned = round(plannedValue());
  if (r < calConfig_.plannedReadings)
    return wire::eightByteBlock(valueBytes(planned, kCodeCalibPlanned, false));
  const bool settled = r - calConfig_.plannedReadings >= calConfig_.settlingReadings;
  const double v = settled ? round(calConfig_.delta) : planned;
  return wire::eightByteBlock(valueBytes(v, kCodeCalibDelta, false));
}

// ---------------------------------------------------------------- requests

wire::Bytes ScaleModel::answer(const wire::Request& req, Clock::time_point now) {
  trimScript(now);
  auto errorAnswer = [](uint8_t code) {
    wire::Bytes out{wire::kTypeShortAnswer};
    const auto b = wire::errorBlock(code);
    out.insert(out.end(), b.begin(), b.end());
    return out;
  };

  // Split the blocks into calls (a function block and the argument blocks behind it) and check
  // them all before any of them acts, so a malformed request changes nothing.
  std::vector<Call> calls;
  for (const auto& b : req.blocks) {
    if (b.kind == wire::BlockKind::Function) {
      if (b.data.empty() || b.data.size() > 2) return errorAnswer(kErrFunction);
      uint16_t code = b.data[0];
      // Two data bytes are joined high byte first, so 07 0C becomes 0x070C, which is kFnKeysOff.
      if (b.data.size() == 2) code = static_cast<uint16_t>((b.data[0] << 8) | b.data[1]);
      calls.push_back({code, {}});
    } else if (b.kind == wire::BlockKind::Parameter || b.kind == wire::BlockKind::Number) {
      // Arguments belong to the function block before them, so one at the very start has nothing
      // to attach to.
      if (calls.empty()) return errorAnswer(kErrWrongType);
      calls.back().args.push_back(b);
    } else {
      return errorAnswer(kErrDataType);
    }
  }
  if (calls.empty()) return errorAnswer(kErrEnd);
  for (const auto& c : calls) {
    const char* sig = signature(c.function);
    if (!sig) return errorAnswer(kErrFunction);
    if (auto e = checkArgs(sig, c.args)) return errorAnswer(*e);
  }

  // Calls act in order; the first one that fails ends the telegram and the answer is its error.
  // What earlier calls did stays done, as on a scale that works through a telegram call by call.
  wire::Bytes data;
  for (const auto& c : calls) {
    Outcome o = perform(c, now);
    if (o.error) return errorAnswer(*o.error);
    data.insert(data.end(), o.blocks.begin(), o.blocks.end());
  }
  // Calls that only act return no blocks. If none of the calls produced data, the short block
  // serves as the acknowledgement.
  if (data.empty()) {
    wire::Bytes out{wire::kTypeShortAnswer};
    const auto b = wire::shortBlock();
    out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  // The added one is the type byte inserted next. This check runs after the calls have acted, so
  // their effects remain even when the answer is this error.
  if (data.size() + 1 > 254) return errorAnswer(kErrLength);
  data.insert(data.begin(), wire::kTypeDataAnswer);
  return data;
}

ScaleModel::Outcome ScaleModel::perform(const Call& c, Clock::time_point now) {
  Outcome o;
  // The at calls cannot throw for a call that came through answer, since checkArgs has already
  // matched the number and size of the arguments.
  auto param = [&]() { return c.args.at(0).data.at(0); };
  auto number = [&](size_t i) { return wire::decodeValue(c.args.at(i).data.data()); };
  auto value = [&](double v, uint8_t code) {
    o.blocks = wire::eightByteBlock(valueBytes(v, code, false));
  };
  const bool inError = errors_.temporary || errors_.fatal;

  switch (c.function) {
    case kFnStatus: {
      // The block is built before the counters move, so a busyPolls_ of 2 shows busy in exactly
      // two status answers. Likewise, with finishPolls at 2, two answers still show the
      // calibration as active and the third shows it ended.
      o.blocks = statusBlock();
      if (busyPolls_ > 0) --busyPolls_;
      if (cal_.active && cal_.finishing && --cal_.finishPollsLeft <= 0) endCalibration(true);
      break;
    }
    case kFnMeasured:
      o.blocks = cal_.active ? calibrationReading() : weightBlock(now);
      break;
    case kFnZero:
      if (inError) { o.error = kErrNotReady; break; }
      if (cal_.active) { o.error = kErrNotAllowed; break; }
      // Takes the load without noise, so later gross values scatter around zero. The tares are
      // left alone.
      zero_ = rawLoad(now);
      // Taking the maximum keeps a longer busy period that is already pending from being cut
      // short.
      busyPolls_ = std::max(busyPolls_, busyAfter_);
      break;
    case kFnTare: {
      const uint8_t m = param();
      if (m > 2) { o.error = kErrRange; break; }
      if (inError) { o.error = kErrNotReady; break; }
      if (cal_.active) { o.error = kErrNotAllowed; break; }
      double others = 0;
      for (int i = 0; i < 3; ++i)
        if (i != m) others += tare_[i];
      // The chosen tare takes up what the other two leave, bringing the net value to zero. With a
      // gross of 100 and 20 in application tare 1, taring memory 0 stores 80.
      tare_[m] = round(rawLoad(now) - zero_ - others);
      preset_[m] = false;
      busyPolls_ = std::max(busyPolls_, busyAfter_);
      break;
    }
    case kFnPresetTare: {
      const uint8_t m = param();
      const auto v = number(1);
      if (m > 2 || !v || *v < 0 || *v > 1e9) { o.error = kErrRange; break; }
      if (inError) { o.error = kErrNotReady; break; }
      if (cal_.active) { o.error = kErrNotAllowed; break; }
      tare_[m] = round(*v);
      // Presetting zero, or a value that rounds to zero, amounts to clearing the tare, so it is
      // not marked as preset.
      preset_[m] = tare_[m] != 0.0;
      busyPolls_ = std::max(busyPolls_, busyAfter_);
      break;
    }
    case kFnClearTare: {
      const uint8_t m = param();
      // Unlike setting a tare, clearing one is also accepted in an error state and during
      // calibration.
      if (m > 2) { o.error = kErrRange; break; }
      tare_[m] = 0.0;
      preset_[m] = false;
      busyPolls_ = std::max(busyPolls_, busyAfter_);
      break;
    }
    case kFnGetTare:
      value(tare_[0], kCodeTare);
      break;
    case kFnGetApplTare: {
      const uint8_t m = param();
      if (m == 0) value(tare_[0], kCodeTare);
      else if (m == 1) value(tare_[1], preset_[1] ? kCodeAppl1Preset : kCodeAppl1Tare);
      else if (m == 2) value(tare_[2], preset_[2] ? kCodeAppl2Preset : kCodeAppl2Tare);
      else o.error = kErrRange;
      break;
    }
    case kFnCalibrate: {
      const uint8_t p = param();
      // Finishing is handled before the error check, so a running calibration can be completed
      // while an error is set. With finishPolls at 0 it ends right here; otherwise the status
      // calls count it down.
      if (p == kCalFinish) {
        if (!cal_.active) { o.error = kErrNotActive; break; }
        cal_.finishing = true;
        cal_.finishPollsLeft = calConfig_.finishPolls;
        if (cal_.finishPollsLeft <= 0) endCalibration(true);
        break;
      }
      if (p != kCalInternal && p != kCalExternal && p != kCalExternalUser) {
        o.error = kErrRange;
        break;
      }
      if (inError) { o.error = kErrNotReady; break; }
      if (p == kCalExternalUser && !cal_.userWeight) { o.error = kErrNotAllowed; break; }
      startCalibration(p == kCalInternal   ? CalibMode::Internal
                       : p == kCalExternal ? CalibMode::External
                                           : CalibMode::ExternalUser);
      break;
    }
    case kFnCalibStop:
      // Stopping with no run active is accepted and leaves the last result untouched.
      if (cal_.active) endCalibration(false);
      break;
    case kFnCalibWeight: {
      const auto v = number(0);
      if (!v || *v <= 0 || *v > 1e9) { o.error = kErrRange; break; }
      // Stored in the current unit without rounding; rounding happens when calibrationReading
      // sends it.
      cal_.userWeight = *v;
      break;
    }
    case kFnErrorReset:
      // A temporary error marked as staying survives both this call and the reset below. Fatal
      // errors are not cleared by either.
      if (!errors_.temporaryStays) errors_.temporary = false;
      break;
    case kFnReset:
      if (param() != 0x01) { o.error = kErrRange; break; }
      // Reset clears the tares, a running calibration and the key lock, but keeps the load, the
      // zero offset, the unit and the stored user weight.
      for (int i = 0; i < 3; ++i) {
        tare_[i] = 0.0;
        preset_[i] = false;
      }
      if (!errors_.temporaryStays) errors_.temporary = false;
      if (cal_.active) endCalibration(false);
      keysLocked_ = false;
      busyPolls_ = std::max(busyPolls_, busyAfter_);
      break;
    case kFnKeysOff:
      keysLocked_ = true;
      break;
    case kFnKeysOn:
      keysLocked_ = false;
      break;
    case kFnSerial:
      o.blocks = wire::bcdBlock(serial_);
      break;
    default:
      o.error = kErrFunction;
      break;
  }
  return o;
}

// Reports the noise-free load rather than calling gross, so printing the state neither draws
// random numbers nor advances any counter.
std::string ScaleModel::describe(Clock::time_point now) const {
  std::ostringstream s;
  s << std::fixed << std::setprecision(decimals_);
  const std::string u = unitName(unit_);
  s << "load " << rawLoad(now) << ' ' << u << (moving(now) ? " (moving)" : "")
    << ", zero offset " << zero_ << ' ' << u << ", noise " << noise_ << ' ' << u << '\n';
  s << "display " << decimals_ << " decimals, " << (stable(now) ? "stable" : "unstable") << '\n';
  s << "tare " << tare_[0] << ", application 1 " << tare_[1] << (preset_[1] ? " (preset)" : "")
    << ", application 2 " << tare_[2] << (preset_[2] ? " (preset)" : "") << '\n';
  s << "errors:" << (errors_.temporary ? (errors_.temporaryStays ? " temporary (stays)" : " temporary") : "")
    << (errors_.fatal ? " fatal" : "")
    << (errors_.error1 ? " 1" : "") << (errors_.error2 ? " 2" : "")
    << (errors_.any() ? "" : " none") << "; busy "
    << (busyForever_ ? std::string("forever") : std::to_string(busyPolls_) + " polls")
    << "; keys " << (keysLocked_ ? "off" : "on") << "; serial " << serial_ << '\n';
  if (reading_ != Reading::Normal || statusLength_ != 8)
    s << "readings " << readingName(reading_) << ", status blocks of " << statusLength_ << " bytes\n";
  s << "calibration " << (cal_.active ? (cal_.finishing ? "finishing" : "running") : "idle");
  if (cal_.userWeight) s << ", user weight " << *cal_.userWeight << ' ' << u;
  if (cal_.lastAdjusted) s << ", last run " << (*cal_.lastAdjusted ? "adjusted" : "stopped");
  s << "; planned " << calConfig_.planned << ", delta " << calConfig_.delta;
  return s.str();
}

}  // namespace xbpisim
