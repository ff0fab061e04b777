// Results as text for people or as JSON, one object per line.
//
// Numbers in JSON are written so that they read back to the same double.
#ifndef SCALECTL_OUTPUT_H
#define SCALECTL_OUTPUT_H

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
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
    VTValueAndUnit planned;
    VTValueAndUnit delta;
    std::string result;  // the failure text, empty after a success
    std::vector<std::string> prompts;
};

struct MonitorSample {
    VTValueAndUnit value;
    bool stable = false;
    std::uint64_t sequence = 0;
    VTValueAndUnit tare{0};
    KXAbstractScale::diTaraT tareKind = KXAbstractScale::ENoTara;
    bool hasError = false;
    int error = 0;
};

const char* tareKindName(KXAbstractScale::diTaraT kind);  // "none", "tare", "preset"

class Output {
public:
    // `liveLine`: the monitor may refresh one line in place (the output is a terminal).
    Output(std::ostream& out, bool json, bool liveLine);

    bool json() const { return json_; }
    // Demo: the step that the following results belong to (a "step" field in JSON, a heading in text).
    void step(const std::string& name, const std::string& what);

    void weight(const VTValueAndUnit& value, bool stable);
    void tare(const VTValueAndUnit& value, KXAbstractScale::diTaraT kind);
    void serial(const std::string& serial);
    void done(const std::string& command);
    void prompt(const std::string& text);
    void calibration(const CalibrationOutcome& outcome);
    void monitor(const MonitorSample& sample);
    // Ends the monitor's live line, if one is showing.
    void endMonitor();
    void item(const decode::Item& item);
    void port(const PortInfo& port);
    // A line for people only; nothing in JSON.
    void note(const std::string& text);

private:
    void emit(nlohmann::json object);

    std::ostream& out_;
    bool json_;
    bool liveLine_;
    bool lineOpen_ = false;
    std::string step_;
};

}  // namespace scalectl

#endif
