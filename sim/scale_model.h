// The scale itself, without any line: state, and the answer to each parsed request.
//
// Time is always passed in, never read from a clock here, so the load script, stability and
// noise can be tested with made-up time stamps. Not thread-safe; the Simulator holds the lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "wire.h"

namespace xbpisim {

using Clock = std::chrono::steady_clock;

// Unit codes as the value block carries them (byte 6, bits 0-4).
enum class Unit : uint8_t {
  g = 2, kg = 3, ct = 4, lb = 5, oz = 6, ozt = 7, tlh = 8, tls = 9, tlt = 10, gr = 11, dwt = 12,
  mg = 13, perLb = 14, tlc = 15, mom = 16, Kt = 17, tol = 18, bat = 19, MS = 20, t = 21,
};
std::optional<Unit> unitFromName(const std::string& name);
std::string unitName(Unit u);
// Every unit the scale knows, by name, in the order of their codes.
std::vector<std::string> unitNames();
// Grams per unit; nullopt for the units that are no plain mass ("/lb", "Kt"), which can only be
// relabelled, not converted.
std::optional<double> gramsPer(Unit u);

// Value codes (value block byte 7, bits 0-3).
enum ValueCode : uint8_t {
  kCodeUndefined = 0, kCodeCalibPlanned = 1, kCodeCalibDelta = 2, kCodeGross = 4, kCodeNet = 5,
  kCodeTare = 8, kCodeAppl1Tare = 9, kCodeAppl1Preset = 10, kCodeAppl2Tare = 11,
  kCodeAppl2Preset = 12,
};

// Error codes of a short error answer.
enum ErrorCode : uint8_t {
  kErrNotReady = 1, kErrNotActive = 2, kErrRange = 3, kErrFunction = 4, kErrDataType = 5,
  kErrNotAllowed = 6, kErrWrongType = 7, kErrEnd = 8, kErrIntern = 9, kErrLength = 10,
};

struct ErrorFlags {
  bool temporary = false;  // cleared by an error reset (09 41), unless it stays
  bool fatal = false;      // stays until changed from outside (command `error none`)
  bool error1 = false;
  bool error2 = false;
  bool temporaryStays = false;  // with temporary: error resets and resets acknowledge, it stays
  bool any() const { return temporary || fatal || error1 || error2; }
};

// What the weight readings carry: the weight, or a number that is none (a scale whose load cell
// or converter has failed).
enum class Reading {
  Normal,
  NotANumberMarker,  // FF FF 00 00 00
  NaN,               // 7F C0 00 00 00: a quiet NaN single
  Infinity,          // 7F 80 00 00 00
};
std::optional<Reading> readingFromName(const std::string& name);
const char* readingName(Reading r);

enum class CalibMode { Internal, External, ExternalUser };

struct CalibrationConfig {
  // Planned (nominal) value shown in internal and external calibration, in the current unit.
  // External-user calibration plans the weight sent with 09 49 instead.
  double planned = 5.0;
  // Deviation value of the deviation readings, in the current unit.
  double delta = 0.002;
  // Measured-value readings with the planned code before the deviation readings begin.
  int plannedReadings = 2;
  // Deviation readings that still show the planned value (measurement not settled) before the
  // deviation value appears.
  int settlingReadings = 0;
  // Status polls after a finish (09 28 21 72) that still show the calibration bit.
  int finishPolls = 3;
};

struct CalibrationState {
  bool active = false;
  CalibMode mode = CalibMode::Internal;
  bool finishing = false;       // finish acknowledged, calibration bit still on
  int readings = 0;             // measured-value readings served in this run
  int finishPollsLeft = 0;
  std::optional<double> userWeight;  // from 09 49, current unit
  // Outcome of the last run that ended: true adjusted (finish), false stopped.
  std::optional<bool> lastAdjusted;
  int runs = 0;
};

// One segment of the load script: from `from` to `to` between `start` and `start + duration`.
struct LoadSegment {
  Clock::time_point start;
  Clock::duration duration;
  double from;
  double to;
};

class ScaleModel {
 public:
  explicit ScaleModel(uint32_t seed = 1);

  // The content (type byte and blocks) of the answer to a request addressed to this scale.
  wire::Bytes answer(const wire::Request& req, Clock::time_point now);
  // A status+weight telegram as an unsolicited message; counts no busy poll.
  wire::Bytes statusAndWeight(Clock::time_point now);

  // --- load script (values in the current unit) ---
  void setLoad(double v, Clock::time_point now);              // constant from now on
  void appendRamp(double to, Clock::duration d, Clock::time_point now);
  void appendHold(Clock::duration d, Clock::time_point now);
  void appendStep(double to, Clock::time_point now);
  double rawLoad(Clock::time_point now) const;                // gross load before zero, no noise
  bool moving(Clock::time_point now) const;
  void setNoise(double amplitude) { noise_ = amplitude; }
  double noise() const { return noise_; }
  void setStableBand(double band) { band_ = band; }
  double stableBand() const { return band_; }
  void setSettle(Clock::duration d) { settle_ = d; }
  Clock::duration settle() const { return settle_; }

  // --- display ---
  // Converts every stored quantity when both units are masses; relabels otherwise.
  void setUnit(Unit u);
  Unit unit() const { return unit_; }
  void setDecimals(int d) { decimals_ = d; }
  int decimals() const { return decimals_; }
  double round(double v) const;

  // --- state that requests change ---
  double zeroOffset() const { return zero_; }
  double tare(int memory) const { return tare_[memory]; }
  bool tarePreset(int memory) const { return preset_[memory]; }
  bool keysLocked() const { return keysLocked_; }
  bool stable(Clock::time_point now) const;
  // Displayed gross (after zero, rounded, with a fresh noise sample) and whether it is stable.
  double gross(Clock::time_point now);

  // --- conditions set from outside ---
  ErrorFlags& errors() { return errors_; }
  const ErrorFlags& errors() const { return errors_; }
  void setBusyPolls(int n) { busyPolls_ = n; }
  int busyPolls() const { return busyPolls_; }
  void setBusyForever(bool on) { busyForever_ = on; }
  bool busyForever() const { return busyForever_; }
  void setBusyAfterCommand(int n) { busyAfter_ = n; }
  int busyAfterCommand() const { return busyAfter_; }
  void setReading(Reading r) { reading_ = r; }
  Reading reading() const { return reading_; }
  // Data bytes of every status block, 0..63 (default 8): other lengths are a damaged scale.
  void setStatusLength(int n) { statusLength_ = n; }
  int statusLength() const { return statusLength_; }
  void setSerial(const std::string& digits) { serial_ = digits; }
  const std::string& serial() const { return serial_; }
  CalibrationConfig& calibrationConfig() { return calConfig_; }
  const CalibrationConfig& calibrationConfig() const { return calConfig_; }
  const CalibrationState& calibration() const { return cal_; }

  std::string describe(Clock::time_point now) const;

 private:
  struct Call {
    uint16_t function;
    std::vector<wire::Block> args;
  };
  struct Outcome {
    std::optional<uint8_t> error;
    wire::Bytes blocks;  // data blocks this call contributes to the answer
  };

  Outcome perform(const Call& c, Clock::time_point now);
  std::array<uint8_t, 8> statusBytes() const;
  wire::Bytes statusBlock() const;
  std::array<uint8_t, 8> valueBytes(double v, uint8_t code, bool unstable) const;
  wire::Bytes weightBlock(Clock::time_point now);
  wire::Bytes calibrationReading();
  double plannedValue() const;
  void startCalibration(CalibMode m);
  void endCalibration(bool adjusted);
  double endValue() const;
  void trimScript(Clock::time_point now);
  void scaleQuantities(double factor);
  bool netMode() const;

  // load script; `base_` is the value before the first segment
  double base_ = 0.0;
  std::deque<LoadSegment> script_;
  Clock::time_point lastChange_{};
  double noise_ = 0.0;
  double band_ = 0.0;  // 0: one display digit
  Clock::duration settle_{0};
  std::mt19937 rng_;

  Unit unit_ = Unit::kg;
  int decimals_ = 3;
  double zero_ = 0.0;
  double tare_[3] = {0.0, 0.0, 0.0};
  bool preset_[3] = {false, false, false};
  bool keysLocked_ = false;

  ErrorFlags errors_;
  int busyPolls_ = 0;
  bool busyForever_ = false;
  int busyAfter_ = 2;
  Reading reading_ = Reading::Normal;
  int statusLength_ = 8;
  std::string serial_ = "123456";
  CalibrationConfig calConfig_;
  CalibrationState cal_;
};

}  // namespace xbpisim
