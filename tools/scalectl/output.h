// Results as text for people or as JSON, one object per line.
//
// Numbers in JSON are written so that they read back to the same double.
#ifndef SCALECTL_OUTPUT_H
#define SCALECTL_OUTPUT_H

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "decode.h"
#include "kxabstract.h"
#include "ports.h"
#include "vtvalue.h"

namespace scalectl {

struct CalibrationOutcome {
    bool finished = false;
    std::optional<VTValueAndUnit> weight;  // the external weight as given, for mode 1
    VTValueAndUnit planned;
    VTValueAndUnit delta;
    std::string result;  // the failure text, empty after a success
    std::vector<std::string> prompts;
};

// One weight as the status holds it, with what goes with it: the tare in force and the error state.
struct Reading {
    VTValueAndUnit value;
    bool stable = false;
    std::uint64_t sequence = 0;
    std::chrono::system_clock::time_point time{};  // when the driver posted the weight
    VTValueAndUnit tare{0};
    KXAbstractScale::diTaraT tareKind = KXAbstractScale::ENoTara;
    bool hasError = false;
    int error = 0;
    int scale = 0;  // the scale number on a line of several, 0: not shown
    bool net() const { return tareKind != KXAbstractScale::ENoTara; }
};

// Why a monitored scale gave no weight at a sample.
struct NoWeight {
    std::string kind;    // "device-gone", "scale-error", "calibrating", "no-answer", "no-valid-weight", "stale"
    std::string text;    // e.g. "the scale reports a fatal error (3)"
    std::string detail;  // device gone: what the host saw, e.g. "hang-up"
    bool hasError = false;
    int error = 0;
    std::chrono::system_clock::time_point time{};  // when the monitor saw it
    int scale = 0;       // as in Reading
};

enum class MonitorFormat { Text, Json, Csv };

// "2026-12-22T13:04:05.123Z"
std::string isoTime(std::chrono::system_clock::time_point t);
// "2.5 s", as the messages about waits give a time-out
std::string secondsText(double s);

class Output {
public:
    // `liveLine`: the monitor may refresh one line in place (the output is a terminal).
    // Every write is checked: one that fails (a full disk, a closed pipe) throws a Failure.
    Output(std::ostream& out, bool json, bool liveLine);
    // How the monitor writes its samples; `timestamps` puts the time in front of a text line.
    void monitorFormat(MonitorFormat format, bool timestamps);

    bool json() const { return json_; }
    // Demo: the step that the following results belong to (a "step" field in JSON, a heading in text).
    void step(const std::string& name, const std::string& what);

    void weight(const Reading& reading);
    // `asGiven`: the preset tare as the user typed it, shown beside the scale's when units differ.
    void tare(const VTValueAndUnit& value, KXAbstractScale::diTaraT kind, const VTValueAndUnit* asGiven = nullptr);
    void serial(const std::string& serial);
    void done(const std::string& command);
    void prompt(const std::string& text);
    void calibration(const CalibrationOutcome& outcome);
    void monitor(const Reading& sample);
    // A monitor sample without a weight: "no weight: REASON", in the line's place.
    void noWeight(const NoWeight& lost);
    // scan: a scale number that answered, with its serial number ("" when it gave none).
    void scanned(int scale, const std::string& serial);
    // Ends the monitor's live line, if one is showing.
    void endMonitor();
    void item(const decode::Item& item);
    void port(const PortInfo& port);
    // A result given as JSON: the object with --json, `text` otherwise (records, events, verify).
    void entry(const nlohmann::json& object, const std::string& text);
    // A line for people only; nothing in JSON.
    void note(const std::string& text);
    // Writes what is buffered; throws a Failure when it cannot be written.
    void flush();

private:
    void emit(nlohmann::json object);
    // Ends a text line: flushed and checked.
    void endLine();
    void csvHeader(bool withScale);
    // A text line of the monitor: in place on a terminal with one scale, else a line of its own.
    void monitorLine(const std::string& line, bool ownLine);

    std::ostream& out_;
    bool json_;
    bool liveLine_;
    bool lineOpen_ = false;
    MonitorFormat monitorFormat_ = MonitorFormat::Text;
    bool timestamps_ = false;
    bool csvHeaderDone_ = false;
    std::string step_;
};

}  // namespace scalectl

#endif
