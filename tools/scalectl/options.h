// The command line of scalectl: global options, one command and its options.
#ifndef SCALECTL_OPTIONS_H
#define SCALECTL_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

#include "output.h"
#include "vtvalue.h"

namespace scalectl {

struct GlobalOptions {
    std::string device;      // empty: the built-in simulated scale
    std::string trace;
    std::string scale;       // the scale number as text, empty: none
    std::vector<int> scales; // every --scale given, in order (monitor takes several)
    bool rs485 = false;
    std::string module;      // empty: found beside the program, then the installed one
    std::string config;
    std::string log;
    std::string logLevels;
    bool json = false;
    std::optional<double> timeoutSeconds;
    double sleepScale = 1.0;
    std::vector<std::string> simCommands;
};

enum class Command {
    Weigh, Monitor, Zero, Tare, ClearTare, TareValues, Serial, Reset, ErrorReset, Keys, Calibrate,
    Decode, Ports, Demo, Scan, Register, RecordsShow, RecordsVerify, RecordsEvents
};

struct CommandOptions {
    Command command = Command::Weigh;
    bool stable = false;                  // weigh
    long count = 0;                       // monitor: 0 (not given) = until Ctrl-C
    MonitorFormat monitorFormat = MonitorFormat::Text;  // monitor --format
    bool timestamps = false;              // monitor --timestamps
    long intervalMs = 200;                // monitor
    std::optional<double> exitOnLossSeconds;  // monitor --exit-on-loss: end 1 after so long without a weight
    std::optional<VTValueAndUnit> value;  // tare preset, calibration weight
    bool keysOn = true;                   // keys
    int calMode = 0;                      // calibrate
    bool adjust = false;                  // calibrate
    std::vector<std::string> hex;         // decode
    std::string file;                     // decode
    int scanFrom = 1, scanTo = 47;        // scan --range
    std::string store;                    // register, calibrate, keys: --store; records: the file
    std::string key;                      // register, calibrate, keys: --key (signing)
    std::string publicKey;                // records verify --public-key
    std::optional<long long> recordNumber;  // records show N
    std::optional<long long> from, to;    // records show --from --to
};

struct CommandLine {
    GlobalOptions global;
    CommandOptions command;
};

// What --version prints; main sets it, so that it can name the module that would be loaded.
void setVersionText(std::string (*text)());

// Parses argv. Returns nothing when the program should end at once with `exitCode`: after
// --help (0) or after a usage error, which it has printed (2).
std::optional<CommandLine> parseCommandLine(int argc, char** argv, int& exitCode);

// "2.5 kg", "2.5kg" or "0 g" as one or two words; the decimals are those written. Throws a usage
// Failure naming `what` for anything else: no number, no unit, a unit the driver does not know,
// a negative or non-finite number.
VTValueAndUnit parseValueAndUnit(const std::vector<std::string>& words, const std::string& what);

// "1-47" or "5"; throws a usage Failure for anything else.
void parseScanRange(const std::string& text, int& from, int& to);

// How long a command waits for its result when --timeout is not given.
double defaultTimeoutSeconds(Command command);

}  // namespace scalectl

#endif
