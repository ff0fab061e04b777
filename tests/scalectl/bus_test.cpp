// scalectl on a line of several scales: scan, and monitor with several --scale numbers, against the
// xbpisim program serving several addresses on one pty.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "process.h"

namespace scalectltest {
namespace {

using nlohmann::json;




// xbpisim with several addresses on one line.
class Line {
public:
    explicit Line(const Args& options) : child_(Args{XBPISIM_PROGRAM} + options) {
        const std::string line = child_.readLine([](const std::string& l) { return l.rfind("device: ", 0) == 0; });
        if (!line.empty()) device_ = line.substr(8);
    }
    ~Line() {
        child_.closeInput();
        child_.finish();
    }
    Args scalectl(const Args& rest) const {
        return Args{SCALECTL_PROGRAM, "--sleep-scale", "0.2", "--device", device_} + rest;
    }
    void tell(const std::string& command) {
        child_.writeInput(command + "\n");
        child_.readLine([](const std::string& l) { return l == "ok"; });
    }
    const std::string& device() const { return device_; }

private:
    Process child_;
    std::string device_;
};

TEST(ScalectlBus, ScanFindsExactlyTheScalesOnTheLine) {
    Line line({"--address", "3,7,12,47", "--serial", "31,71,1212,4747"});
    ASSERT_FALSE(line.device().empty());
    const Result r = run(line.scalectl({"--json", "scan"}));
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    std::map<int, std::string> found;
    for (const json& j : jsonLines(r.out)) found[j.at("scale").get<int>()] = j.at("serial").get<std::string>();
    EXPECT_EQ(found, (std::map<int, std::string>{{3, "31"}, {7, "71"}, {12, "1212"}, {47, "4747"}})) << r.out;

    const Result part = run(line.scalectl({"scan", "--range", "5-12"}));
    ASSERT_EQ(part.exitCode, 0) << describe(part);
    EXPECT_EQ(part.out, "scale 7  serial 71\nscale 12  serial 1212\n");
}

TEST(ScalectlBus, ScanListsAScaleInAnErrorStateToo) {
    Line line({"--no-pace", "--address", "3,9"});
    line.tell("3 error fatal");  // it answers, but gives no weight
    const Result r = run(line.scalectl({"scan", "--range", "1-10"}));
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(r.out, "scale 3  serial 123003\nscale 9  serial 123009\n");
}

TEST(ScalectlBus, ScanOfARangeWithoutScalesFails) {
    Line line({"--address", "3"});
    const Result r = run(line.scalectl({"scan", "--range", "20-22"}));
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_NE(r.err.find("scalectl: no scale answered on " + line.device() + " (scale numbers 20-22"), std::string::npos)
        << r.err;
}

TEST(ScalectlBus, MonitorShowsEachScaleWithItsOwnWeight) {
    Line line({"--no-pace", "--address", "1,2,5"});
    line.tell("1 load 1.5 kg");
    line.tell("2 load 2.5 kg");
    line.tell("5 load 5.5 kg");
    const Result r = run(line.scalectl({"--scale", "1,2", "--scale", "5", "--json", "monitor", "--count", "3",
                                        "--interval", "10"}));
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    const std::vector<json> samples = jsonLines(r.out);
    ASSERT_EQ(samples.size(), 9u) << r.out;
    const std::map<int, double> loads{{1, 1.5}, {2, 2.5}, {5, 5.5}};
    std::map<int, int> seen;
    for (const json& s : samples) {
        const int scale = s.at("scale").get<int>();
        ++seen[scale];
        EXPECT_DOUBLE_EQ(s.at("value").get<double>(), loads.at(scale)) << s.dump();
    }
    EXPECT_EQ(seen, (std::map<int, int>{{1, 3}, {2, 3}, {5, 3}}));

    const Result text = run(line.scalectl({"--scale", "2,5", "monitor", "--count", "1"}));
    ASSERT_EQ(text.exitCode, 0) << describe(text);
    EXPECT_EQ(text.out, "scale 2  2.500 kg  stable  no tare\nscale 5  5.500 kg  stable  no tare\n");
}

// One scale of the line drops its weight: its lines say why, the other's go on with weights.
TEST(ScalectlBus, MonitorShowsTheDropOfOneScale) {
    Line line({"--no-pace", "--address", "1,2"});
    line.tell("2 load 2.5 kg");
    Process c(line.scalectl({"--scale", "1,2", "monitor", "--interval", "10"}));
    ASSERT_NE(c.readLine([](const std::string& l) { return l == "scale 2  2.500 kg  stable  no tare"; }), "");
    line.tell("2 error fatal");
    EXPECT_NE(c.readLine([](const std::string& l) { return l == "scale 2  no weight: the scale reports a fatal error (3)"; }),
              "");
    EXPECT_NE(c.readLine([](const std::string& l) { return l == "scale 1  0.000 kg  stable  no tare"; }), "");
    line.tell("2 error none");
    EXPECT_NE(c.readLine([](const std::string& l) { return l == "scale 2  2.500 kg  stable  no tare"; }), "");
    c.signal(SIGINT);
    const Result r = c.finish();
    EXPECT_EQ(r.exitCode, 0) << describe(r);
}

TEST(ScalectlBus, SeveralScalesOnOneTcpPort) {
    Line line({"--no-pace", "--tcp", "0", "--address", "1,2"});
    ASSERT_EQ(line.device().rfind("tcp://127.0.0.1:", 0), 0u) << line.device();
    line.tell("2 load 2.5 kg");
    const Result r = run(line.scalectl({"--scale", "1,2", "monitor", "--count", "1"}));
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(r.out, "scale 1  0.000 kg  stable  no tare\nscale 2  2.500 kg  stable  no tare\n");
}

TEST(ScalectlBus, MonitorNamesAScaleThatDoesNotAnswer) {
    Line line({"--no-pace", "--address", "1,2"});
    const Result r = run(line.scalectl({"--scale", "1,4", "monitor", "--count", "1"}));
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_NE(r.err.find("scalectl: no weight from scale 4 on " + line.device()), std::string::npos) << r.err;
}

TEST(ScalectlBus, SeveralScaleNumbersAreForMonitorAndScanOnly) {
    for (const Args& args : {Args{"--scale", "1,2", "weigh"}, Args{"--scale", "1,1", "monitor"},
                             Args{"scan", "--range", "9-3"}, Args{"scan", "--range", "x"}}) {
        const Result r = run(Args{SCALECTL_PROGRAM} + args);
        EXPECT_EQ(r.exitCode, 2) << describe(r);
    }
}

TEST(ScalectlBus, ScanOnTheSimulatedLine) {
    const Result r = run({SCALECTL_PROGRAM, "--sleep-scale", "0.2", "--scale", "2,6", "scan", "--range", "1-8"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(r.out, "scale 2  serial 123002\nscale 6  serial 123006\n");
}

}  // namespace
}  // namespace scalectltest
