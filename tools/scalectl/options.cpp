/*
 * Turns argv into a CommandLine, or into an exit code when the program should end at once.
 * parseCommandLine builds the CLI11 app, whose options write straight into the fields of the
 * result or into a few locals, and refuses negative weights before CLI11 sees them. After the
 * parse it maps the parsed subcommand to a Command, then converts the locals and checks the rules
 * that span several options. The helpers throw usage Failures, which parseCommandLine catches,
 * prints to stderr and turns into kExitUsage. setVersionText has to be called before
 * parseCommandLine, which reads the pointer while it builds the app.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "cli_docs.h"
#include "failure.h"
#include "help_footer.h"
#include "kxmassunit.h"
#include "kxserial.h"
#include "kxserialbackend.h"
#include "man_page.h"
#include "xbpitele.h"

#ifndef XBPI_VERSION
// Must expand to a quoted string: --version joins it to "scalectl " as adjacent literals, so a
// bare number would not compile.
#define XBPI_VERSION "0"
#endif

namespace scalectl {

namespace {

// The exit codes are plain text here, so a change to them has to be repeated by hand.
const char* kDescription =
    "scalectl - operate an XBPI scale from the command line.\n"
    "\n"
    "Loads the driver module, opens the scale on --device (or, without it, on a simulated\n"
    "scale built into this program), runs one command and waits for its result.\n"
    "Exit codes: 0 done, 1 the scale or the line failed, 2 the command line is wrong,\n"
    "130 interrupted by Ctrl-C before a result.";

// NaN passes every range check (each comparison with it is false), so it is refused first.
const CLI::Validator kFinite(
    [](std::string& text) -> std::string {
        // Refuses "nan", "inf" and "1e999", which overflows to infinity. Text that is no number at
        // all gives 0 and passes here; the CLI::Range check that goes with each use of kFinite
        // rejects it, because it does not convert.
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        return std::isfinite(v) ? "" : "'" + text + "' is not a finite number";
    },
    "FINITE");

// Null until setVersionText is called; parseCommandLine then falls back to XBPI_VERSION.
std::string (*versionText)() = nullptr;

// True when strtod can use at least the start of the word: "-0.5kg" and "-inf" count, "--json"
// does not. This is how refuseNegativeValues tells a negative weight from an option.
bool looksNumeric(const std::string& word) {
    const char* b = word.c_str();
    char* e = nullptr;
    std::strtod(b, &e);
    return e != b;
}

// A preset tare or a calibration weight written with a minus sign would be taken for an option;
// it is refused here with the reason instead.
void refuseNegativeValues(int argc, char** argv) {
    // Stops one short of the end, since argv[i + 1] is read below; a "tare" that comes last has no
    // preset to look at.
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string word = argv[i];
        if (word != "tare" && word != "--weight") continue;
        const std::string value = argv[i + 1];
        // Only a minus sign followed by something numeric is refused, so "tare --json" goes on to
        // the normal parse.
        if (value.size() < 2 || value[0] != '-' || !looksNumeric(value)) continue;
        const std::string what = word == "tare" ? "tare" : "--weight";
        char* e = nullptr;
        const double v = std::strtod(value.c_str(), &e);
        // Tested before the sign is blamed: "-inf" and "-1e999" also begin with a minus, but their
        // real trouble is that they are not finite.
        if (!std::isfinite(v))
            throw usageError(what + ": " + value + " is not a finite number; give a value and a unit, e.g. 0.5 kg");
        throw usageError(what + ": " + value + " is negative; " +
                         (what == "tare" ? "a preset tare is a weight of 0 or more ('tare 0 g' clears)"
                                         : "a calibration weight is more than 0"));
    }
}

// The first word that is neither an option nor an option's value: a command that does not exist.
std::string strayWord(const CLI::App& app, int argc, char** argv) {
    // Walks the words the way the parser would, as far as needed to skip option values. In
    // "--device /dev/ttyUSB0 wiegh" the option takes one value, so the path is stepped over and
    // "wiegh" is returned; in "--json wiegh" the flag takes none and "wiegh" is looked at next.
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.rfind("-", 0) != 0) return word;
        // "--device=PATH" carries its value in the same word, so the next word must not be
        // skipped.
        if (word.find('=') != std::string::npos) continue;
        const CLI::Option* o = app.get_option_no_throw(word);
        if (o && o->get_items_expected_min() > 0) ++i;  // its value follows
    }
    // Empty means that no such word was found, and the caller then leaves the message to CLI11.
    return "";
}

}  // namespace

// Splits the words into number and unit, checks the number first and the unit after it, and counts
// the decimals as typed. "0.50 kg" gives 0.5, "kg" and 2 decimals.
VTValueAndUnit parseValueAndUnit(const std::vector<std::string>& words, const std::string& what) {
    std::string number, unit;
    if (words.size() == 2) {
        number = words[0];
        unit = words[1];
    } else if (words.size() == 1) {
        // "2.5kg": the number ends where strtod stops.
        const char* b = words[0].c_str();
        char* e = nullptr;
        std::strtod(b, &e);
        // For "2.5kg" e points at the "k", so number is "2.5" and unit "kg". "2.5" alone leaves
        // the unit empty and "kg" alone leaves the number empty; both are refused below, each with
        // its own message.
        number.assign(b, static_cast<const char*>(e));
        unit = e;
    } else {
        throw usageError(what + ": give a value and a unit, e.g. 2.5 kg");
    }
    const char* b = number.c_str();
    char* e = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a leftover ERANGE
    // would make a good number look bad.
    errno = 0;
    const double v = number.empty() ? 0.0 : std::strtod(b, &e);
    // The empty test must come first: strtod was not called then and e is still null. The test of
    // *e refuses trailing characters, such as "2.5x" given as the first of two words.
    if (number.empty() || *e != '\0' || errno == ERANGE || !std::isfinite(v))
        throw usageError(what + ": '" + number + "' is not a number");
    if (v < 0) throw usageError(what + ": " + number + " is negative");
    if (unit.empty()) throw usageError(what + ": " + number + " needs a unit, e.g. " + number + " kg");
    if (!kxIsMassUnit(unit))
        throw usageError(what + ": '" + unit + "' is not a mass unit the driver converts (units: " + kxMassUnitList(" ") + ")");
    // Counted from the text, because the double no longer knows its trailing zeros: "2.50" gives
    // 2, "2.5" gives 1 and "5" gives 0. Counting stops at the first character that is no digit, so
    // "1.5e3" gives 1.
    int decimals = 0;
    const std::size_t dot = number.find('.');
    if (dot != std::string::npos)
        while (dot + 1 + decimals < number.size() && std::isdigit(static_cast<unsigned char>(number[dot + 1 + decimals])))
            ++decimals;
    return VTValueAndUnit(v, unit, decimals);
}

// Splits at the first dash. "1-10" gives 1 and 10, "5" gives 5 and 5. "-5" fails on its empty
// first part, and "1-4-7" fails because "4-7" is not all digits. The outputs are assigned before
// the bounds are checked, so a caller must not use them after a Failure.
void parseScanRange(const std::string& text, int& from, int& to) {
    const std::size_t dash = text.find('-');
    const auto whole = [&](const std::string& part) {
        // At most three digits reach std::stoi, so it cannot overflow; 999 gets through here and
        // is refused by the bounds check.
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](unsigned char ch) { return std::isdigit(ch); }))
            throw usageError("scan --range: '" + text + "' is not a range of scale numbers such as 1-47");
        return std::stoi(part);
    };
    from = whole(text.substr(0, dash));
    to = dash == std::string::npos ? from : whole(text.substr(dash + 1));
    if (from < 1 || to > XBPITelegram::kMaxAddress || from > to)
        throw usageError("scan --range: '" + text + "' must go upwards within the scale numbers 1-47");
}

void setVersionText(std::string (*text)()) { versionText = text; }

double defaultTimeoutSeconds(Command command) {
    // A calibration runs for up to a minute per step inside the scale, and an external one
    // waits for the operator to load the weight; everything else answers within seconds.
    // A registration waits as long as the gateway's does for its stable weight.
    return command == Command::Calibrate ? 300.0 : command == Command::Register ? 15.0 : 10.0;
}

// The options hold references to fields of cl and to locals of this function, so those have to
// stay in place until app.parse has run. exitCode is written only when nothing is returned.
std::optional<CommandLine> parseCommandLine(int argc, char** argv, int& exitCode) {
    CommandLine cl;
    GlobalOptions& g = cl.global;
    CommandOptions& c = cl.command;

    CLI::App app{kDescription, "scalectl"};
    // Exactly one command per run; the mapping from subcommand to Command further down relies on
    // it.
    app.require_subcommand(1, 1);
    // Global options may stand after the command too: "scalectl weigh --json".
    app.fallthrough();
    // CLI11 subcommands take over fallthrough, footer and formatter from their parent at the
    // moment they are added, so these settings have to stay ahead of the first add_subcommand.
    app.footer(helpFooter());
    if (versionText)
        app.set_version_flag("--version", versionText);
    else
        app.set_version_flag("--version", "scalectl " XBPI_VERSION);
    app.formatter(std::make_shared<clidocs::Formatter>());
    clidocs::addDocOptions(app, manPage);

    // The option is kept so that an empty --device can be told from one that was not given.
    auto* deviceOpt = clidocs::deviceValue(
        app.add_option("--device", g.device,
                       "serial device of the scale, or tcp://HOST:PORT, rfc2217://HOST:PORT; without it a simulated "
                       "scale is used")
            ->type_name("PATH"));
    // No ExistingFile check here or on --log: both files are written, so they need not exist yet.
    clidocs::fileValue(
        app.add_option("--trace", g.trace, "write the host's wire trace of every byte on the line to FILE")
            ->type_name("FILE"));
    app.add_option("--scale", g.scales,
                   "scale number (its address on a shared line), 1-47; default none. monitor takes several "
                   "(--scale 1 --scale 2 or --scale 1,2) on one --device")
        ->type_name("N")
        ->delimiter(',')
        ->check(CLI::Range(1, static_cast<int>(XBPITelegram::kMaxAddress)));
    app.add_flag("--rs485", g.rs485, "half-duplex RS485: check the echo of every request");
    app.add_option("--module", g.module, "driver module to load (default: the libxbpi beside scalectl, then the installed one)")
        ->type_name("PATH")
        ->check(CLI::ExistingFile);
    app.add_option("--config", g.config, "host configuration file (INI)")->type_name("FILE")->check(CLI::ExistingFile);
    clidocs::fileValue(
        app.add_option("--log", g.log, "append the host log to FILE (default levels then: 0)")->type_name("FILE"));
    clidocs::exampleValues(
        app.add_option("--log-levels", g.logLevels,
                       "active log levels, e.g. 0,2220,2230 or all; to stderr without --log (without either, only the "
                       "configuration's level-0 lines are shown, on stderr)")
            ->type_name("LIST"),
        {"0", "0,2220", "0,2220,2230", "all"});
    app.add_flag("--json", g.json, "one JSON object per result line");
    // 0 stands for not given, which works because the range below starts at 0.001.
    double timeout = 0;
    app.add_option("--timeout", timeout, "seconds to wait for a result, up to a day (default 10, calibrate 300)")
        ->type_name("SECONDS")
        ->check(kFinite)
        ->check(CLI::Range(0.001, 86400.0));
    app.add_option("--sim", g.simCommands,
                   "a command for the simulated scale before the run, e.g. --sim 'load 1.25 kg' (repeatable; see xbpisim --help)")
        ->type_name("COMMAND")
        ->group("Simulated scale");
    app.add_option("--sleep-scale", g.sleepScale,
                   "shorten the driver's pauses by this factor (0.001-1); for tests against a simulated scale, never for a real one")
        ->type_name("F")
        ->check(kFinite)
        ->check(CLI::Range(0.001, 1.0))
        ->group("Simulated scale");

    auto* weigh = app.add_subcommand("weigh", "one fresh weight: value, unit, decimals, stable");
    weigh->add_flag("--stable", c.stable, "wait for the first fresh stable weight");

    auto* monitor = app.add_subcommand("monitor", "live weight, stability, tare and error state until Ctrl-C");
    // The range starts at 1, which leaves the default 0 free to mean no limit.
    monitor->add_option("--count", c.count, "stop after N samples, 1 or more (default: until Ctrl-C)")
        ->type_name("N")
        ->check(CLI::Range(1L, 1000000000L));
    // Kept as text for the IsMember check and turned into a MonitorFormat after the parse.
    std::string format = "text";
    monitor->add_option("--format", format, "text (default), json (as --json) or csv (with a header line)")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"text", "json", "csv"}));
    monitor->add_flag("--timestamps", c.timestamps, "text: each line begins with the weight's time (UTC)");
    monitor->add_option("--interval", c.intervalMs, "milliseconds between samples (default 200)")
        ->type_name("MS")
        ->check(CLI::Range(10L, 3600000L));
    // The -1 is never passed on: 0 is a meaningful value here, so the option's count decides
    // whether it was given.
    double exitOnLoss = -1;
    auto* exitOnLossOpt =
        monitor->add_option("--exit-on-loss", exitOnLoss,
                            "end with exit code 1 once no fresh weight has come for SECONDS (0: as soon as the "
                            "driver drops the weight); without it the monitor shows 'no weight: REASON' and goes on")
            ->type_name("SECONDS")
            ->check(kFinite)
            ->check(CLI::Range(0.0, 86400.0));

    auto* zero = app.add_subcommand("zero", "set the scale to zero");
    // Takes "0.5 kg" as two words or "0.5kg" as one; left empty, it means a plain tare without a
    // preset.
    std::vector<std::string> preset;
    auto* tare = app.add_subcommand("tare", "tare the scale; with VALUE UNIT set a preset tare ('tare 0 g' clears)");
    tare->add_option("preset", preset, "preset tare, e.g. 0.5 kg (also 0.5kg)")->type_name("VALUE UNIT")->expected(1, 2);
    auto* clearTare = app.add_subcommand("clear-tare", "clear the tare");
    auto* tareValues = app.add_subcommand("tare-values", "read the tare and its kind back from the scale");
    auto* serial = app.add_subcommand("serial", "read the scale's serial number");
    auto* reset = app.add_subcommand("reset", "reset the scale");
    auto* errorReset = app.add_subcommand("error-reset", "reset the scale's error state");
    std::string keysState;
    auto* keys = app.add_subcommand("keys", "lock (off) or unlock (on) the scale's keys");
    keys->add_option("state", keysState, "on (unlock) or off (lock)")->type_name("on|off")->required()->check(CLI::IsMember({"on", "off"}));

    auto* calibrate = app.add_subcommand("calibrate", "calibrate the scale, showing the operator's prompts, then the outcome");
    calibrate->add_option("--mode", c.calMode, "0 internal, 1 external with the given weight, 2 external")
        ->type_name("MODE")
        ->required()
        ->check(CLI::Range(0, 2));
    std::vector<std::string> weight;
    calibrate->add_option("--weight", weight, "calibration weight, e.g. 200 g (needed for mode 1)")
        ->type_name("VALUE UNIT")
        ->expected(1, 2);
    // The "!" makes --no-adjust store false in the same variable that --adjust sets to true.
    calibrate->add_flag("--adjust,!--no-adjust", c.adjust, "adjust the scale after the calibration (default: --no-adjust, only measure)");
    // Calibrations and key lock changes are events of a records store when one is named.
    for (CLI::App* sub : {calibrate, keys}) {
        // calibrate, keys, register and the records commands all bind c.store. They do not
        // collide, since only one command is parsed in a run.
        sub->add_option("--store", c.store, "records store (SQLite file) that keeps this change as an event");
        sub->add_option("--key", c.key, "Ed25519 private key (PEM) that signs the event")->check(CLI::ExistingFile);
    }

    auto* registerCmd = app.add_subcommand("register", "register the next stable weight as a record in a records store");
    registerCmd->add_option("--store", c.store, "the records store (SQLite file; made when absent)")->required();
    registerCmd->add_option("--key", c.key, "Ed25519 private key (PEM) that signs the record")->check(CLI::ExistingFile);
    auto* records = app.add_subcommand("records", "show, verify and list the events of a records store");
    // "records" alone is a usage error too; one of its own subcommands must follow.
    records->require_subcommand(1, 1);
    auto* recordsShow = records->add_subcommand("show", "print records: all, number N, or --from N --to M");
    recordsShow->add_option("file", c.store, "the records store")->required();
    recordsShow->add_option("number", c.recordNumber, "the record's number")->check(CLI::PositiveNumber);
    recordsShow->add_option("--from", c.from, "the first number")->check(CLI::PositiveNumber);
    recordsShow->add_option("--to", c.to, "the last number")->check(CLI::PositiveNumber);
    auto* recordsVerify = records->add_subcommand(
        "verify", "check both chains of a store; exit 0 sound, 1 broken (the first wrong entry is printed), 2 not a store");
    recordsVerify->add_option("file", c.store, "the records store, or an offline copy")->required();
    recordsVerify->add_option("--public-key", c.publicKey, "Ed25519 public key (PEM): every entry must carry its valid signature")
        ->check(CLI::ExistingFile);
    auto* recordsEvents = records->add_subcommand("events", "print the store's events (calibrations, key lock, scale swaps, ...)");
    recordsEvents->add_option("file", c.store, "the records store")->required();

    auto* decode = app.add_subcommand("decode", "turn frames (hex, a wire trace, a driver log, a capture) into readable telegrams");
    auto* hexOpt = decode->add_option("hex", c.hex, "frame bytes in hex, e.g. 06 01 09 30 09 1E 67")->type_name("HEX");
    // The exclusion covers hex and file given together; that neither was given is checked after
    // the parse.
    decode->add_option("--file", c.file, "a wire trace, a driver log or a binary capture")
        ->type_name("TRACE")
        ->check(CLI::ExistingFile)
        ->excludes(hexOpt);

    auto* ports = app.add_subcommand("ports", "list this machine's serial devices and their stable names");
    auto* demo = app.add_subcommand("demo", "a short tour on the simulated scale");
    std::string range;
    auto* scan = app.add_subcommand("scan", "list the scale numbers that answer on the line, with their serial numbers");
    clidocs::exampleValues(
        scan->add_option("--range", range, "scale numbers to probe, e.g. 1-10 or 5 (default 1-47)")->type_name("FROM-TO"),
        {"1-47", "1-15", "1-10"});

    // A try of its own, because this throws Failure while app.parse throws CLI::ParseError.
    try {
        refuseNegativeValues(argc, argv);
    } catch (const Failure& f) {
        std::cerr << "scalectl: " << f.what() << "\n";
        exitCode = kExitUsage;
        return std::nullopt;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version arrive here as ParseError too. The search for an unknown word is
        // made only when no command was recognised: for "records foo", records is already in the
        // list and CLI11 words the error itself.
        const std::string stray = app.get_subcommands().empty() ? strayWord(app, argc, argv) : "";
        if (!stray.empty()) {
            std::string names;
            // With an empty filter get_subcommands returns every defined command; without an
            // argument, as above, it returns the parsed ones.
            for (const CLI::App* sub : app.get_subcommands({})) names += (names.empty() ? "" : ", ") + sub->get_name();
            std::cerr << "scalectl: unknown command '" << stray << "' (commands: " << names << ")\n";
            exitCode = kExitUsage;
            return std::nullopt;
        }
        // app.exit prints the help, the version or the error and returns CLI11's own code, 0 for
        // the first two. Its various error codes all become kExitUsage.
        exitCode = app.exit(e) == 0 ? kExitDone : kExitUsage;
        return std::nullopt;
    }

    // Each runnable subcommand needs an entry: c.command starts as Weigh, so one left out of this
    // table would run as weigh. "records" itself has none, because its subcommand names the work.
    const std::pair<CLI::App*, Command> commands[] = {
        {weigh, Command::Weigh},           {monitor, Command::Monitor},     {zero, Command::Zero},
        {tare, Command::Tare},             {clearTare, Command::ClearTare}, {tareValues, Command::TareValues},
        {serial, Command::Serial},         {reset, Command::Reset},         {errorReset, Command::ErrorReset},
        {keys, Command::Keys},             {calibrate, Command::Calibrate}, {decode, Command::Decode},
        {ports, Command::Ports},           {demo, Command::Demo},           {scan, Command::Scan},
        {registerCmd, Command::Register},  {recordsShow, Command::RecordsShow}, {recordsVerify, Command::RecordsVerify},
        {recordsEvents, Command::RecordsEvents}};
    // Has to come before the checks below, several of which depend on c.command.
    for (const auto& [sub, cmd] : commands)
        if (sub->parsed()) c.command = cmd;

    // Rules that one option cannot check by itself. The first one broken throws, so a command line
    // with several mistakes reports one of them.
    try {
        // An empty device selects the simulated scale. Without this test, --device "$PORT" with
        // PORT unset would quietly run on the simulation instead of the real scale.
        if (deviceOpt->count() > 0 && g.device.empty())
            throw usageError("--device: give the path of a serial device, e.g. /dev/ttyUSB0 "
                             "(leave --device out for the simulated scale)");
        const std::string lineProblem = kxSerialLineKindProblem(g.device);
        if (!lineProblem.empty()) throw usageError("--device " + g.device + ": " + lineProblem);
        // --format json is the same as --json. The other way round does not hold: with --json
        // alone monitorFormat stays Text, and g.json carries the choice.
        if (format == "json" && !g.json) g.json = true;
        if (format == "csv" && g.json) throw usageError("monitor: --format csv and --json exclude each other");
        c.monitorFormat = format == "csv" ? MonitorFormat::Csv : format == "json" ? MonitorFormat::Json
                                                                                  : MonitorFormat::Text;
        // The first number given becomes the single scale that g.scale holds as text; g.scales
        // keeps the whole list.
        if (!g.scales.empty()) g.scale = std::to_string(g.scales.front());
        if (g.scales.size() > 1 && c.command != Command::Monitor && c.command != Command::Scan)
            throw usageError("several --scale numbers are for monitor (and scan on the simulated line) only");
        // Compares each number with those before it, so "--scale 1,2,1" is refused at the third.
        for (std::size_t i = 0; i < g.scales.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (g.scales[i] == g.scales[j]) throw usageError("--scale " + std::to_string(g.scales[i]) + " given twice");
        // Without --range the defaults in CommandOptions stay, 1 to 47.
        if (!range.empty()) parseScanRange(range, c.scanFrom, c.scanTo);
        // Left unset otherwise, so that the default can depend on the command.
        if (timeout > 0) g.timeoutSeconds = timeout;
        if (exitOnLossOpt->count() > 0) c.exitOnLossSeconds = exitOnLoss;
        // The tare preset and the calibration weight share c.value; each belongs to its own
        // command, so at most one of them is filled.
        if (!preset.empty()) c.value = parseValueAndUnit(preset, "tare");
        if (!weight.empty()) c.value = parseValueAndUnit(weight, "--weight");
        // False for other commands as well, since keysState is then empty; it has a meaning only
        // with Command::Keys.
        c.keysOn = keysState == "on";
        // Only mode 1 demands a weight; one given with mode 0 or 2 is accepted and stored in
        // c.value.
        if (c.command == Command::Calibrate && c.calMode == 1 && !c.value)
            throw usageError("calibrate --mode 1 needs --weight VALUE UNIT");
        if (c.command == Command::Decode && c.hex.empty() && c.file.empty())
            throw usageError("decode needs hex bytes or --file TRACE");
        if (c.command == Command::Demo && !g.device.empty())
            throw usageError("demo runs on the simulated scale only; leave out --device");
        if (c.recordNumber && (c.from || c.to))
            throw usageError("records show: give a number or --from/--to, not both");
        // Equal bounds are allowed and select one record number, and either bound may stand alone.
        if (c.from && c.to && *c.from > *c.to) throw usageError("records show: --from is after --to");
        if (!g.device.empty() && !g.simCommands.empty())
            throw usageError("--sim steers the simulated scale and cannot be used with --device");
    } catch (const Failure& f) {
        std::cerr << "scalectl: " << f.what() << "\n";
        exitCode = kExitUsage;
        return std::nullopt;
    }
    return cl;
}

}  // namespace scalectl
