// The gateway's parts without a broker or a socket: the command parser, the configuration's
// names and addresses, the weight JSON, the board's listeners.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "command.h"
#include "device_watch.h"
#include "gateway_config.h"
#include "kxconfig.h"
#include "kxrsc.h"
#include "metrics.h"
#include "reconnect_pause.h"
#include "scale_board.h"
#include "scale_status.h"
#include "secret.h"
#include "test_platform.h"
#include "weight_json.h"

namespace scaled {
namespace {

using Json = nlohmann::json;

// The rows run through parseCommand and the result is compared with the table. A command without
// an id and one with an explicit null id both come out with a JSON null, while a given id keeps
// its JSON type: 17 stays a number and "z-1" a string.
TEST(GatewayCommand, AcceptsEachOpWithWhatItNeeds) {
    struct Case {
        const char* text;
        Op op;
        double value;
        const char* unit;
        Json id;
    };
    // The 0 and "" in the rows without a value are fillers that nothing compares. The two
    // preset-tare rows show that value and unit are taken as sent: 250 g stays 250 in g and is not
    // turned into 0.25 kg.
    const Case cases[] = {
        {R"({"op":"tare"})", Op::Tare, 0, "", nullptr},
        {R"({"op":"zero","id":"z-1"})", Op::Zero, 0, "", "z-1"},
        {R"({"op":"clear-tare","id":17})", Op::ClearTare, 0, "", 17},
        {R"({"op":"weigh-stable","id":null})", Op::WeighStable, 0, "", nullptr},
        {R"({"op":"preset-tare","value":0.5,"unit":"kg","id":"p"})", Op::PresetTare, 0.5, "kg", "p"},
        {R"({"op":"preset-tare","value":250,"unit":"g"})", Op::PresetTare, 250, "g", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Command cmd;
        std::string error;
        Json id;
        ASSERT_TRUE(parseCommand(c.text, cmd, error, id)) << error;
        EXPECT_EQ(cmd.op, c.op);
        EXPECT_EQ(cmd.id, c.id);
        // Value and unit are looked at for preset-tare alone, because it is the one op in the
        // table that carries them.
        if (c.op == Op::PresetTare) {
            EXPECT_EQ(cmd.value.valueAsDouble(), c.value);
            EXPECT_EQ(cmd.value.unit().str(), c.unit);
        }
    }
}

// A refused command still has to be answered, so parseCommand hands the id out through its own
// parameter, apart from the command. With {"op":5,"id":"a"} the op fails, yet the id "a" comes
// back and the reply can be matched to its request.
TEST(GatewayCommand, RefusesWhatIsNoCommandAndKeepsItsId) {
    struct Case {
        std::string text;
        const char* error;
        Json id;
    };
    // The error column holds a part of the message, not the whole. Op names and units are matched
    // with their case, so "TARE" and "KG" are refused. 1e400 is too large for a double, which the
    // JSON parser already rejects, hence "not JSON" and no complaint about the value. The last row
    // is one byte over the limit and consists of blanks: it must be refused for its length, before
    // the parser could call it not JSON.
    const Case cases[] = {
        {"", "not JSON", nullptr},
        {"{", "not JSON", nullptr},
        {"\"tare\"", "not a JSON object", nullptr},
        {R"({"op":5,"id":"a"})", "op missing", "a"},
        {R"({"op":"TARE","id":"b"})", "unknown op", "b"},
        {R"({"op":"tare","id":[1]})", "id must be", nullptr},
        {R"({"op":"preset-tare","value":"0.5","unit":"kg"})", "value must be a number", nullptr},
        {R"({"op":"preset-tare","value":0.5})", "needs value and unit", nullptr},
        {R"({"op":"preset-tare","value":1e400,"unit":"kg"})", "not JSON", nullptr},
        {R"({"op":"preset-tare","value":0.5,"unit":"KG"})", "unit", nullptr},
        {R"({"op":"zero","unit":"kg"})", "takes no value", nullptr},
        {std::string(kMaxCommandBytes + 1, ' '), "longer than", nullptr},
    };
    for (const Case& c : cases) {
        // The trace is cut to 60 characters, as the over-long row would otherwise fill the test's
        // output with blanks.
        SCOPED_TRACE(c.text.substr(0, 60));
        Command cmd;
        std::string error;
        Json id;
        EXPECT_FALSE(parseCommand(c.text, cmd, error, id));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // An id that is itself refused, such as the array [1], comes back as null, so the reply
        // does not echo it.
        EXPECT_EQ(id, c.id);
        // The reply to a refusal is built from what parseCommand gave back alone: the id and the
        // error text, which must reach the sender unchanged.
        const Json reply = replyJson(id, nullptr, ReplyCode::Invalid, error);
        EXPECT_EQ(reply["ok"], false);
        EXPECT_EQ(reply["error"], error);
    }
}

TEST(GatewayConfig, BrokerUrlsAndListenAddresses) {
    struct Url {
        const char* text;
        bool ok;
        bool tls;
        const char* host;
        int port;
    };
    // Without a port the scheme decides: 1883 for mqtt and 8883 for mqtts. An IPv6 host is written
    // in brackets, which are gone from the parsed host, and a slash at the end is accepted. Ports
    // 0 and 99999 lie outside 1 to 65535, and a user and password inside the url are refused.
    const Url urls[] = {
        {"mqtt://127.0.0.1:1883", true, false, "127.0.0.1", 1883},
        {"mqtt://broker.plant", true, false, "broker.plant", 1883},
        {"mqtts://broker.plant", true, true, "broker.plant", 8883},
        {"mqtts://[::1]:8884/", true, true, "::1", 8884},
        {"http://broker:1883", false, false, "", 0},
        {"mqtt://user:pw@broker", false, false, "", 0},
        {"mqtt://broker:0", false, false, "", 0},
        {"mqtt://broker:99999", false, false, "", 0},
        {"mqtt://", false, false, "", 0},
    };
    for (const Url& u : urls) {
        SCOPED_TRACE(u.text);
        BrokerAddress s;
        std::string error;
        // ASSERT rather than EXPECT: when the verdict is not the expected one, the address in s
        // means nothing and the comparisons below would only add noise.
        ASSERT_EQ(parseBrokerUrl(u.text, s, error), u.ok) << error;
        if (!u.ok) {
            // The url may carry a password: it is not repeated beyond what was configured.
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(s.tls, u.tls);
        EXPECT_EQ(s.host, u.host);
        EXPECT_EQ(s.port, u.port);
    }
    struct Listen {
        const char* text;
        bool ok;
        bool enabled;
        const char* host;
        int port;
    };
    // An empty text is valid and means no HTTP server, which differs from a text that is refused:
    // the first row has ok true and enabled false. An IPv6 address needs its brackets, because in
    // ::1:8080 nothing tells the port from the address. A port or a host alone is refused too.
    const Listen listens[] = {
        {"", true, false, "", 0},
        {"127.0.0.1:8080", true, true, "127.0.0.1", 8080},
        {":8080", true, true, "127.0.0.1", 8080},  // no host: loopback, never every interface
        {"0.0.0.0:80", true, true, "0.0.0.0", 80},
        {"[::1]:8080", true, true, "::1", 8080},
        {"8080", false, false, "", 0},
        {"localhost", false, false, "", 0},
        {"::1:8080", false, false, "", 0},
    };
    for (const Listen& l : listens) {
        SCOPED_TRACE(l.text);
        HttpSettings s;
        std::string error;
        ASSERT_EQ(parseListen(l.text, s, error), l.ok) << error;
        if (!l.ok) continue;
        EXPECT_EQ(s.enabled, l.enabled);
        // Host and port are compared only for a server that is switched on; the empty text's row
        // has just fillers there.
        if (!l.enabled) continue;
        EXPECT_EQ(s.host, l.host);
        EXPECT_EQ(s.port, l.port);
    }
    // Names become one level of an MQTT topic, so the level separator / and the wildcards + and #
    // cannot stand in them. Blanks, letters outside ASCII and the empty name are refused as well,
    // and so is a name of 65 characters.
    for (const char* good : {"filler1", "Line-2", "a_b.c"}) EXPECT_TRUE(isTopicName(good)) << good;
    for (const char* bad : {"", "a/b", "a+", "#", "a b", "ü"}) EXPECT_FALSE(isTopicName(bad)) << bad;
    EXPECT_FALSE(isTopicName(std::string(65, 'a')));
}

// The configuration text read as the gateway reads its file; the problems it gives.
std::vector<std::string> problemsOf(const std::string& text) {
    // The folder gives each call a file of its own, so that calls do not read each other's text.
    kxtest::TempDir dir("scaled-config-");
    const std::string path = dir.file("scaled.ini");
    // The stream is a temporary that is closed at the end of this statement, so the text is in the
    // file before load opens it.
    std::ofstream(path) << text;
    // The loaded configuration is not an object of this function but state shared by the whole
    // process. It is cleared before the load, so that blocks of an earlier text do not mix in, and
    // again at the end, so that none stay for the next test.
    KXConfig::clear();
    EXPECT_TRUE(KXConfig::load(path));
    GatewaySettings settings;
    std::vector<std::string> problems;
    const bool ok = readGatewaySettings(settings, problems);
    // The return value and the list must agree: true exactly when no problem was noted. Callers of
    // this helper therefore need to look only at the list.
    EXPECT_EQ(ok, problems.empty());
    KXConfig::clear();
    return problems;
}

TEST(GatewayConfig, SeveralBrokersAreTriedInTheirOrderAndEachUrlIsChecked) {
    struct List {
        const char* text;
        std::vector<std::string> hosts;  // host:port in order; empty: refused
        bool tls;
        std::vector<const char*> errors;  // the start of each problem, in order
    };
    const List lists[] = {
        {"mqtt://a.plant", {"a.plant:1883"}, false, {}},
        {"mqtt://a.plant,mqtt://b.plant:1884", {"a.plant:1883", "b.plant:1884"}, false, {}},
        {" mqtt://a.plant , mqtt://[::1]:1885\tmqtt://c ", {"a.plant:1883", "::1:1885", "c:1883"}, false, {}},
        {"mqtts://a.plant mqtts://b.plant", {"a.plant:8883", "b.plant:8883"}, true, {}},
        {"", {}, false, {"url '' does not begin with mqtt://"}},
        {" , ", {}, false, {"url ' , ' does not begin with mqtt://"}},
        {"mqtt://a, http://b, mqtt://c:0", {}, false, {"url 'http://b' does not begin", "url 'mqtt://c:0': port '0'"}},
        {"mqtt://a mqtt://A:1883", {}, false, {"url names the broker mqtt://A:1883 twice"}},
        {"mqtts://a, mqtt://b", {}, false, {"url mixes mqtt:// and mqtts:// brokers"}},
    };
    for (const List& l : lists) {
        SCOPED_TRACE(l.text);
        MqttSettings s;
        std::vector<std::string> errors;
        ASSERT_EQ(parseBrokerUrls(l.text, s, errors), l.errors.empty());
        // The sizes must match before the loop below, which uses one index for both lists.
        ASSERT_EQ(errors.size(), l.errors.size());
        // find() giving 0 means that the error begins with the expected text; what follows it is
        // left open.
        for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i].find(l.errors[i]), 0u) << errors[i];
        if (!l.errors.empty()) continue;
        std::vector<std::string> hosts;
        for (const BrokerAddress& b : s.brokers) {
            hosts.push_back(b.host + ":" + std::to_string(b.port));
            EXPECT_EQ(b.tls, l.tls);
        }
        EXPECT_EQ(hosts, l.hosts);
        EXPECT_EQ(s.tls, l.tls);
    }
    // Every bad url of a list is a problem on the key's line.
    const std::vector<std::string> problems =
        problemsOf("[GATEWAY/MQTT]\nurl = mqtt://a, mqtt://b:x, ftp://c\n[SCALE/a]\ndevice = /dev/ttyUSB0\n");
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0], "line 2: [GATEWAY/MQTT] url 'mqtt://b:x': port 'x' is not a number from 1 to 65535");
    EXPECT_EQ(problems[1].find("line 2: [GATEWAY/MQTT] url 'ftp://c' does not begin"), 0u) << problems[1];
}

TEST(GatewayConfig, UnknownBlocksKeysAndValuesOutOfRangeAreErrorsWithTheirLine) {
    const std::string scale = "[SCALE/a]\ndevice = /dev/ttyUSB0\n";
    EXPECT_TRUE(problemsOf(scale).empty());
    EXPECT_TRUE(problemsOf("[HOST/SERIAL]\ntimeUnitMs = 2\n[DRIVERS/XBPI]\nRS485 = false\n[GATEWAY/MQTT]\n"
                           "HeartBeat = 10\n" + scale)
                    .empty())
        << "the host's blocks, and keys in another case, are fine";
    struct Case {
        std::string text;
        const char* problem;
    };
    const Case cases[] = {
        {"[GATEWAY/MQTT]\nheartbeet = 5\n" + scale, "line 2: [GATEWAY/MQTT] unknown key 'heartbeet'; did you mean 'heartbeat'?"},
        {"[GATEWAY/MQQT]\nurl = mqtt://x\n" + scale, "line 2: unknown block [GATEWAY/MQQT]; did you mean [GATEWAY/MQTT]?"},
        {"[GATEWAY/HTTP]\nlisten = :8080\ntokn = x\n" + scale, "line 3: [GATEWAY/HTTP] unknown key 'tokn'; did you mean 'token'?"},
        {"[SCALES/a]\ndevice = /dev/ttyUSB0\n" + scale, "line 2: unknown block [SCALES/a]; did you mean [SCALE/a]?"},
        {scale + "devise = /dev/ttyUSB1\n", "line 3: [SCALE/a] unknown key 'devise'; did you mean 'device'?"},
        {"[GATEWAY/MQTT]\nheartbeat = 0\n" + scale, "line 2: [GATEWAY/MQTT] heartbeat '0' is not a whole number of seconds from 1 to 3600"},
        {"[GATEWAY/MQTT]\nheartbeat = 3601\n" + scale, "line 2: [GATEWAY/MQTT] heartbeat '3601' is not"},
        {"[GATEWAY/MQTT]\nheartbeat = 2.5\n" + scale, "line 2: [GATEWAY/MQTT] heartbeat '2.5' is not"},
        {scale + "number = 48\n", "line 3: [SCALE/a] number '48' is not a scale number from 1 to 47"},
        {scale + "rs485 = maybe\n", "line 3: [SCALE/a] rs485 'maybe' is not a truth value"},
        {"[GATEWAY/MQTT]\n\nurl = http://x\n" + scale, "line 3: [GATEWAY/MQTT] url 'http://x'"},
        {"[GATEWAY/HTTP]\nlisten = 8080\n" + scale, "line 2: [GATEWAY/HTTP] listen '8080'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<std::string> problems = problemsOf(c.text);
        // The message asks for the first problem only when there is one, since this check also
        // fails on an empty list.
        ASSERT_EQ(problems.size(), 1u) << (problems.empty() ? "" : problems.front() + " ...");
        EXPECT_EQ(problems[0].find(c.problem), 0u) << problems[0];
    }
    // Every problem of the file, not only the first.
    EXPECT_EQ(problemsOf("[GATEWAY/MQTT]\nheartbeat = 0\nhost = x\n[GATEWAY/WEB]\nport = 1\n" + scale + "speed = 9\n").size(), 4u);
}

// Two scales may share a line when their numbers differ, so the check has to see through different
// spellings of one line. It also has to notice blocks whose names differ only in case.
TEST(GatewayConfig, OneLineUnderTwoNamesRepeatedBlocksAndDotNamesAreRefused) {
    kxtest::TempDir dir("scaled-lines-");
    const std::string tty = dir.file("ttyS9"), link = dir.file("scale-line");
    // An ordinary file does for the tty and a real symlink for its second name: the comparison
    // follows the link in the file system, which a made-up path could not show.
    std::ofstream(tty) << "";
    ASSERT_EQ(::symlink(tty.c_str(), link.c_str()), 0);
    const auto scale = [](const std::string& name, const std::string& device, const std::string& number) {
        return "[SCALE/" + name + "]\ndevice = " + device + "\n" + (number.empty() ? "" : "number = " + number + "\n");
    };
    struct Case {
        std::string text;
        const char* problem;  // "": none
    };
    // A symlink and its target may share a line under two numbers, but two spellings of one TCP
    // address are refused even then, and must be written alike. Another port is another line. On a
    // shared line both scales need a number, whichever of them lacks it. The names . and .. are
    // refused, while ... is accepted.
    const Case cases[] = {
        {scale("a", tty, "1") + scale("b", link, "1"),
         "line 5: [SCALE/b] uses the same line and number as [SCALE/a] (" },
        {scale("a", tty, "1") + scale("b", link, "2"), ""},  // a symlink and its tty: one line, shared
        {scale("a", "tcp://127.0.0.1:4001", "1") + scale("b", "tcp://localhost:4001", "1"),
         "line 5: [SCALE/b] uses the same line and number as [SCALE/a] (tcp://localhost:4001 is tcp://127.0.0.1:4001)"},
        {scale("a", "tcp://127.0.0.1:4001", "1") + scale("b", "tcp://localhost:4001", "2"),
         "line 5: [SCALE/b] device tcp://localhost:4001 is the line of [SCALE/a] written another way"},
        {scale("a", "tcp://127.0.0.1:4001", "1") + scale("b", "tcp://127.0.0.1:4002", "1"), ""},
        {scale("a", tty, "3") + scale("b", tty, ""),
         "line 5: [SCALE/b] shares its line with [SCALE/a], and has no number: on a shared line every scale needs"},
        {scale("a", tty, "") + scale("b", link, "4"),
         "line 4: [SCALE/b] shares its line with [SCALE/a] ("},
        {scale("a", tty, "") + scale("a", dir.file("ttyS8"), ""),
         "line 3: [SCALE/a] is written twice (first at line 1); give each block once"},
        {scale("a", tty, "") + scale("A", dir.file("ttyS8"), ""),
         "line 3: [SCALE/A] is [SCALE/a] (line 1) in another case"},
        {"[GATEWAY/MQTT]\nid = x\n[GATEWAY/mqtt]\nprefix = y\n" + scale("a", tty, ""),
         "line 3: [GATEWAY/mqtt] is [GATEWAY/MQTT] (line 1) in another case"},
        {scale(".", tty, "") + scale("b", dir.file("ttyS8"), ""), "[SCALE/.] the name is not a topic name"},
        {scale("..", tty, "") + scale("b", dir.file("ttyS8"), ""), "[SCALE/..] the name is not a topic name"},
        {scale("...", tty, ""), ""},
        // RS485 is each line's: mixed across lines, agreed on one.
        {scale("a", tty, "") + "rs485 = true\n" + scale("b", dir.file("ttyS8"), ""), ""},
        {scale("a", tty, "1") + "rs485 = true\n" + scale("b", tty, "2") + "rs485 = true\n", ""},
        {scale("a", tty, "1") + "rs485 = true\n" + scale("b", tty, "2"),
         "line 6: [SCALE/b] shares its line with [SCALE/a] but not its rs485"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<std::string> problems = problemsOf(c.text);
        if (!*c.problem) {
            // The message is evaluated only when the check fails, that is when there is a first
            // problem to show; on an empty list front() is not called.
            EXPECT_TRUE(problems.empty()) << problems.front();
            continue;
        }
        ASSERT_EQ(problems.size(), 1u) << (problems.empty() ? "" : problems.front() + " ...");
        EXPECT_EQ(problems[0].find(c.problem), 0u) << problems[0];
    }
    // Dots are allowed inside a name, as in a_b.c, so these two need a refusal of their own.
    EXPECT_FALSE(isTopicName("."));
    EXPECT_FALSE(isTopicName(".."));
}

// Case does not count in the distance, so a key typed in capitals is 0 steps away. From kitten to
// sitting it takes three: k to s, e to i, and a g at the end. Both misspelled keys below lack one
// letter of their hint, a distance of 1.
TEST(GatewayConfig, NearestNameIsTheHint) {
    EXPECT_EQ(editDistance("heartbeat", "HEARTBEAT"), 0u);
    EXPECT_EQ(editDistance("kitten", "sitting"), 3u);
    EXPECT_EQ(nearestName("usrname", {"url", "username", "password"}), "username");
    EXPECT_EQ(nearestName("certfil", {"cafile", "certfile", "keyfile"}), "certfile");
}

TEST(GatewayState, OpenFailuresAndDriverStatesGetTheirReason) {
    struct Case {
        Reason got;
        const char* code;
        const char* text;
    };
    // For most failed opens the text is what the system said, with the "cannot open serial port"
    // part cut off; for a busy port "port busy:" goes too, which leaves who holds it. The row with
    // false as its last argument is the missing device, whose text is made from the path. A Reason
    // built without arguments already means "starting", so a scale has a reason before anything
    // was heard from it.
    const Case cases[] = {
        {reason::openFailure("/dev/ttyUSB0", "cannot open serial port 1 (/dev/ttyUSB0): port busy: /dev/ttyUSB0 is in use by process 12 (minicom)", true),
         "device-busy", "/dev/ttyUSB0 is in use by process 12 (minicom)"},
        {reason::openFailure("/dev/ttyUSB0", "cannot open serial port 1 (/dev/ttyUSB0): No such file or directory", false),
         "device-missing", "device /dev/ttyUSB0 is missing"},
        {reason::openFailure("/dev/ttyS4", "cannot open serial port 2 (/dev/ttyS4): Permission denied", true), "cannot-open",
         "Permission denied"},
        {reason::openFailure("tcp://10.0.0.9:4001", "cannot open serial port 1 (tcp://10.0.0.9:4001): Connection refused", true),
         "cannot-open", "Connection refused"},
        {reason::errorState(3), "error-3", "error state 3: the scale reports a fatal error"},
        {reason::errorState(1), "error-1", "error state 1: scale status flag error 1"},
        {reason::noAnswer(std::chrono::milliseconds(1500)), "no-answer", "no weight from the line for 1.5 s"},
        {Reason(), "starting", "the gateway has not yet heard from the scale"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.code, c.code);
        EXPECT_EQ(c.got.text, c.text);
    }
    // The second 1767225600 is the first of the year 2026 in UTC, and the JSON writes it with
    // three digits of milliseconds even when they are zero.
    ScaleStatus st{ScaleState::NoWeight, reason::calibrating(), std::chrono::system_clock::time_point(std::chrono::seconds(1767225600))};
    EXPECT_EQ(statusJson(st), (Json{{"status", "no-weight"},
                                    {"reason", {{"code", "calibrating"}, {"text", "the scale is calibrating"}}},
                                    {"since", "2026-01-01T00:00:00.000Z"}}));
}

TEST(GatewayMetrics, LabelsAreEscapedAndTheHistogramIsCumulative) {
    EXPECT_EQ(labelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
    ScaleMetrics m;
    // Four commands are counted but only three are timed: the refused one has the duration -1,
    // which keeps it out of the histogram. 0.07 s first counts at le 0.1 and 0.3 s at le 0.5. 40 s
    // is above the bound of 30 and shows only in +Inf, so the buckets checked read 0, 1, 2, 2 and
    // 3.
    m.countCommand("tare", "ok", 0.07);
    m.countCommand("tare", "ok", 0.3);
    m.countCommand("zero", "refused", -1);
    m.countCommand("zero", "failed", 40);
    GatewayMetrics g;
    g.countHttp(200);
    g.countHttp(200);
    // The view has a default status and no weight. The status alone must give the samples for
    // offline and starting. The view holds only a pointer to m, which has to live until the text
    // is made.
    const std::string text = metricsText({ScaleView{"a", ScaleStatus{}, std::nullopt, &m}}, g);
    for (const char* line : {"scaled_command_duration_seconds_bucket{scale=\"a\",le=\"0.05\"} 0\n",
                             "scaled_command_duration_seconds_bucket{scale=\"a\",le=\"0.1\"} 1\n",
                             "scaled_command_duration_seconds_bucket{scale=\"a\",le=\"0.5\"} 2\n",
                             "scaled_command_duration_seconds_bucket{scale=\"a\",le=\"30\"} 2\n",
                             "scaled_command_duration_seconds_bucket{scale=\"a\",le=\"+Inf\"} 3\n",
                             "scaled_command_duration_seconds_count{scale=\"a\"} 3\n",
                             "scaled_commands_total{scale=\"a\",op=\"zero\",outcome=\"refused\"} 1\n",
                             "scaled_scale_reason{scale=\"a\",code=\"starting\"} 1\n",
                             "scaled_scale_status{scale=\"a\",status=\"offline\"} 1\n",
                             "scaled_http_requests_total{code=\"200\"} 2\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    // The brace in the search text limits it to samples; a line that merely names the metric would
    // not count.
    EXPECT_EQ(text.find("scaled_weight_age_seconds{"), std::string::npos) << "no weight yet, no age";
}

TEST(GatewayHttp, SecretsCompareWhole) {
    // One string is equal and the others miss narrowly: empty, one character short, the last one
    // changed, one too many, another case. The last has a zero byte after the right text, which a
    // comparison of C strings would not see, so the length must count.
    EXPECT_TRUE(sameSecret("s3cret", "s3cret"));
    for (const std::string& other : {std::string(), std::string("s3cre"), std::string("s3crex"), std::string("s3cret "),
                                     std::string("S3cret"), std::string("s3cret\0", 7)})
        EXPECT_FALSE(sameSecret(other, "s3cret")) << other;
}

TEST(GatewayWeight, JsonCarriesEveryFieldAndUtcMilliseconds) {
    WeightReading w;
    // Nothing here sets net; it is expected to be true for a reading that has a preset tare.
    w.value = VTValueAndUnit(1.5, "kg", 3);
    w.stable = true;
    w.tare = VTValueAndUnit(0.25, "kg", 3);
    w.tareKind = KXAbstractScale::EPresetTara;
    w.seq = 42;
    w.time = std::chrono::system_clock::from_time_t(1798200000) + std::chrono::milliseconds(7);
    const Json j = weightJson(w);
    EXPECT_EQ(j["value"], 1.5);
    EXPECT_EQ(j["unit"], "kg");
    EXPECT_EQ(j["decimals"], 3);
    EXPECT_EQ(j["stable"], true);
    EXPECT_EQ(j["net"], true);
    EXPECT_EQ(j["tare"], (Json{{"tare", 0.25}, {"unit", "kg"}, {"kind", "preset"}}));
    EXPECT_TRUE(j["error"].is_null());
    EXPECT_EQ(j["seq"], 42);
    EXPECT_EQ(j["time"], "2026-12-25T12:00:00.007Z");
    std::chrono::system_clock::time_point back{};
    // The written time is read back and must give the same instant, so no part of it may be lost,
    // the 7 milliseconds included.
    ASSERT_TRUE(parseIsoTime(j["time"], back));
    EXPECT_EQ(back, w.time);
    // A blank in place of the T, and no zone at the end, is not the form isoTime writes, and it is
    // refused.
    EXPECT_FALSE(parseIsoTime("2026-12-25 12:00:00", back));
    w.hasError = true;
    w.error = 4;
    EXPECT_EQ(weightJson(w)["error"]["code"], 4);
    // Such a value is what arithmetic on doubles leaves behind. With 3 decimals it becomes 0.482,
    // and the check compares the written text, because there the surplus digits would show.
    w.value = VTValueAndUnit(0.48199999995995313, "kg", 3);
    EXPECT_EQ(weightJson(w)["value"].dump(), "0.482") << "rounded to the scale's decimals";
    WeightReading later = w;
    later.seq = 43;
    EXPECT_TRUE(later.sameAs(w)) << "sequence and time do not make a weight different";
    later.stable = false;
    EXPECT_FALSE(later.sameAs(w));
}

TEST(GatewayWeight, TheTextIsWhatTheJsonLibraryWritesForTheSameWeight) {
    // Every fresh weight is published as weightText; the API and the replies show weightJson.
    // Both must read the same, byte for byte, whatever the figures.
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Value {
        double value;
        int decimals;
    };
    // The figures sit where two ways of writing numbers tend to part: negative zero, whole
    // numbers, exponents, the smallest and the largest double, a negative count of decimals. NaN
    // and the infinities have no form in JSON, and the library writes null for them.
    const Value values[] = {{0, 0},          {-0.0, 3},       {1.5, 3},         {-2.25, 2},       {0.48199999995995313, 3},
                            {0.1 + 0.2, 9},  {1e21, 0},       {123456789.125, 3}, {-1e-7, 9},      {5e-324, 9},
                            {1.7976931348623157e308, 1},      {42, -1},         {0.123456789012, 12}, {nan, 3},
                            {inf, 2},        {-inf, 0},       {100, 0},         {-3.0, 3}};
    // Quote, backslash, tab and the byte 1 must be escaped, while the two bytes of the micro sign
    // and DEL go out as they are. The empty unit is a case as well.
    const char* const units[] = {"kg", "g", "/lb", "", "\xC2\xB5g", "k\"g", "a\\b", "tab\t", "\x01", "del\x7F"};
    const KXAbstractScale::diTaraT kinds[] = {KXAbstractScale::ENoTara, KXAbstractScale::ETara,
                                              KXAbstractScale::EPresetTara};
    // The clock counts nanoseconds in 64 bits: its instants lie between the years 1677 and 2262.
    const std::int64_t times[] = {0, -1, 1798200000007, 4102444800000, 9223372036854, -9223372036854};
    std::size_t checked = 0;
    // The lists differ in length, 18 values, 10 units, 3 kinds and 6 times, and are walked by
    // remainder, so that one loop mixes them. The tare takes the value five rows on: case 8 has a
    // tare of NaN, and case 13, itself NaN, wraps round to row 0.
    for (std::size_t i = 0; i < sizeof values / sizeof values[0]; ++i) {
        WeightReading w;
        const Value& v = values[i];
        const char* unit = units[i % (sizeof units / sizeof units[0])];
        w.value = VTValueAndUnit(v.value, unit, v.decimals);
        w.stable = i % 2 == 0;
        w.tare = VTValueAndUnit(values[(i + 5) % (sizeof values / sizeof values[0])].value, i % 3 ? unit : "kg",
                                values[(i + 5) % (sizeof values / sizeof values[0])].decimals);
        w.tareKind = kinds[i % 3];
        w.hasError = i % 4 == 1;
        w.error = static_cast<int>(i % 7) - 1;  // -1 and 5 are no known state
        // The largest 64-bit number needs 20 digits and would come out negative if it were written
        // as a signed one.
        w.seq = i == 0 ? 0 : i == 1 ? std::numeric_limits<std::uint64_t>::max() : 1000 * i;
        w.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(times[i % (sizeof times / sizeof times[0])]));
        // The JSON library keeps the keys of an object sorted, so weightText has to write its
        // fields in that same order. A field added to weightJson must be added there too, in its
        // sorted place.
        EXPECT_EQ(weightText(w), weightJson(w).dump()) << "case " << i;
        ++checked;
    }
    EXPECT_EQ(checked, sizeof values / sizeof values[0]);
    // Text that is no UTF-8 the library refuses to write: so does the text.
    WeightReading bad;
    // The byte FF cannot occur in UTF-8. Both ways must throw, or a weight that one of them
    // refuses would still go out through the other.
    bad.value = VTValueAndUnit(1.0, "\xFFkg", 3);
    EXPECT_THROW(weightJson(bad).dump(), nlohmann::json::exception);
    EXPECT_THROW(weightText(bad), nlohmann::json::exception);
}

TEST(GatewayWeight, TheTimeIsTheCalendarsOwnAcrossLeapDaysCenturiesAndBefore1970) {
    // Against the C library's calendar: days, leap years (2000 is one, 2100 is not), the ends of
    // days and years, and instants before 1970, whose milliseconds still count up from the second.
    const std::int64_t seconds[] = {0,          -1,         59,         86399,      86400,      951782400 - 1,
                                    951782400,  951868800,  1798200000, 4107542400, 4107628800,
                                    -86400 * 366, -2208988800, 1735689599, 1735689600};
    // Among the instants, 951782400 is 29 February 2000 and 951868800 the day after, while
    // 4107542400 is already 1 March 2100, as that year has no leap day. The second -1 is the last
    // one of 1969, -86400 * 366 the last day of the leap year 1968, and -2208988800 the start of
    // 1900.
    for (const std::int64_t sec : seconds)
        for (const int ms : {0, 7, 999}) {
            // The milliseconds are added going forward also before 1970: second -1 with 999 ms is
            // the instant -1 ms, and must read 23:59:59.999. Dividing with truncation would put it
            // into second 0, so the split has to round down.
            const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(sec) + std::chrono::milliseconds(ms));
            std::time_t tt = static_cast<std::time_t>(sec);
            std::tm tm{};
            // gmtime_r gives UTC whatever the machine's time zone. Its years count from 1900 and
            // its months from 0, hence the + 1900 and + 1 below.
            gmtime_r(&tt, &tm);
            char expected[64];
            std::snprintf(expected, sizeof expected, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
            EXPECT_EQ(isoTime(t), expected) << sec << " s + " << ms << " ms";
        }
    // A negative millisecond count belongs to the second before.
    EXPECT_EQ(isoTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1))), "1969-12-31T23:59:59.999Z");
}

TEST(ReconnectPause, DoublesUpToTheLongestAndNeverStaysAtOnce) {
    using std::chrono::milliseconds;
    struct Step {
        milliseconds paused, next;
    };
    // Doubling 0 would stay 0 and the client would try without end and without a pause, so 0 leads
    // to the first pause. From there 4 s gives 8 s, the step after 8 s is the longest pause, and
    // that one follows itself.
    const Step steps[] = {
        {milliseconds(0), kFirstReconnectPause},  // after the immediate try with MQTT 3.1.1
        {kFirstReconnectPause, milliseconds(1000)},
        {milliseconds(4000), milliseconds(8000)},
        {milliseconds(8000), kLongestReconnectPause},
        {kLongestReconnectPause, kLongestReconnectPause},
    };
    for (const Step& s : steps) EXPECT_EQ(nextReconnectPause(s.paused).count(), s.next.count()) << s.paused.count();
}

// The device paths are looked at by one thread for all scales: a runner hears of its own
// device's going and coming back, once each, and of nothing else.
TEST(DeviceWatch, TellsEachChangeOfAWatchedPathOnceAndForgetsADeviceLetGo) {
    kxtest::TempDir dir("scaled-devices-");
    const std::string path = dir.file("ttyUSB0");
    dir.write("ttyUSB0", "");
    DeviceWatch watch(std::chrono::hours(1));  // its thread does not look during the test
    // The signal counts its notifications, which lets the steps below check how many there were in
    // all, not only that there was one.
    auto signal = std::make_shared<KXChangeSignal>();
    auto device = watch.watch(path, signal);
    // A path can be watched without a signal; its state is then only to be asked for.
    auto missing = watch.watch(dir.file("ttyUSB9"), nullptr);
    EXPECT_TRUE(device->present());
    EXPECT_FALSE(missing->present()) << "looked at once when watched";
    struct Step {
        bool there;          // the file exists before the look
        bool present;        // as the look finds it
        std::uint64_t told;  // notifies so far
    };
    // The count moves only with a change: the file found again leaves it at 0, its going makes it
    // 1, a second look at the gap leaves it at 1, and its return makes it 2.
    const Step steps[] = {{true, true, 0}, {false, false, 1}, {false, false, 1}, {true, true, 2}, {true, true, 2}};
    for (const Step& step : steps) {
        if (step.there)
            dir.write("ttyUSB0", "");
        else
            std::remove(path.c_str());
        // lookOnce does on this thread what the watch's own thread would do, so the result can be
        // checked as soon as it returns.
        watch.lookOnce();
        EXPECT_EQ(device->present(), step.present);
        EXPECT_EQ(signal->count(), step.told);
    }
    // Giving up the handle ends the watching; there is no other call for it. The file goes after
    // that, and if the path were still watched the count would now be 3.
    device.reset();
    std::remove(path.c_str());
    watch.lookOnce();
    EXPECT_EQ(signal->count(), 2u) << "a device let go is watched no more";
    // A TCP address has no file that could come and go, and neither has an empty device.
    EXPECT_TRUE(DeviceWatch::watchable("/dev/ttyUSB0"));
    EXPECT_FALSE(DeviceWatch::watchable("tcp://127.0.0.1:4001"));
    EXPECT_FALSE(DeviceWatch::watchable(""));
}

TEST(DeviceWatch, ItsThreadLooksByItself) {
    kxtest::TempDir dir("scaled-devices-");
    dir.write("ttyUSB0", "");
    DeviceWatch watch(std::chrono::milliseconds(1));
    auto signal = std::make_shared<KXChangeSignal>();
    auto device = watch.watch(dir.file("ttyUSB0"), signal);
    // The count is taken before the file goes. If the thread looks between the removal and the
    // wait, the count has already moved past seen, so the change is not missed.
    const std::uint64_t seen = signal->count();
    std::remove(dir.file("ttyUSB0").c_str());
    // The 30 seconds are only a bound for a failing run; with a look every millisecond the wait
    // ends almost at once. Whether it ended by a change is judged by present() below.
    signal->waitForChange(seen, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    EXPECT_FALSE(device->present());
}

// A reload swaps the publisher and the HTTP server: once removeListener returns, the old one is
// never called again, also not by a post that was under way when it was removed; a listener
// added with the states hears every scale's current one first.
TEST(ScaleBoard, ARemovedListenerIsNotCalledAfterwardsAndAnAddedOneHearsTheStates) {
    // A listener that can be held in the middle of a call: onWeight reports that it is inside and
    // stays there until the test sets release. That keeps a post under way for as long as the test
    // needs it.
    struct Held : BoardListener {
        std::mutex m;
        std::condition_variable cv;
        bool inside = false, release = false;
        int weights = 0;
        std::vector<std::string> states;
        void onWeight(const std::string&, const std::string&) override {
            std::unique_lock<std::mutex> lock(m);
            ++weights;
            inside = true;
            cv.notify_all();
            // The wait gives up the mutex, so the test can take it to see inside and to set
            // release. Since release then stays true, a wrong later call would return at once and
            // show as a second weight rather than hang the test.
            cv.wait(lock, [&] { return release; });
        }
        void onState(const std::string& scale, const ScaleStatus& status) override {
            std::lock_guard<std::mutex> lock(m);
            states.push_back(scale + " " + stateName(status.state));
        }
    };
    ScaleBoard board({"a", "b"});
    board.postState("b", ScaleState::Online, reason::none());
    Held held;
    board.addListener(&held, true);
    // The states are there when addListener returns, in the order the board was given its scales.
    // Scale a, for which nothing was posted, is reported as offline.
    EXPECT_EQ(held.states, (std::vector<std::string>{"a offline", "b online"}));

    const auto post = [&board] {
        board.postFresh("a", WeightReading(), std::make_shared<const std::string>(R"({"value":1})"));
    };
    // The post needs its own thread, because it does not return before the listener does.
    std::thread poster(post);
    {
        std::unique_lock<std::mutex> lock(held.m);
        // The removal may start only once the post is inside the listener. Otherwise it could come
        // first, and the test would not show the case it is about.
        held.cv.wait(lock, [&] { return held.inside; });
    }
    // Atomic, as the remover's thread sets it while this one reads it.
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        board.removeListener(&held);
        removed = true;
    });
    // Long enough for a removeListener that does not wait to have returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // EXPECT and not ASSERT: leaving the test here would destroy two threads that are not yet
    // joined, which ends the whole process.
    EXPECT_FALSE(removed) << "removeListener returned while a post was still calling the listener";
    {
        std::lock_guard<std::mutex> lock(held.m);
        // Set under the listener's mutex, so that the change cannot fall between its look at
        // release and its going to sleep, where the notification would be lost.
        held.release = true;
    }
    held.cv.notify_all();
    // Both joins come before the checks below, which read the listener's fields without its mutex
    // and so need the other threads gone.
    poster.join();
    remover.join();
    EXPECT_TRUE(removed);
    // One weight and one state are posted after the removal. The counts must stay at the one
    // weight that was held and the two states from addListener.
    post();
    board.postState("a", ScaleState::Online, reason::none());
    EXPECT_EQ(held.weights, 1);
    EXPECT_EQ(held.states.size(), 2u);
}

}  // namespace
}  // namespace scaled
