// scalectl end to end: the real program, the real driver module and the simulated scale on a
// pseudo-terminal, either the one built into scalectl or the xbpisim program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "process.h"

namespace scalectltest {
namespace {

using nlohmann::json;





// Owns a fresh directory for the length of one test. Declare it before any process that uses it:
// locals are destroyed in reverse order, so the process has ended by the time the directory is
// removed.
struct TempDir {
    std::string path;
    TempDir() {
        // A writable array and not a string literal, because mkdtemp puts the chosen name in place
        // of the X's.
        char name[] = "/tmp/scalectl-test-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// ---- each command against the built-in simulated scale, as text and as JSON ------------------

struct CommandCase {
    // Becomes part of the test name, so letters, digits and underscores only.
    const char* name;
    // fast() passes each string as a --sim option of its own, in this order.
    Args sim;                  // commands for the simulated scale before the run
    Args command;
    // Matched against the complete output, including the final newline; dots and parentheses that
    // are meant literally need a backslash.
    const char* text;          // the whole text output, as a regular expression
    std::function<void(const json&)> checkJson;  // the one JSON line
};

// Compares doubles for equality, which holds for values with an exact binary form, such as 1.25 or
// 2. The unit and the three decimals are fixed here, so it suits rows that leave the simulated
// scale at kg.
void expectWeight(const json& j, double value, bool stable) {
    EXPECT_EQ(j.at("value").get<double>(), value);
    EXPECT_EQ(j.at("unit"), "kg");
    EXPECT_EQ(j.at("decimals"), 3);
    EXPECT_EQ(j.at("stable"), stable);
}

// The kind tells a tare taken from the load ("tare") from one typed in ("preset"); after clearing
// it is "none" and the value 0.
void expectTare(const json& j, double value, const char* kind) {
    EXPECT_EQ(j.at("tare").get<double>(), value);
    EXPECT_EQ(j.at("kind"), kind);
}

// Compares the whole object, so an additional key in the answer fails the test too.
void expectOk(const json& j) { EXPECT_EQ(j, (json{{"ok", true}})); }

// Each row runs twice, once for text and once for JSON, and each run starts a program with its own
// simulated scale, so no row sees the tare or error of another. Weights typed in another unit are
// converted: 500 g on the kg scale becomes 0.500 kg, with the typed form shown beside it. A typed
// tare of 0 g ends as "none", not as a preset tare of zero.
const CommandCase kCommands[] = {
    {"weigh", {"load 1.25 kg"}, {"weigh", "--stable"}, "1\\.250 kg stable\n",
     [](const json& j) { expectWeight(j, 1.25, true); }},
    {"weigh_in_error", {"load 1 kg", "error 1"}, {"weigh"}, "1\\.000 kg stable \\(error 1: scale status flag error 1\\)\n",
     [](const json& j) {
         // The error flag comes along with a good weight: value and stability are still reported
         // and the exit code stays 0.
         expectWeight(j, 1.0, true);
         EXPECT_EQ(j.at("error"), (json{{"code", 1}, {"meaning", "scale status flag error 1"}}));
     }},
    {"zero", {"load 0.004 kg"}, {"zero"}, "zero: done\n", expectOk},
    {"tare", {"load 1 kg"}, {"tare"}, "tare 1\\.000 kg\n", [](const json& j) { expectTare(j, 1.0, "tare"); }},
    {"preset_tare", {"load 1 kg"}, {"tare", "0.5", "kg"}, "preset tare 0\\.500 kg\n",
     [](const json& j) { expectTare(j, 0.5, "preset"); }},
    {"preset_tare_in_grams", {"load 1 kg"}, {"tare", "500", "g"}, "preset tare 0\\.500 kg \\(500 g\\)\n",
     [](const json& j) {
         // The tare is in the scale's unit, while "given" keeps what was typed; "500" has no
         // decimal places, hence decimals 0.
         expectTare(j, 0.5, "preset");
         EXPECT_EQ(j.at("given"), (json{{"value", 500.0}, {"unit", "g"}, {"decimals", 0}}));
     }},
    {"tare_zero_clears", {"load 1 kg"}, {"tare", "0", "g"}, "no tare\n",
     [](const json& j) { expectTare(j, 0.0, "none"); }},
    {"clear_tare", {}, {"clear-tare"}, "no tare\n", [](const json& j) { expectTare(j, 0.0, "none"); }},
    {"tare_values", {}, {"tare-values"}, "no tare\n", [](const json& j) { expectTare(j, 0.0, "none"); }},
    {"serial", {"serial 987654"}, {"serial"}, "serial number 987654\n",
     [](const json& j) { EXPECT_EQ(j, (json{{"serial", "987654"}})); }},
    {"reset", {}, {"reset"}, "reset: done\n", expectOk},
    {"error_reset", {"error temp"}, {"error-reset"}, "error-reset: done\n", expectOk},
    {"keys_off", {}, {"keys", "off"}, "keys off: done\n", expectOk},
    {"keys_on", {}, {"keys", "on"}, "keys on: done\n", expectOk},
    {"monitor_one", {"load 2 kg"}, {"monitor", "--count", "1"}, "2\\.000 kg  stable  no tare\n",
     [](const json& j) {
         // In a monitor line the tare is an object of its own beside the weight, so expectTare
         // gets that inner object, which again has a member named "tare".
         expectWeight(j, 2.0, true);
         expectTare(j.at("tare"), 0.0, "none");
         EXPECT_EQ(j.at("tare").at("unit"), "kg");
         // The key is there even without an error, with null as its value.
         EXPECT_TRUE(j.at("error").is_null());
         EXPECT_GT(j.at("sequence").get<int>(), 0);
     }},
    {"calibrate_internal", {"calib planned 5 delta 0.25"}, {"calibrate", "--mode", "0", "--adjust"},
     "calibration finished: planned 5\\.000 kg, deviation 0\\.250 kg\n",
     [](const json& j) {
         // With mode 0 no weight is asked of the user, so the prompts are an empty array and not a
         // missing key.
         EXPECT_EQ(j.at("finished"), true);
         EXPECT_EQ(j.at("result"), "");
         EXPECT_EQ(j.at("prompts"), json::array());
         EXPECT_EQ(j.at("planned").at("value").get<double>(), 5.0);
         EXPECT_EQ(j.at("delta").at("value").get<double>(), 0.25);
         EXPECT_EQ(j.at("delta").at("unit"), "kg");
     }},
};

class Commands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(Commands, TextAndJson) {
    const CommandCase& c = GetParam();
    // The simulated scale's options stand first, the command last. The same row is then run again
    // with --json in between, against a scale in the same starting state.
    const Result text = run(fast(c.sim) + c.command);
    ASSERT_EQ(text.exitCode, 0) << describe(text);
    EXPECT_TRUE(std::regex_match(text.out, std::regex(c.text))) << describe(text);
    // An error flag of the scale, as in weigh_in_error, belongs to the answer on standard output
    // and must not show up here.
    EXPECT_EQ(text.err, "");

    const Result js = run(fast(c.sim) + Args{"--json"} + c.command);
    ASSERT_EQ(js.exitCode, 0) << describe(js);
    // jsonLines throws on a line that is not JSON, so stray text in the JSON output fails the test
    // as well. The count is asserted before lines[0] is used.
    const std::vector<json> lines = jsonLines(js.out);
    ASSERT_EQ(lines.size(), 1u) << js.out;
    c.checkJson(lines[0]);
}

// A calibration weight in grams on a kg scale: the outcome shows it as the scale took it and as given.
TEST(Scalectl, ExternalCalibrationWeightInAnotherUnitIsShownBothWays) {
    // The simulated scale plans 0.25 kg, the same mass as the 250 g given below, so both forms can
    // appear in one outcome line.
    const Args command = fast({"calib planned 0.25 delta 0.001"}) + Args{"calibrate", "--mode", "1", "--weight", "250", "g"};
    const Result text = run(command);
    ASSERT_EQ(text.exitCode, 0) << describe(text);
    EXPECT_NE(text.out.find("calibration finished: planned 0.250 kg (250 g), deviation 0.001 kg\n"), std::string::npos)
        << text.out;
    // --json stands after the subcommand here and before it in the table's runs; the program has
    // to take it in both places.
    const Result js = run(command + Args{"--json"});
    ASSERT_EQ(js.exitCode, 0) << describe(js);
    // The outcome is the last line; lines with prompts can come before it, as the test for mode 2
    // shows.
    const json last = jsonLines(js.out).back();
    EXPECT_EQ(last.at("planned").at("unit"), "kg");
    EXPECT_EQ(last.at("given"), (json{{"value", 250.0}, {"unit", "g"}, {"decimals", 0}}));
}

INSTANTIATE_TEST_SUITE_P(Scalectl, Commands, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return std::string(info.param.name); });

// The value is the driver's double: 12.345 travels as 41 45 85 1E B8, which the driver decodes
// to 12.344999998807907, and the JSON text must read back to exactly that double.
TEST(Scalectl, WeightReadsBackToTheDriversDouble) {
    const Result r = run(fast({"load 12.345 kg"}) + Args{"--json", "weigh", "--stable"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    const json j = json::parse(r.out);
    EXPECT_EQ(j.at("value").get<double>(), 12.344999998807907);
    // Skips the eight characters of "value": so that raw starts at the number itself.
    const std::string raw = r.out.substr(r.out.find("\"value\":") + 8);
    // Reads the printed digits a second time with the C library, which stops at the first
    // character after the number, so the check does not rest on the JSON parser alone.
    EXPECT_EQ(std::strtod(raw.c_str(), nullptr), 12.344999998807907) << r.out;
}

TEST(Scalectl, ExternalCalibrationShowsBothPromptsAndFailsWithTheCatalogText) {
    const Result ok = run(fast() + Args{"--json", "calibrate", "--mode", "2", "--weight", "5", "kg", "--adjust"});
    ASSERT_EQ(ok.exitCode, 0) << describe(ok);
    const std::vector<json> lines = jsonLines(ok.out);
    // Three lines: the prompt to load, the prompt to unload and the outcome.
    ASSERT_EQ(lines.size(), 3u) << ok.out;
    // Two plain strings in braces make a JSON array; an object needs inner pairs, as in the two
    // comparisons below.
    const json prompts = {"Please load external calibration weight 5 kg",
                          "Please unload external calibration weight 5 kg"};
    EXPECT_EQ(lines[0], (json{{"prompt", prompts[0]}}));
    EXPECT_EQ(lines[1], (json{{"prompt", prompts[1]}}));
    // The outcome repeats the prompts in order, so a reader that looks at the last line alone
    // still gets them.
    EXPECT_EQ(lines[2].at("prompts"), prompts);
    EXPECT_EQ(lines[2].at("finished"), true);

    // 150 g is a well-formed weight, so the command line is accepted and the calibration itself
    // fails: exit code 1, not 2.
    const Result low = run(fast() + Args{"calibrate", "--mode", "1", "--weight", "150", "g"});
    EXPECT_EQ(low.exitCode, 1) << describe(low);
    // The failure is told once: one line on standard error, although the catalog text has two,
    // and nothing of it on standard output.
    EXPECT_EQ(std::count(low.err.begin(), low.err.end(), '\n'), 1) << low.err;
    EXPECT_NE(low.err.find("calibration failed: external userweight 150 g is too low"), std::string::npos) << low.err;
    EXPECT_EQ(low.out.find("external userweight"), std::string::npos) << low.out;
}

// The smallest user weight is configured in grams and compared after the weight is converted to
// the scale's unit; the failure shows it in the scale's unit.
TEST(Scalectl, UserWeightMinimumInTheScalesUnit) {
    struct Row {
        const char* unit;  // the simulated scale's
        Args weight;
        const char* failure;  // nullptr: the calibration runs
    };
    // The minimum is 200 g. Exactly 0.2 kg is accepted, so the limit itself is allowed. In the
    // failing rows the minimum has as many decimals as the weight in the scale's unit: 0.15 kg
    // gives 0.20, 150 g is 0.150 kg and gives 0.200, 150.25 g gives 200.00.
    const Row rows[] = {
        {"kg", {"5", "kg"}, nullptr},
        {"kg", {"5000", "g"}, nullptr},
        {"kg", {"0.2", "kg"}, nullptr},
        {"kg", {"0.15", "kg"}, "external userweight 0.15 kg is too low minimal external userweight is 0.20 kg"},
        {"kg", {"150", "g"}, "external userweight 150 g is too low minimal external userweight is 0.200 kg"},
        {"g", {"0.5", "kg"}, nullptr},
        {"g", {"150.25", "g"}, "external userweight 150.25 g is too low minimal external userweight is 200.00 g"},
    };
    for (const Row& row : rows) {
        const std::string unit = row.unit;
        // The planned calibration weight is a bare number, so it has to fit the unit set before
        // it: 200 on the g scale, 5 on the kg scale.
        const Result r = run(fast({"unit " + unit, "decimals 3", "calib planned " + std::string(unit == "g" ? "200" : "5")}) +
                             Args{"calibrate", "--mode", "1", "--weight"} + row.weight);
        // The rows share one test, so the legend tells which of them failed; EXPECT lets the rest
        // run on.
        const std::string legend = unit + " scale, " + row.weight[0] + " " + row.weight[1];
        if (row.failure) {
            EXPECT_EQ(r.exitCode, 1) << legend << describe(r);
            EXPECT_NE(r.err.find(row.failure), std::string::npos) << legend << describe(r);
        } else {
            EXPECT_EQ(r.exitCode, 0) << legend << describe(r);
            EXPECT_NE(r.out.find("calibration finished"), std::string::npos) << legend << describe(r);
        }
    }
}

TEST(Scalectl, DemoTouchesEveryStepOnTheSimulatedScale) {
    const Result r = run(fast() + Args{"--json", "demo"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    std::vector<std::string> steps;
    // at() throws when a line has no "step", so a line of any other form in the demo's output
    // fails the test.
    for (const json& j : jsonLines(r.out)) steps.push_back(j.at("step"));
    // The order counts too: both tares come before clear-tare, and the calibration is last.
    EXPECT_EQ(steps, (std::vector<std::string>{"weigh", "tare", "net", "preset-tare", "tare-values", "clear-tare",
                                               "zero", "serial", "calibrate"}));
    const Result text = run(fast() + Args{"demo"});
    ASSERT_EQ(text.exitCode, 0) << describe(text);
    // The first weight is that of the load just put on, not the answer already on the line.
    EXPECT_NE(text.out.find("1.250 kg stable"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("0.750 kg stable"), std::string::npos) << text.out;  // the net weight
    EXPECT_NE(text.out.find("calibration finished"), std::string::npos) << text.out;
}

// ---- the live monitor -----------------------------------------------------------------------

TEST(Scalectl, MonitorShowsAMovingLoadUnstableThenStable) {
    // The run must outlast the ramp and the settling after it, or no stable sample would come. A
    // change to the ramp, the settling time, the count or the interval has to keep that.
    const Result r = run(fast({"load 0", "settle 100", "ramp 2 kg 800"}) +
                         Args{"--json", "monitor", "--count", "60", "--interval", "25"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    const std::vector<json> lines = jsonLines(r.out);
    ASSERT_EQ(lines.size(), 60u);
    // The size of the list stands for "none found"; the second condition in the loop keeps the
    // first hit from being overwritten by later ones.
    std::size_t firstStable = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].at("stable") == true && firstStable == lines.size()) firstStable = i;
    // Index 0 would mean that the very first sample was already stable, so the movement was never
    // seen.
    ASSERT_GT(firstStable, 0u) << "no unstable sample while the load moved:\n" << r.out;
    ASSERT_LT(firstStable, lines.size()) << "never stable:\n" << r.out;
    // Once stable, the weight has to stay so: a flicker back to unstable would mean that the end
    // of the ramp was announced too early.
    for (std::size_t i = firstStable; i < lines.size(); ++i) EXPECT_EQ(lines[i].at("stable"), true) << i;
    EXPECT_EQ(lines.back().at("value").get<double>(), 2.0);
    // Strictly rising sequence numbers show that no weight was printed twice as if it were a new
    // one.
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_GT(lines[i].at("sequence").get<long>(), lines[i - 1].at("sequence").get<long>());
}

TEST(Scalectl, CtrlCEndsTheMonitorCleanly) {
    Process c(fast({"load 1 kg"}) + Args{"monitor", "--interval", "20"});
    // Waits for a printed weight so that the signal meets the running monitor and not the
    // program's start. The comparison with "" is the check that such a line came at all.
    ASSERT_NE(c.readLine([](const std::string& l) { return l.find("1.000 kg") != std::string::npos; }), "");
    c.signal(SIGINT);
    const Result r = c.finish();
    EXPECT_FALSE(r.hung);
    // 0 means the program handled SIGINT and exited by itself; with the default action the signal
    // would have ended it and no exit code would exist.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(r.err, "");
}

// ---- failures ------------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    // Everything after --sleep-scale. Rows that talk to the simulated scale at length turn its
    // pacing off themselves.
    Args args;
    int exitCode;
    // Looked up with find, so an empty string accepts any text, also none.
    const char* err;  // a part of the one line on standard error
};

// Exit code 2 stands for a command line that cannot be carried out: unknown words, values out of
// range, files that cannot be read or written. Exit code 1 stands for a failure met while working:
// the device, the module, the driver, the scale or a bad frame. So a module path that does not
// exist gives 2, a file that is no module gives 1. A tare of 1e20 kg is a valid number and passes
// the command line; it is the scale that refuses it, hence 1.
const FailureCase kFailures[] = {
    {"no_command", {}, 2, "subcommand"},
    {"unknown_command", {"weight"}, 2, "weight"},
    {"unknown_option", {"weigh", "--fresh"}, 2, "--fresh"},
    {"scale_out_of_range", {"--scale", "0", "weigh"}, 2, "--scale"},
    {"scale_aliasing_another", {"--scale", "48", "weigh"}, 2, "--scale"},
    {"scale_not_a_number", {"--scale", "one", "weigh"}, 2, "--scale"},
    {"timeout_zero", {"--timeout", "0", "weigh"}, 2, "--timeout"},
    {"module_missing", {"--module", "/nonexistent/libxbpi.so", "weigh"}, 2, "/nonexistent/libxbpi.so"},
    {"config_missing", {"--config", "/nonexistent.ini", "weigh"}, 2, "/nonexistent.ini"},
    {"bad_log_levels", {"--log-levels", "loud", "weigh"}, 2, "--log-levels"},
    {"tare_without_unit", {"tare", "1"}, 2, "needs a unit"},
    {"tare_unknown_unit", {"tare", "1", "stone"}, 2, "'stone' is not a mass unit the driver converts"},
    {"tare_not_a_mass_unit", {"tare", "1", "tlh"}, 2, "'tlh' is not a mass unit the driver converts"},
    {"weight_not_a_mass_unit", {"calibrate", "--mode", "1", "--weight", "200", "/lb"}, 2, "'/lb' is not a mass unit"},
    {"refused_by_the_scale", {"--sim", "pace off", "--sim", "load 1 kg", "tare", "1e20", "kg"}, 1,
     "tare: the scale refused it with error 3 (value underflow/overflow)"},
    {"minimum_weight_with_its_decimals",
     {"--sim", "pace off", "--sim", "unit g", "calibrate", "--mode", "1", "--weight", "150.25", "g"}, 1,
     "external userweight 150.25 g is too low minimal external userweight is 200.00 g"},
    {"tare_not_a_number", {"tare", "one", "kg"}, 2, "not a number"},
    {"keys_neither", {"keys", "maybe"}, 2, "maybe"},
    {"calibrate_without_mode", {"calibrate"}, 2, "--mode"},
    {"calibrate_bad_mode", {"calibrate", "--mode", "3"}, 2, "--mode"},
    {"calibrate_user_without_weight", {"calibrate", "--mode", "1"}, 2, "--weight"},
    {"monitor_interval_too_short", {"monitor", "--interval", "1"}, 2, "--interval"},
    {"decode_nothing", {"decode"}, 2, "decode needs"},
    {"decode_not_hex", {"decode", "06", "zz"}, 2, "'zz' is not hex"},
    {"demo_on_a_device", {"--device", "/dev/ttyUSB9", "demo"}, 2, "simulated scale only"},
    {"sim_with_device", {"--device", "/dev/ttyUSB9", "--sim", "load 1", "weigh"}, 2, "--sim"},
    {"sim_bad_command", {"--sim", "levitate", "weigh"}, 2, "levitate"},
    {"no_such_device", {"--device", "/nonexistent/ttyUSB0", "weigh"}, 1, "no such device: /nonexistent/ttyUSB0"},
    {"not_a_module", {"--module", "/etc/hostname", "weigh"}, 1, "cannot load driver module /etc/hostname"},
    {"silent_scale", {"--sim", "fault noreply 1", "weigh"}, 1, "no answer; check the cable"},
    {"fatal_error_at_start", {"--sim", "pace off", "--sim", "error fatal", "weigh"}, 1,
     "reports a fatal error and sends no weight (see its display; it answers, so the line is fine)"},
    {"error_flag_at_start", {"--sim", "pace off", "--sim", "error fatal 2", "weigh"}, 1, "reports its error flag 2"},
    {"decode_bad_check", {"decode", "03", "41", "00", "45"}, 1, ""},
    {"device_empty", {"--device", "", "weigh"}, 2, "--device: give the path of a serial device"},
    {"device_unknown_kind", {"--device", "foo://x", "weigh"}, 2, "--device foo://x: unknown kind of line 'foo://'"},
    {"timeout_nan", {"--timeout", "nan", "weigh"}, 2, "'nan' is not a finite number"},
    {"sleep_scale_nan", {"--sleep-scale", "nan", "weigh"}, 2, "'nan' is not a finite number"},
    {"tare_minus_inf", {"tare", "-inf", "kg"}, 2, "tare: -inf is not a finite number"},
    {"tare_negative", {"tare", "-0.5", "kg"}, 2, "tare: -0.5 is negative"},
    {"tare_nan", {"tare", "nan", "kg"}, 2, "'nan' is not a number"},
    {"weight_negative", {"calibrate", "--mode", "1", "--weight", "-200", "g"}, 2, "--weight: -200 is negative"},
    {"monitor_count_zero", {"monitor", "--count", "0"}, 2, "--count"},
    {"monitor_csv_and_json", {"--json", "monitor", "--format", "csv"}, 2, "exclude each other"},
    {"not_a_serial_device", {"--device", "/etc/hostname", "weigh"}, 1, "cannot open /etc/hostname: not a serial device"},
    {"decode_a_device", {"decode", "--file", "/dev/zero"}, 2, "cannot read /dev/zero: is a device, not a regular file"},
    {"trace_to_a_device", {"--trace", "/dev/full", "weigh"}, 2, "cannot write trace file /dev/full: is a device"},
    {"log_to_a_device", {"--log", "/dev/full", "weigh"}, 2, "cannot open log file /dev/full: is a device"},
    {"config_a_device", {"--config", "/dev/zero", "weigh"}, 2, "cannot read configuration file /dev/zero: is a device"},
};

class Failures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failures, OneLineOnStandardErrorAndTheExitCode) {
    const FailureCase& c = GetParam();
    // Does not use fast(): that adds a --sim option, which would spoil the rows that name a
    // device, since --sim together with --device is itself a usage error.
    const Result r = run(Args{SCALECTL_PROGRAM, "--sleep-scale", "0.2"} + c.args);
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.signal, 0) << describe(r);
    EXPECT_EQ(r.exitCode, c.exitCode) << describe(r);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << describe(r);
    // The user knows the device by its path, so the number used inside the program must not appear
    // in a message.
    EXPECT_EQ(r.err.find("serial port 1"), std::string::npos) << "the internal port number: " << r.err;
    // A usage error leaves standard output empty, which matters to scripts that read it. With exit
    // code 1 output is allowed, because some of it may come before the failure.
    if (c.exitCode == 2) {
        EXPECT_EQ(r.out, "");
    }
}

// ---- what the program does with its surroundings ----------------------------------------------

// A command run through the shell, for redirections the test harness cannot make.
Args shell(const std::string& script, const Args& command) {
    // The word after the script becomes $0, so the command starts at $1 and "$@" passes it on word
    // by word. Without the extra "sh" the program's own path would be lost as $0, and pasting the
    // command into the script would need quoting.
    Args a{"/bin/sh", "-c", script, "sh"};
    a.insert(a.end(), command.begin(), command.end());
    return a;
}

TEST(Scalectl, AWriteErrorEndsTheProgramWithAMessage) {
    // Each write to /dev/full fails with "no space left". exec puts the program in the shell's
    // place, so the exit code seen here is the program's own.
    const Result full = run(shell("exec \"$@\" >/dev/full", fast({"load 1 kg"}) + Args{"weigh"}));
    EXPECT_EQ(full.exitCode, 1) << describe(full);
    EXPECT_NE(full.err.find("cannot write the output: No space left on device"), std::string::npos) << full.err;

    // SIGPIPE ignored, as under some service managers: the monitor ends instead of running on.
    const Result pipe = run(shell("trap '' PIPE; \"$@\" | true; sleep 0", fast({"load 1 kg"}) + Args{"monitor", "--interval", "10"}));
    // The monitor has no --count, so without the write error it would run until the guard ends it.
    // The exit code is not checked, because it is that of the last command in the script and not
    // the monitor's.
    EXPECT_FALSE(pipe.hung) << describe(pipe);
    EXPECT_NE(pipe.err.find("cannot write the output: Broken pipe"), std::string::npos) << describe(pipe);
}

// With standard output closed at start nothing the program prints reaches the scale: every byte
// the simulated scale received is a request frame, as its own trace shows.
TEST(Scalectl, WithStandardOutputClosedNothingReachesTheLine) {
    TempDir dir;
    Process sim({XBPISIM_PROGRAM, "--no-pace", "--trace", "--load", "1.25"});
    // rfind with position 0 asks whether the line begins with the text. "device: " has eight
    // characters, which substr(8) below cuts off.
    const std::string first = sim.readLine([](const std::string& l) { return l.rfind("device: ", 0) == 0; });
    ASSERT_FALSE(first.empty());
    const std::string device = first.substr(8);
    for (const Args& command : {Args{"weigh"}, Args{"--json", "monitor", "--count", "3"}}) {
        // >&- closes descriptor 1, and POSIX gives a newly opened file the lowest free number.
        // Unless the program guards against it, the serial device could become descriptor 1 and
        // receive the printed text.
        const Result r = run(shell("exec \"$@\" >&-", Args{SCALECTL_PROGRAM, "--sleep-scale", "0.2", "--device", device} + command));
        EXPECT_EQ(r.exitCode, 0) << describe(r);
    }
    // The simulator ends when its input is closed. Its trace is complete only after finish() has
    // returned, so the file is written after that.
    sim.closeInput();
    const Result s = sim.finish();
    const std::string trace = dir.path + "/sim.trace";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before decode opens it.
    std::ofstream(trace) << s.err;
    const Result d = run({SCALECTL_PROGRAM, "--json", "decode", "--file", trace});
    ASSERT_EQ(d.exitCode, 0) << describe(d);
    int requests = 0;
    for (const json& j : jsonLines(d.out)) {
        EXPECT_EQ(j.at("valid"), true) << j;
        if (j.at("direction") == "TX") {
            EXPECT_EQ(j.at("request"), true) << j;
            ++requests;
        }
    }
    // Without this an empty trace would pass, as the loop above would have nothing to check.
    EXPECT_GT(requests, 3) << s.err;
}

// Ctrl-C or SIGTERM while weigh waits, also while the driver still waits for its first weight:
// 130 and "interrupted", not a failure of the scale.
TEST(Scalectl, SignalsDuringWeighEndWith130) {
    for (int sig : {SIGINT, SIGTERM}) {
        // The two ways to wait: with no reply at all the driver never gets its first weight; with
        // an endless settling time weights arrive, but --stable is never satisfied.
        for (const char* fault : {"fault noreply 1", "settle 600000"}) {
            Process c(fast({"load 1 kg", fault}) + Args{"--log-levels", "2230", "weigh", "--stable"});
            // The driver's own log text on standard error is the sign that it runs. A signal sent
            // earlier could end the program before the wait under test has begun.
            ASSERT_TRUE(c.waitForError("XBPIComm")) << "the driver never started";
            c.signal(sig);
            const Result r = c.finish();
            // 130 is the shell's usual 128 + 2 for SIGINT; SIGTERM gives the same code here, not
            // 143.
            EXPECT_EQ(r.exitCode, 130) << fault << " " << describe(r);
            EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
            // The message for a silent line must not appear, although with the first fault the
            // scale really did not answer.
            EXPECT_EQ(r.err.find("check the cable"), std::string::npos) << r.err;
        }
    }
}

// Bytes a terminal would act on, from a device name here, are shown escaped.
TEST(Scalectl, ControlBytesInMessagesAreEscaped) {
    // The path holds ESC (1b) with a colour sequence and BEL (07). No such device exists, so the
    // message has to quote the name.
    const Result r = run({SCALECTL_PROGRAM, "--device", "/tmp/\x1b[31mred\x07", "weigh"});
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    // ESC is written as \e and BEL as \x07, while the printable characters around them stay as
    // they are.
    EXPECT_NE(r.err.find("no such device: /tmp/\\e[31mred\\x07"), std::string::npos) << r.err;
}

// Every weight in JSON carries its time and whether a tare is in force; CSV and time-stamped
// text for the monitor.
TEST(Scalectl, WeightsCarryTimeAndNet) {
    // UTC with milliseconds, marked by the Z.
    const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    const Result plain = run(fast({"load 1 kg"}) + Args{"--json", "weigh"});
    ASSERT_EQ(plain.exitCode, 0) << describe(plain);
    const json w = json::parse(plain.out);
    EXPECT_TRUE(std::regex_match(w.at("time").get<std::string>(), iso)) << w;
    EXPECT_EQ(w.at("net"), false);

    const Result csv = run(fast({"load 1 kg"}) + Args{"monitor", "--count", "2", "--format", "csv"});
    ASSERT_EQ(csv.exitCode, 0) << describe(csv);
    std::istringstream lines(csv.out);
    std::string header, row;
    std::getline(lines, header);
    // Scripts may rely on the thirteen columns and their order, so the header is compared as a
    // whole and not searched for parts.
    EXPECT_EQ(header,
              "time,value,unit,decimals,stable,net,tare,tare_unit,tare_kind,error,error_meaning,sequence,no_weight");
    int rows = 0;
    while (std::getline(lines, row)) {
        ++rows;
        // The value is written as 1.0 and the scale's three digits go into the decimals column.
        // The two empty fields after "none" are error and error_meaning; the comma at the end of
        // the row leaves no_weight empty.
        EXPECT_TRUE(std::regex_match(row, std::regex(R"(\d{4}-[^,]+Z,1\.0,kg,3,true,false,0\.0,kg,none,,,\d+,)"))) << row;
    }
    // Counts the rows after the header; without it, an output of the header alone would pass.
    EXPECT_EQ(rows, 2);

    const Result text = run(fast({"load 1 kg"}) + Args{"monitor", "--count", "1", "--timestamps"});
    ASSERT_EQ(text.exitCode, 0) << describe(text);
    EXPECT_TRUE(std::regex_match(text.out, std::regex(R"(\d{4}-\d\d-\d\dT[\d:.]+Z  1\.000 kg  stable  no tare\n)")))
        << text.out;
}

INSTANTIATE_TEST_SUITE_P(Scalectl, Failures, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Without --module, a copy of the program far from any build looks beside itself and in the
// installed place, and says where it looked.
TEST(Scalectl, DefaultModuleNotFound) {
    TempDir dir;
    const std::string copy = dir.path + "/scalectl";
    {
        // The block closes the copy before it is run: Linux refuses to execute a file that is
        // still open for writing. The copy also starts out without execute permission, hence the
        // chmod after the block.
        std::ifstream from(SCALECTL_PROGRAM, std::ios::binary);
        std::ofstream to(copy, std::ios::binary);
        to << from.rdbuf();
    }
    ::chmod(copy.c_str(), 0755);
    const Result r = run({copy, "weigh"});
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_NE(r.err.find("driver module not found"), std::string::npos) << r.err;
    // The copy's own directory has to be named, which shows that the search starts from where the
    // program lies and not from the working directory.
    EXPECT_NE(r.err.find(dir.path + "/libxbpi.so"), std::string::npos) << r.err;
}

TEST(Scalectl, HelpOnEveryLevel) {
    // The list is kept by hand: a new subcommand is tested once its name is added here.
    for (const char* command : {"weigh", "monitor", "zero", "tare", "clear-tare", "tare-values", "serial", "reset",
                                "error-reset", "keys", "calibrate", "decode", "ports", "demo"}) {
        // Help has to work without a device, a module or a simulated scale.
        const Result r = run({SCALECTL_PROGRAM, command, "--help"});
        EXPECT_EQ(r.exitCode, 0) << command << "\n" << describe(r);
        EXPECT_NE(r.out.find(command), std::string::npos) << r.out;
    }
    const Result top = run({SCALECTL_PROGRAM, "--help"});
    EXPECT_EQ(top.exitCode, 0);
    EXPECT_NE(top.out.find("Exit codes"), std::string::npos);
    // An argument of two words is shown as such in the usage line.
    for (const Args& command : {Args{"tare", "--help"}, Args{"calibrate", "--help"}}) {
        const Result r = run(Args{SCALECTL_PROGRAM} + command);
        EXPECT_NE(r.out.find("VALUE UNIT"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("(1x)"), std::string::npos) << r.out;
    }
    // The whole usage line up to its newline, so that no extra text can follow the two words.
    EXPECT_NE(run({SCALECTL_PROGRAM, "tare", "--help"}).out.find("Usage: scalectl tare [OPTIONS] [VALUE UNIT]\n"),
              std::string::npos);
}

// The driver's pauses may be cut down to the smallest factor: the start is still given the time a
// first weight takes, and every command works on the built-in simulated scale.
TEST(Scalectl, TheSmallestSleepScaleStillWorks) {
    // Runs without fast(), so neither its "pace off" nor its factor of 0.2 applies. The last entry
    // monitors two scale addresses at once.
    for (const Args& command : {Args{"weigh", "--stable"}, Args{"zero"}, Args{"monitor", "--count", "2"},
                                Args{"calibrate", "--mode", "0"}, Args{"--scale", "1,2", "monitor", "--count", "1"}}) {
        const Result r = run(Args{SCALECTL_PROGRAM, "--sleep-scale", "0.001"} + command);
        EXPECT_EQ(r.exitCode, 0) << command[0] << describe(r);
    }
}

// A configuration value that is not taken is said on standard error, though the log is off;
// each such line once.
TEST(Scalectl, BrokenConfigurationValuesAreShownWithoutALog) {
    TempDir dir;
    const std::string ini = dir.path + "/host.ini";
    // The key stands on the second line of the file, which is the ":2:" in the message expected
    // below.
    std::ofstream(ini) << "[HOST/SERIAL]\ntimeUnitMs = abc\n";
    const Result r = run(fast({"load 1 kg"}) + Args{"--config", ini, "weigh"});
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(r.out, "1.000 kg stable\n");
    // Equality instead of find: a second copy of the line, or anything else on standard error,
    // fails the test.
    EXPECT_EQ(r.err, "scalectl: config " + ini + ":2: timeUnitMs = 'abc' is not a number; using the default 1\n");
}

// ---- the wire trace and decode ---------------------------------------------------------------

TEST(Scalectl, DecodeReadsTheHostsWireTraceOfARun) {
    TempDir dir;
    const std::string trace = dir.path + "/wire.trace";
    // The command is zero, but the driver reads weights as well, so the trace holds both kinds of
    // exchange that are looked for below.
    const Result w = run(fast({"load 1.25 kg"}) + Args{"--trace", trace, "zero"});
    ASSERT_EQ(w.exitCode, 0) << describe(w);

    const Result d = run({SCALECTL_PROGRAM, "--json", "decode", "--file", trace});
    ASSERT_EQ(d.exitCode, 0) << describe(d);
    // Set when one matching telegram has been seen; the number and order of telegrams depend on
    // the driver's polling and are left open.
    bool sawZero = false, sawWeight = false;
    for (const json& j : jsonLines(d.out)) {
        EXPECT_EQ(j.at("valid"), true) << j;
        EXPECT_FALSE(j.at("time").get<std::string>().empty());
        // This dir hides the TempDir of the same name inside the loop only; the directory stays in
        // place until the test ends.
        const std::string dir = j.at("direction");
        EXPECT_EQ(j.at("request"), dir == "TX") << j;
        const std::string telegram = j.at("telegram");
        sawZero = sawZero || (dir == "TX" && telegram == "request type 0x01 | function[1] 18");
        sawWeight = sawWeight || telegram.find("value[8] 1.250 kg gross stable") != std::string::npos;
    }
    EXPECT_TRUE(sawZero) << d.out;
    EXPECT_TRUE(sawWeight) << d.out;
}

TEST(Scalectl, DecodeHexText) {
    // One argument may hold a whole frame or a single byte; the bytes of all of them form one
    // stream, from which the frames are cut.
    const Result r = run({SCALECTL_PROGRAM, "decode", "05 C1 01 09 18 E8", "FF", "03", "41", "00", "44"});
    EXPECT_EQ(r.exitCode, 1) << describe(r);  // FF is no frame
    // The reply is still named as the answer to zero, so the stray FF between them does not break
    // the pairing of request and reply.
    EXPECT_EQ(r.out,
              "request address 1 | type 0x01 | function[1] 18  = zero\n"
              "no valid frame: FF\n"
              "reply type 0x41 | short[0] OK  = answer to zero\n");
}

// ---- a scale behind a device path: the xbpisim program ---------------------------------------

class SimulatorProgram {
public:
    // Starts the simulator and reads until it names its device. If that line never comes, device_
    // stays empty, which is why the tests assert on device() before anything else.
    explicit SimulatorProgram(const Args& options) : child_(Args{XBPISIM_PROGRAM, "--no-pace"} + options) {
        const std::string line = child_.readLine([](const std::string& l) { return l.rfind("device: ", 0) == 0; });
        if (!line.empty()) device_ = line.substr(8);
    }
    ~SimulatorProgram() {
        // Closing the input tells the simulator to end, and finish() then waits for it; in the
        // other order there would be no reason for it to stop.
        child_.closeInput();
        child_.finish();
    }
    const std::string& device() const { return device_; }
    // Does not wait for an effect. A test that needs one has to watch for it, in the monitor's
    // output or through ask().
    void tell(const std::string& command) { child_.writeInput(command + "\n"); }
    // A line of the simulator's answer to `command` that contains `part`.
    std::string ask(const std::string& command, const std::string& part) {
        child_.writeInput(command + "\n");
        // Lines before the match are passed over. The result is empty when no matching line came.
        return child_.readLine([&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

private:
    Process child_;
    std::string device_;
};

struct DeviceCase {
    const char* name;
    // The two option lists of a row belong together: a scale started with --address 5 is spoken to
    // with --scale 5, one with --echo with --rs485.
    Args simulator;
    Args scalectl;
};

const DeviceCase kDevices[] = {
    {"plain", {}, {}},
    {"addressed", {"--address", "5"}, {"--scale", "5"}},
    {"rs485_echo", {"--echo"}, {"--rs485"}},
};

class Devices : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(Devices, SerialAndKeysReachTheScale) {
    // One simulator serves both runs below, so the second also shows that the device can be opened
    // again after the first has ended.
    SimulatorProgram sim(GetParam().simulator + Args{"--serial", "4711"});
    ASSERT_FALSE(sim.device().empty());
    const Args base = Args{SCALECTL_PROGRAM, "--sleep-scale", "0.2", "--device", sim.device()} + GetParam().scalectl;

    const Result serial = run(base + Args{"--json", "serial"});
    ASSERT_EQ(serial.exitCode, 0) << describe(serial);
    EXPECT_EQ(json::parse(serial.out), (json{{"serial", "4711"}}));

    const Result keys = run(base + Args{"keys", "off"});
    ASSERT_EQ(keys.exitCode, 0) << describe(keys);
    // Asks the simulator for its own state: "done" from scalectl would not prove that the keys
    // were really locked at the scale.
    const std::string status = sim.ask("status", "keys ");
    EXPECT_NE(status.find("keys off"), std::string::npos) << status;
}

// A scale that stops answering while a script monitors with --exit-on-loss: the run ends with
// exit code 1 once no fresh weight has come for that long, and the program ends with the driver
// deleted (the simulator sees the port closed and goes on).
TEST(Scalectl, ScaleFallsSilentWhileMonitoring) {
    SimulatorProgram sim({"--load", "1"});
    ASSERT_FALSE(sim.device().empty());
    Process c({SCALECTL_PROGRAM, "--sleep-scale", "0.2", "--device", sim.device(), "monitor", "--interval", "20",
             "--exit-on-loss", "0.5"});
    // A first weight has to be seen before the fault. Otherwise the run could fail at its start,
    // which has a different message from the loss tested here.
    ASSERT_NE(c.readLine([](const std::string& l) { return l.find("1.000 kg") != std::string::npos; }), "");
    sim.tell("fault noreply 1");
    const Result r = c.finish();
    EXPECT_FALSE(r.hung);
    // The process is not told to stop: the loss alone must end it, with 1 and no signal.
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_NE(r.err.find("monitor: no fresh weight within 0.5 s (no weight: no answer from the line)"),
              std::string::npos)
        << r.err;
    // The fault belongs to the simulator and would outlast the monitor, so it has to be lifted
    // before the second run, which must find the same device usable again.
    sim.tell("fault off");
    const Result again = run({SCALECTL_PROGRAM, "--sleep-scale", "0.2", "--device", sim.device(), "weigh"});
    EXPECT_EQ(again.exitCode, 0) << describe(again);
}

// The monitor shows the moment the driver drops the weight, and why, then the weight again when it
// returns, and goes on: a fatal error of the scale, a silent line, a device that is unplugged.
TEST(Scalectl, MonitorShowsWhyThereIsNoWeightAndGoesOn) {
    TempDir dir;
    // The monitor is given this link instead of the simulator's own device path. The simulator is
    // declared after dir and so has ended before the directory goes.
    const std::string link = dir.path + "/scale";
    SimulatorProgram sim({"--load", "1", "--link", link});
    ASSERT_FALSE(sim.device().empty());
    Process c({SCALECTL_PROGRAM, "--sleep-scale", "0.2", "--device", link, "monitor", "--interval", "20"});
    // Compares the complete line, so neither a "no weight" line nor an unstable weight is taken
    // for the return.
    const auto weight = [](const std::string& l) { return l == "1.000 kg  stable  no tare"; };
    ASSERT_NE(c.readLine(weight), "");
    struct Drop {
        const char* fault;
        const char* line;
        // nullptr when the fault ends by itself, as "unplug 1" does.
        const char* end;
    };
    for (const Drop& d : {Drop{"error fatal", "no weight: the scale reports a fatal error (3)", "error none"},
                          Drop{"fault noreply 1", "no weight: no answer from the line", "fault off"},
                          Drop{"unplug 1", "no weight: device gone", nullptr}}) {
        sim.tell(d.fault);
        // The line for the drop is awaited before the fault is lifted; lifted sooner, the fault
        // might pass unnoticed. The text after << is evaluated only when the check fails, so
        // finish() does not end the monitor in a good run.
        EXPECT_NE(c.readLine([&](const std::string& l) { return l == d.line; }), "") << d.fault << describe(c.finish());
        if (d.end) sim.tell(d.end);
        EXPECT_NE(c.readLine(weight), "") << "after " << d.fault;
    }
    c.signal(SIGINT);
    const Result r = c.finish();
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    // The drops are part of the monitor's normal output, so three of them leave standard error
    // empty and the exit code at 0.
    EXPECT_EQ(r.err, "");
}

// --exit-on-loss 0 ends at a dropped weight, not at a sample whose weight is still under way.
TEST(Scalectl, ExitOnLossZeroLeavesAHealthyScaleAlone) {
    // With a tolerance of 0 a single sample wrongly counted as lost would end the run, and thirty
    // samples at a short interval give it many chances.
    const Result r = run(fast({"load 1 kg"}) + Args{"monitor", "--count", "30", "--interval", "10", "--exit-on-loss", "0"});
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(r.out.find("no weight"), std::string::npos) << r.out;
}

// The same drop in JSON and CSV: a line without a weight that says why, and the error state.
TEST(Scalectl, MonitorShowsTheDropInJsonAndCsv) {
    struct Row {
        Args format;
        // Returns true for the line of the drop. It sees ordinary weight lines as well and must
        // pass over them without a failure.
        std::function<bool(const std::string&)> isDrop;
    };
    const Row rows[] = {
        {{"--json"},
         [](const std::string& l) {
             const json j = json::parse(l);
             // An ordinary line has no "weight" key; the line of the drop has one whose value is
             // null. The checks below therefore run on the drop alone.
             if (!j.contains("weight")) return false;
             EXPECT_EQ(j.at("weight"), nullptr) << l;
             EXPECT_EQ(j.at("reason").at("kind"), "scale-error") << l;
             EXPECT_EQ(j.at("reason").at("text"), "the scale reports a fatal error (3)") << l;
             EXPECT_EQ(j.at("reason").at("error"), (json{{"code", 3}, {"meaning", "the scale reports a fatal error"}}));
             return true;
         }},
        {{"--format", "csv"},
         [](const std::string& l) {
             // The eight columns from value to tare_kind are empty, then come error 3 and its
             // meaning, an empty sequence and the reason in no_weight.
             return std::regex_match(
                 l, std::regex(R"(\d{4}-[^,]+Z,,,,,,,,,3,the scale reports a fatal error,,the scale reports a fatal error \(3\))"));
         }},
    };
    for (const Row& row : rows) {
        // A new simulator for each format, so that the second row does not depend on how the first
        // one ended.
        SimulatorProgram sim({"--load", "1"});
        ASSERT_FALSE(sim.device().empty());
        Process c(Args{SCALECTL_PROGRAM, "--sleep-scale", "0.2", "--device", sim.device(), "monitor", "--interval", "20"} +
                row.format);
        const auto weight = [](const std::string& l) { return l.find("1.0") != std::string::npos; };
        ASSERT_NE(c.readLine(weight), "");
        sim.tell("error fatal");
        // As above, the drop has to be seen before the error is cleared, or the monitor might
        // never print it.
        EXPECT_NE(c.readLine(row.isDrop), "") << row.format[0];
        sim.tell("error none");
        EXPECT_NE(c.readLine(weight), "") << row.format[0];
        c.signal(SIGINT);
        EXPECT_EQ(c.finish().exitCode, 0);
    }
}

// A port that vanishes while scalectl monitors (an adapter pulled out): the log holds the "gone"
// line, the driver's first failures and a count of the rest, then "back", and not a line every
// 30 ms for the whole outage (the driver's "no reply" and "execute() failed" come in pairs, which
// the collapse of single repeated lines did not catch).
TEST(Scalectl, AnUnplugLeavesAFewLogLinesNotAFlood) {
    TempDir dir;
    const std::string link = dir.path + "/scale", logFile = dir.path + "/host.log";
    SimulatorProgram sim({"--load", "1", "--link", link});
    ASSERT_FALSE(sim.device().empty());
    Process c({SCALECTL_PROGRAM, "--sleep-scale", "0.2", "--device", link, "--log", logFile, "monitor", "--interval",
             "20"});
    ASSERT_NE(c.readLine([](const std::string& l) { return l.find("1.000 kg") != std::string::npos; }), "");
    // The device comes back by itself, so the test needs no second command and waits for the log
    // to say so.
    sim.tell("unplug 1.5");
    // Reads the file from the start at each call, since the program is still writing to it while
    // the test polls.
    const auto logLines = [&] {
        std::ifstream in(logFile);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    };
    const auto count = [](const std::vector<std::string>& lines, const std::string& part) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    const std::string back = "serial port " + link + " back";
    // Polls for at most 400 times 50 ms, 20 seconds in all. Running out is no failure here; the
    // count of "back" lines further down then finds none.
    for (int i = 0; i < 400 && count(logLines(), back) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.signal(SIGINT);
    // The program has to end before the final reading, so that the lines it writes at the end are
    // counted too.
    EXPECT_EQ(c.finish().exitCode, 0);

    // From here on the log no longer changes; the text joined below is shown with a failed check.
    const std::vector<std::string> lines = logLines();
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    EXPECT_EQ(count(lines, "serial port " + link + " gone: "), 1) << all;
    EXPECT_EQ(count(lines, back), 1) << all;
    // Without the collapse of groups: about 40 pairs in 1.5 s.
    EXPECT_GE(count(lines, " repeated "), 1) << all;
    // A margin above the few lines expected, yet far below the roughly 80 lines that 40 pairs
    // would make.
    EXPECT_LE(lines.size(), 16u) << all;
}

// Two programs on one device: the second is told who has it, and gets it once the first is done.
TEST(Scalectl, ASecondProgramOnTheSameDeviceIsToldItIsBusy) {
    SimulatorProgram sim({"--load", "1"});
    ASSERT_FALSE(sim.device().empty());
    const Args base{SCALECTL_PROGRAM, "--sleep-scale", "0.2", "--device", sim.device()};
    Process first(base + Args{"monitor", "--interval", "20"});
    // The printed weight proves that the first program has the device open. Without this wait the
    // second could win the race and get it.
    ASSERT_NE(first.readLine([](const std::string& l) { return l.find("1.000 kg") != std::string::npos; }), "");

    const Result second = run(base + Args{"weigh"});
    EXPECT_EQ(second.exitCode, 1) << describe(second);
    // The message names the holder by process number. first runs scalectl directly and not through
    // a shell, so its pid() is the number to expect.
    EXPECT_NE(second.err.find("cannot open " + sim.device() + ": port busy: " + sim.device() + " is in use by process " +
                              std::to_string(first.pid()) + " (scalectl)"),
              std::string::npos)
        << second.err;

    first.signal(SIGINT);
    // Waits for the first program's end; only then is the device sure to be free for the third
    // run.
    EXPECT_EQ(first.finish().exitCode, 0);
    const Result third = run(base + Args{"weigh"});
    EXPECT_EQ(third.exitCode, 0) << describe(third);
}

INSTANTIATE_TEST_SUITE_P(Scalectl, Devices, ::testing::ValuesIn(kDevices),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace scalectltest
