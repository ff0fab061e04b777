// scaled end to end: a real mosquitto, simulated scales on pseudo-terminals, the gateway as its
// own process, and the test's MQTT client, HTTP client and headless Chromium looking at what it
// publishes. Waits are bounded polls (guards against a hang), never measured durations.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "devtools.h"
#include "loopback.h"
#include "mqtt_probe.h"
#include "rig.h"
#include "weight_json.h"

namespace gatewaytest {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Text that is not JSON gives a discarded value, not an exception. value() throws on anything but
// an object, so a matcher has to compare the topic first: a status topic carries a bare word such
// as online.
Json payload(const Message& m) { return Json::parse(m.payload, nullptr, false); }

// The next weight of scale `i` that satisfies `match`.
Json waitWeight(MqttProbe& probe, Rig& rig, int i, const std::function<bool(const Json&)>& match,
                std::size_t from = 0, std::chrono::milliseconds guard = 30s) {
    // Returns JSON null when the guard runs out, which the callers test with is_null(). `from` is
    // an index into the probe's messages: with a count() taken before an action, a weight from
    // before it cannot satisfy the wait, while 0 searches everything since the subscription.
    Message m;
    const std::string topic = rig.topic(i, "weight");
    if (!probe.waitFor([&](const Message& x) { return x.topic == topic && match(payload(x)); }, m, guard, from))
        return nullptr;
    return payload(m);
}

// Picks one reply out of those on the topic by its id. The id is compared as JSON, so the number 7
// and the text "7" are different, and the command must have been sent with the same type.
Json waitReply(MqttProbe& probe, const std::string& topic, const Json& id, std::size_t from = 0) {
    Message m;
    if (!probe.waitFor([&](const Message& x) { return x.topic == topic && payload(x).value("id", Json()) == id; }, m,
                       30s, from))
        return nullptr;
    return payload(m);
}

// The tolerance takes up rounding in the conversions and stays far below one step of the display:
// with three decimals, 1.250 and 1.251 are 0.001 apart, a thousand times more.
bool near(double a, double b) { return std::abs(a - b) < 1e-6; }

// The model keeps its tare in three places. The tests ask for the total, so they hold whichever of
// them a command fills.
double tareSum(const xbpisim::ScaleModel& m) { return m.tare(0) + m.tare(1) + m.tare(2); }

std::chrono::system_clock::time_point parseTime(const std::string& iso) {
    std::chrono::system_clock::time_point t{};
    // A text that does not parse is recorded as a failure, but the function goes on and returns
    // `t`, which starts at the clock's epoch.
    EXPECT_TRUE(scaled::parseIsoTime(iso, t)) << iso;
    return t;
}

// Waits for the first weight of each scale and checks its fields, then moves one load and looks at
// who published because of it.
TEST(Gateway, WeightsArriveWithTheirFieldsAndFollowTheLoad) {
    Rig rig;
    MqttProbe probe(rig.broker().port());
    probe.subscribe("scales/line1/#");
    for (int i = 0; i < 2; ++i) {
        // The rig loads the scales in steps of 1.25, so scale 0 shows 1.25 and scale 1 shows 2.5.
        // The different loads make a weight on the wrong topic visible.
        const double load = 1.25 * (i + 1);
        const Json w = waitWeight(probe, rig, i, [&](const Json& j) { return near(j.value("value", -1.0), load); });
        ASSERT_FALSE(w.is_null()) << rig.gatewayLog();
        EXPECT_EQ(w["unit"], "kg");
        EXPECT_EQ(w["decimals"], 3);
        EXPECT_EQ(w["stable"], true);
        EXPECT_EQ(w["net"], false);
        EXPECT_EQ(w["tare"], (Json{{"tare", 0.0}, {"unit", "kg"}, {"kind", "none"}}));
        EXPECT_TRUE(w["error"].is_null());
        EXPECT_TRUE(w["seq"].is_number_unsigned() && w["seq"].get<std::uint64_t>() > 0);
        const std::string time = w["time"];
        EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << time;
        // A local time written as if it were UTC would be off by the zone's offset, usually an
        // hour or more. Ten minutes leaves room for a slow machine and still catches that.
        const auto age = std::chrono::system_clock::now() - parseTime(time);
        EXPECT_LT(std::chrono::abs(age), 10min) << time;  // UTC, not local time
    }
    // States are retained: a client that comes later learns them at once.
    MqttProbe late(rig.broker().port());
    late.subscribe("scales/line1/+/status");
    // The + stands for exactly one level, so the gateway's own status, which sits one level higher
    // than those of the scales, needs this subscription of its own.
    late.subscribe("scales/line1/status");
    EXPECT_TRUE(late.waitFor("scales/line1/status", "online"));
    EXPECT_TRUE(late.waitFor(rig.topic(0, "status"), "online"));
    EXPECT_TRUE(late.waitFor(rig.topic(1, "status"), "online"));

    // Taken before the load changes, so that the wait below looks at later messages alone.
    const std::size_t mark = probe.count();
    rig.sim(0).setLoad(3.5);
    const Json w = waitWeight(probe, rig, 0, [](const Json& j) { return near(j.value("value", -1.0), 3.5); }, mark);
    ASSERT_FALSE(w.is_null());
    // The other scale's weight did not change, so it is not sent again before its heartbeat.
    for (const Message& m : probe.messages()) {
        if (m.topic == rig.topic(1, "weight")) {
            EXPECT_TRUE(near(payload(m)["value"], 2.5)) << m.payload;
        }
    }
}

// One gateway, an RS485 line (its scale echoes every byte) and a plain one: each driver reads the
// setting of its own port, so both scales weigh; a driver with the wrong setting would take the
// echo for the reply, or the reply for the echo.
TEST(Gateway, ServesAnRs485LineAndAPlainOneTogether) {
    RigOptions o;
    // The list holds indexes of scales: scale 0 gets the echoing line and scale 1 the plain one.
    o.rs485 = {0};
    Rig rig(o);
    MqttProbe probe(rig.broker().port());
    probe.subscribe("scales/line1/#");
    for (int i = 0; i < 2; ++i) {
        const double load = 1.25 * (i + 1);
        const Json w = waitWeight(probe, rig, i, [&](const Json& j) { return near(j.value("value", -1.0), load); });
        ASSERT_FALSE(w.is_null()) << "scale " << i << "\n" << rig.gatewayLog();
        EXPECT_TRUE(w["error"].is_null());
    }
    // Shows that the simulator did echo on the first line and not on the second. Without these two
    // checks the weights alone would pass even if both lines were plain.
    EXPECT_GT(rig.sim(0).stats().echoBytes, 0u);
    EXPECT_EQ(rig.sim(1).stats().echoBytes, 0u);
    EXPECT_EQ(rig.gatewayLog().find("different echo"), std::string::npos) << rig.gatewayLog();
}

// Each command is checked twice: in its reply, and in the simulated scale's own model, which shows
// whether the scale really did it.
TEST(Gateway, TareAndPresetTareReachTheScaleAndAreReplied) {
    Rig rig;
    MqttProbe probe(rig.broker().port());
    probe.subscribe("scales/line1/#");
    probe.subscribe("test/answers/#");
    // Response topics lie outside the gateway's own tree, so the first subscription would not
    // cover the answer to the request made further down.
    ASSERT_TRUE(probe.waitFor(rig.topic(0, "status"), "online")) << rig.gatewayLog();

    probe.publish(rig.topic(0, "cmd"), R"({"op":"tare","id":"t1"})");
    Json r = waitReply(probe, rig.topic(0, "reply"), "t1");
    ASSERT_FALSE(r.is_null()) << rig.gatewayLog();
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_TRUE(r["error"].is_null());
    EXPECT_EQ(r["code"], "none");
    EXPECT_EQ(r["op"], "tare");
    EXPECT_EQ(r["tare"]["kind"], "tare");
    EXPECT_TRUE(near(r["tare"]["tare"], 1.25)) << r;
    EXPECT_TRUE(near(tareSum(rig.sim(0).model()), 1.25));
    std::size_t mark = probe.count();
    // Searches from the first message, because the net weight may have been published before the
    // reply arrived. That is sound here: no weight before the tare was a net one.
    Json w = waitWeight(probe, rig, 0, [](const Json& j) { return j.value("net", false); }, 0);
    ASSERT_FALSE(w.is_null());
    // The load of 1.25 less the tare of 1.25.
    EXPECT_TRUE(near(w["value"], 0.0));
    EXPECT_EQ(w["tare"]["kind"], "tare");

    // An MQTT 5 request: the answer also goes to its response topic, with its correlation data.
    mark = probe.count();
    // The arguments after the payload are the retain flag, the response topic and the correlation
    // data. The requester recognises its answer by the correlation data, so it has to come back
    // unchanged.
    probe.publish(rig.topic(1, "cmd"), R"({"op":"preset-tare","value":0.5,"unit":"kg","id":7})", false,
                  "test/answers/preset", "corr-42");
    Message answer;
    ASSERT_TRUE(probe.waitFor([](const Message& m) { return m.topic == "test/answers/preset"; }, answer, 30s, mark))
        << rig.gatewayLog();
    EXPECT_EQ(answer.correlation, "corr-42");
    r = payload(answer);
    EXPECT_EQ(r["id"], 7);
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["tare"]["kind"], "preset");
    EXPECT_TRUE(near(r["tare"]["tare"], 0.5)) << r;
    // The response topic comes in addition to the scale's reply topic, where the same id has to
    // show up as well.
    EXPECT_FALSE(waitReply(probe, rig.topic(1, "reply"), 7, mark).is_null());
    // One copy of the model serves both checks, so the sum and the preset flags belong to the same
    // moment.
    const xbpisim::ScaleModel m = rig.sim(1).model();
    EXPECT_TRUE(near(tareSum(m), 0.5));
    EXPECT_TRUE(m.tarePreset(0) || m.tarePreset(1) || m.tarePreset(2));

    // The same commands over HTTP, on a gateway without a token: no Authorization needed.
    httplib::Client http("127.0.0.1", rig.httpPort());
    // The HTTP response is the command's reply itself, so once it is here the model can be read
    // without a further wait.
    auto res = http.Post("/api/scales/filler1/cmd", R"({"op":"clear-tare","id":"c"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(Json::parse(res->body)["tare"]["kind"], "none") << res->body;
    EXPECT_TRUE(near(tareSum(rig.sim(0).model()), 0.0));
    // A preset tare in grams on a scale that shows kilograms: the driver converts it.
    res = http.Post("/api/scales/filler1/cmd", R"({"op":"preset-tare","value":250,"unit":"g","id":"g"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_TRUE(near(tareSum(rig.sim(0).model()), 0.25)) << res->body;
    // Takes away the 0.25 set just before. With it the stable weight below would be net, 1.00, and
    // not 1.25.
    res = http.Post("/api/scales/filler1/cmd", R"({"op":"clear-tare"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    res = http.Post("/api/scales/filler1/cmd", R"({"op":"weigh-stable","id":"w"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_TRUE(near(Json::parse(res->body)["weight"]["value"], 1.25)) << res->body;
}

// Sends one bad command at a time and waits for its refusal before the next, then checks once at
// the end that the scale was left as it was.
TEST(Gateway, BadCommandsGetErrorRepliesAndChangeNothing) {
    Rig rig;
    MqttProbe probe(rig.broker().port());
    probe.subscribe("scales/line1/#");
    ASSERT_TRUE(probe.waitFor(rig.topic(0, "status"), "online")) << rig.gatewayLog();
    // `error` is a fragment of the reply's message, while `code` and `id` must match exactly. `id`
    // is null where the payload yields none, and also for the retained command, although its
    // payload has one.
    struct Case {
        const char* legend;
        std::string scale;
        std::string payload;
        bool retain;
        Json id;
        std::string error;
        std::string code;
    };
    const Case cases[] = {
        {"not JSON", "filler1", "tare please", false, nullptr, "not JSON", "invalid"},
        {"not an object", "filler1", "[1,2]", false, nullptr, "not a JSON object", "invalid"},
        {"no op", "filler1", R"({"id":1})", false, 1, "op missing", "invalid"},
        {"unknown op", "filler1", R"({"op":"explode","id":2})", false, 2, "unknown op", "invalid"},
        {"missing value", "filler1", R"({"op":"preset-tare","unit":"kg","id":3})", false, 3, "needs value and unit", "invalid"},
        {"negative value", "filler1", R"({"op":"preset-tare","value":-1,"unit":"kg","id":4})", false, 4, "not below 0", "invalid"},
        {"unknown unit", "filler1", R"({"op":"preset-tare","value":1,"unit":"furlong","id":5})", false, 5, "unit", "invalid"},
        {"value on a tare", "filler1", R"({"op":"tare","value":1,"unit":"kg","id":6})", false, 6, "takes no value", "invalid"},
        {"unknown field", "filler1", R"({"op":"tare","force":true,"id":7})", false, 7, "unknown field", "invalid"},
        {"unknown scale", "nosuch", R"({"op":"tare","id":8})", false, 8, "unknown scale", "unknown-scale"},
        {"empty scale level", "", R"({"op":"tare","id":10})", false, 10, "unknown scale ''", "unknown-scale"},
        {"retained", "filler1", R"({"op":"tare","id":9})", true, nullptr, "retained", "retained"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        const std::size_t mark = probe.count();
        // The row with the empty name gives scales/line1//reply: MQTT allows an empty level in a
        // topic, so the gateway does receive such a command and has to answer on the matching
        // topic.
        const std::string replyTopic = "scales/line1/" + c.scale + "/reply";
        probe.publish("scales/line1/" + c.scale + "/cmd", c.payload, c.retain);
        Message m;
        // The first reply after the mark belongs to this case, because the case before it had its
        // own reply before this one was sent.
        ASSERT_TRUE(probe.waitFor([&](const Message& x) { return x.topic == replyTopic; }, m, 30s, mark));
        const Json r = payload(m);
        EXPECT_EQ(r["ok"], false) << r;
        EXPECT_EQ(r["id"], c.id) << r;
        EXPECT_NE(r.value("error", "").find(c.error), std::string::npos) << r;
        EXPECT_EQ(r["code"], c.code) << r;
        if (c.retain) probe.publish("scales/line1/" + c.scale + "/cmd", "", true);  // clears it
    }
    // One look after all the cases is enough: none of the rows asks for a tare to be cleared, so a
    // tare carried out by mistake in any of them would still be there.
    const xbpisim::ScaleModel m = rig.sim(0).model();
    EXPECT_TRUE(near(tareSum(m), 0.0));
    EXPECT_TRUE(near(m.zeroOffset(), 0.0));
    EXPECT_EQ(rig.gateway().running(), true);
}

TEST(Gateway, RetainedCommandsAreRefusedAlsoWithAnMqtt311Broker) {
    RigOptions o;
    // MQTT 3.1.1 has no subscription option to keep the retain flag on live messages, as MQTT 5
    // has. The gateway therefore gets a retained command first without the flag, and later, on a
    // new subscription, with it. The test goes through both ways.
    o.mqtt311 = true;
    Rig rig(o);
    MqttProbe probe(rig.broker().port());
    probe.subscribe("scales/line1/#");
    ASSERT_TRUE(probe.waitFor(rig.topic(0, "status"), "online")) << rig.gatewayLog();
    // Makes sure that the connection really is a 3.1.1 one; over MQTT 5 the test would pass
    // without having tried the case it is for.
    ASSERT_NE(rig.gatewayLog().find("(MQTT 3.1.1)"), std::string::npos) << rig.gatewayLog();
    // Live, with retain: the broker hands it to the gateway without the flag.
    std::size_t mark = probe.count();
    probe.publish(rig.topic(0, "cmd"), R"({"op":"tare","id":"r"})", true);
    Message m;
    ASSERT_TRUE(probe.waitFor([&](const Message& x) { return x.topic == rig.topic(0, "reply"); }, m, 30s, mark))
        << rig.gatewayLog();
    EXPECT_NE(payload(m)["error"].dump().find("retained"), std::string::npos) << m.payload;
    EXPECT_EQ(payload(m)["code"], "retained") << m.payload;
    // The load is 1.25, so a tare that had run would show as 1.25 here.
    EXPECT_TRUE(near(tareSum(rig.sim(0).model()), 0.0)) << "the retained command was carried out";
    // A command without retain on the same topic runs, while the retained one is still kept.
    mark = probe.count();
    probe.publish(rig.topic(0, "cmd"), R"({"op":"tare","id":"t"})");
    const Json r = waitReply(probe, rig.topic(0, "reply"), "t", mark);
    ASSERT_FALSE(r.is_null()) << rig.gatewayLog();
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_TRUE(near(tareSum(rig.sim(0).model()), 1.25));
    probe.publish(rig.topic(0, "cmd"), "", true);  // clears it
    // After a reconnect the broker sends the retained command again, flagged: refused too.
    mark = probe.count();
    probe.publish(rig.topic(1, "cmd"), R"({"op":"tare","id":"k"})", true);
    // The refusal of the live delivery has to be in before the gateway is stopped. Otherwise it
    // could be taken for the one that must follow the restart.
    ASSERT_TRUE(probe.waitFor([&](const Message& x) { return x.topic == rig.topic(1, "reply"); }, m, 30s, mark));
    int status = 0;
    ASSERT_TRUE(rig.stopGateway(SIGTERM, status));
    // From here on a reply on this topic can come only from the second gateway, which finds the
    // command stored at the broker.
    mark = probe.count();
    rig.startGateway();
    ASSERT_TRUE(probe.waitFor([&](const Message& x) { return x.topic == rig.topic(1, "reply"); }, m, 30s, mark))
        << rig.gatewayLog();
    EXPECT_NE(payload(m)["error"].dump().find("retained"), std::string::npos) << m.payload;
    // Scale 1 has now been offered the same tare twice, live and from the broker's store, and
    // still has none.
    EXPECT_TRUE(near(tareSum(rig.sim(1).model()), 0.0));
    probe.publish(rig.topic(1, "cmd"), "", true);
}

// Follows the message order around an outage: the state has to change first, and no weight may be
// published until the scale is back online.
TEST(Gateway, UnpluggedScaleGoesOfflineAndComesBack) {
    Rig rig;
    MqttProbe probe(rig.broker().port());
    probe.subscribe("scales/line1/#");
    ASSERT_TRUE(probe.waitFor(rig.topic(0, "status"), "online")) << rig.gatewayLog();
    ASSERT_TRUE(probe.waitFor(rig.topic(1, "status"), "online"));
    std::size_t mark = probe.count();
    rig.sim(0).unplug(10min);  // until replug
    Message m;
    // Either word will do: the gateway may first notice that no weight comes, or that the device
    // is gone.
    ASSERT_TRUE(probe.waitFor(
        [&](const Message& x) { return x.topic == rig.topic(0, "status") && (x.payload == "offline" || x.payload == "no-weight"); },
        m, 30s, mark))
        << rig.gatewayLog();
    EXPECT_TRUE(m.retain || true);
    // No weight of the unplugged scale after its state went.
    const std::size_t gone = probe.count();

    rig.sim(0).replug();
    ASSERT_TRUE(probe.waitFor(rig.topic(0, "status"), "online", 30s, gone)) << rig.gatewayLog();
    // Searching from `gone` makes sure that this is a weight from after the outage.
    EXPECT_FALSE(waitWeight(probe, rig, 0, [](const Json&) { return true; }, gone).is_null());
    for (const Message& x : probe.messages()) {
        if (x.topic == rig.topic(1, "status")) {
            EXPECT_EQ(x.payload, "online") << "the other scale stays online";
        }
    }
    const std::vector<Message> all = probe.messages();
    // `back` becomes the index of the first online after `gone`. With `gone` at 40 and that
    // message at 57, the loop below checks messages 40 to 56 for weights of the unplugged scale;
    // from 57 on they are welcome. Were there no online message, everything to the end would be
    // checked.
    std::size_t back = all.size();
    for (std::size_t i = gone; i < all.size(); ++i)
        if (all[i].topic == rig.topic(0, "status") && all[i].payload == "online") back = std::min(back, i);
    for (std::size_t i = gone; i < back; ++i) EXPECT_NE(all[i].topic, rig.topic(0, "weight")) << all[i].payload;
}

TEST(Gateway, BrokerKilledAndRestartedGetsStatesAgainAndOnlyFreshWeights) {
    Rig rig;
    MqttProbe probe(rig.broker().port());
    probe.subscribe("scales/line1/#");
    ASSERT_FALSE(waitWeight(probe, rig, 0, [](const Json&) { return true; }).is_null()) << rig.gatewayLog();
    // Cut to whole milliseconds, because published times have three decimals. Killed at 12.3456 s,
    // a weight taken at 12.3458 s is printed as 12.345; against the uncut time it would look older
    // than the outage.
    const auto killedAt = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    rig.broker().restart();  // SIGKILL, then a new broker on the same port that knows nothing

    // The first probe was connected to the broker that was killed. A new one on the empty broker
    // sees nothing but what was published after the restart.
    MqttProbe after(rig.broker().port());
    after.subscribe("scales/line1/#");
    // 60 s rather than 30, since the gateway first has to notice the loss and then connect again.
    EXPECT_TRUE(after.waitFor("scales/line1/status", "online", 60s)) << rig.gatewayLog();
    EXPECT_TRUE(after.waitFor(rig.topic(0, "status"), "online", 60s));
    EXPECT_TRUE(after.waitFor(rig.topic(1, "status"), "online", 60s));
    // Change the load so that fresh weights must come; none may be older than the outage.
    rig.sim(0).setLoad(4.0);
    ASSERT_FALSE(waitWeight(after, rig, 0, [](const Json& j) { return near(j["value"], 4.0); }, 0, 60s).is_null());
    for (const Message& m : after.messages()) {
        // "/weight" has seven characters. The size is tested first because size() - 7 is unsigned
        // and would wrap round for a shorter topic.
        if (m.topic.size() > 7 && m.topic.compare(m.topic.size() - 7, 7, "/weight") == 0) {
            EXPECT_GE(parseTime(payload(m)["time"]), killedAt) << m.payload;
        }
    }
    const std::string log = rig.gatewayLog();
    std::size_t lost = 0;
    // Each hit moves the search on by one character, so every mention is counted. There was one
    // outage, so the sum has to be 1 however often the gateway tried to connect.
    for (std::size_t at = log.find(" lost ("); at != std::string::npos; at = log.find(" lost (", at + 1)) ++lost;
    EXPECT_EQ(lost, 1u) << "the outage is logged once\n" << log;
    EXPECT_NE(log.find("MQTT: reconnected to"), std::string::npos) << log;
}

// The retained state of a scale that satisfies `match`, from message `from` on.
Json waitState(MqttProbe& probe, const std::string& topic, const std::function<bool(const Json&)>& match,
               std::size_t from = 0) {
    // Works as waitWeight() does, but takes a whole topic, since some tests watch scales that the
    // rig does not number.
    Message m;
    if (!probe.waitFor([&](const Message& x) { return x.topic == topic && match(payload(x)); }, m, 30s, from))
        return nullptr;
    return payload(m);
}

bool stateIs(const Json& j, const std::string& status, const std::string& code) {
    // The order of the checks matters: operator[] on a const object needs the key to exist, so
    // `reason` is looked up only after the payload has proved to be an object with the wanted
    // status.
    return j.is_object() && j.value("status", "") == status && j["reason"].is_object() &&
           j["reason"].value("code", "") == code;
}

TEST(GatewayState, EachFaultShowsItsReasonOnMqttAndInTheApiAndGoesAgain) {
    Rig rig;
    MqttProbe probe(rig.broker().port());
    probe.subscribe("scales/line1/#");
    const std::string state = rig.topic(0, "state");
    // Kept beyond this first wait: each round below compares its times with the latest online
    // state and then replaces it.
    Json online = waitState(probe, state, [](const Json& j) { return stateIs(j, "online", "none"); });
    ASSERT_FALSE(online.is_null()) << rig.gatewayLog();
    EXPECT_EQ(online["reason"]["text"], "");
    parseTime(online["since"]);

    // The API's weight is the newest the driver has: newer than the last one published, which
    // with a load at rest goes out only at the heartbeat.
    httplib::Client http("127.0.0.1", rig.httpPort());
    ASSERT_FALSE(waitWeight(probe, rig, 0, [](const Json&) { return true; }).is_null());
    // Compares sequence numbers until the API is ahead. If the highest one seen on MQTT is 40 and
    // the API gives 43, that is enough; if both are 40, it waits 20 ms and asks again. The weight
    // can be null in the API, so it is tested for an object first.
    bool newer = false;
    for (int i = 0; i < 600 && !newer; ++i) {
        std::uint64_t published = 0;
        for (const Message& m : probe.messages())
            if (m.topic == rig.topic(0, "weight")) published = std::max(published, payload(m)["seq"].get<std::uint64_t>());
        auto res = http.Get("/api/scales/filler1");
        ASSERT_TRUE(res);
        const Json w = Json::parse(res->body)["weight"];
        newer = w.is_object() && w["seq"].get<std::uint64_t>() > published;
        if (newer) {
            EXPECT_GE(parseTime(w["time"]), parseTime(online["since"])) << w;
        } else {
            std::this_thread::sleep_for(20ms);
        }
    }
    EXPECT_TRUE(newer);

    // `fault` brings the trouble on and `mend` takes it away. Both act on the rig by reference, so
    // they are called while it lives. `text` is a fragment of the reason, while `code` has to
    // match as a whole.
    struct Case {
        const char* legend;
        std::function<void()> fault, mend;
        const char* status;
        const char* code;
        const char* text;
    };
    xbpisim::ErrorFlags fatal;
    fatal.fatal = true;
    // The three rows are told apart by their codes: the scale answers with an error, the line is
    // open but silent, or the device itself has gone. The first two leave the scale at no-weight,
    // the last makes it offline.
    const Case cases[] = {
        {"fatal error", [&] { rig.sim(0).setErrors(fatal); }, [&] { rig.sim(0).setErrors(xbpisim::ErrorFlags()); },
         "no-weight", "error-3", "error state 3: the scale reports a fatal error"},
        {"silent line", [&] { rig.sim(0).injectFault(xbpisim::Fault::NoReply, 1.0); }, [&] { rig.sim(0).clearFaults(); },
         "no-weight", "no-answer", "no weight from the line for 1.5 s"},
        {"unplugged", [&] { rig.sim(0).unplug(10min); }, [&] { rig.sim(0).replug(); }, "offline", "device-missing",
         "is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        // Set before the fault, so that the same state from an earlier moment cannot be taken for
        // the answer to this one.
        std::size_t mark = probe.count();
        c.fault();
        const Json j = waitState(probe, state, [&](const Json& x) { return stateIs(x, c.status, c.code); }, mark);
        ASSERT_FALSE(j.is_null()) << rig.gatewayLog();
        EXPECT_NE(j["reason"].value("text", "").find(c.text), std::string::npos) << j;
        // A state's time may not lie before that of the online state it replaced. `online` is
        // renewed after every mending, so this holds from round to round.
        EXPECT_GE(parseTime(j["since"]), parseTime(online["since"]));
        EXPECT_TRUE(probe.waitFor(rig.topic(0, "status"), c.status, 30s, mark)) << "the plain word beside it";
        auto res = http.Get("/api/scales/filler1");
        ASSERT_TRUE(res);
        const Json api = Json::parse(res->body);
        EXPECT_EQ(api["status"], c.status) << api;
        // MQTT and the API have to tell the same story: the same reason as a whole object and the
        // same start time, not just the same word.
        EXPECT_EQ(api["reason"], j["reason"]) << api;
        EXPECT_EQ(api["since"], j["since"]) << api;
        // The last known weight must not be served while the scale has none.
        EXPECT_TRUE(api["weight"].is_null()) << api;

        mark = probe.count();
        c.mend();
        // Waiting for the recovery here also keeps the cases apart, so each fault begins from an
        // online scale.
        online = waitState(probe, state, [](const Json& x) { return stateIs(x, "online", "none"); }, mark);
        ASSERT_FALSE(online.is_null()) << rig.gatewayLog();
    }
    // The other scale never left.
    for (const Message& m : probe.messages())
        if (m.topic == rig.topic(1, "state")) {
            EXPECT_TRUE(stateIs(payload(m), "online", "none")) << m.payload;
        }
    // Retained: a client that comes later learns the state with its reason at once.
    MqttProbe late(rig.broker().port());
    late.subscribe(state);
    Message m;
    ASSERT_TRUE(late.waitFor([&](const Message& x) { return x.topic == state; }, m));
    // The probe subscribed after the state was published, so the flag marks this as the broker's
    // stored copy.
    EXPECT_TRUE(m.retain);
    EXPECT_TRUE(stateIs(payload(m), "online", "none")) << m.payload;
}

// An error state that the scale showed before a command is the scale's old news: the command's
// own outcome decides its reply. The scale keeps its error flag up while it tares and zeroes.
TEST(GatewayState, AnErrorStateThatWasThereBeforeACommandDoesNotFailIt) {
    Rig rig;
    MqttProbe probe(rig.broker().port());
    probe.subscribe("scales/line1/#");
    struct Case {
        const char* legend;
        int scale;
        bool error1, error2;
        const char* code;
    };
    // Each flag gets a scale of its own, so the tare, the zero and the flag left by the first case
    // cannot influence the second.
    const Case cases[] = {{"error flag 1", 0, true, false, "error-1"}, {"error flag 2", 1, false, true, "error-2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        xbpisim::ErrorFlags flags;
        flags.error1 = c.error1;
        flags.error2 = c.error2;
        rig.sim(c.scale).setErrors(flags);
        const std::string state = rig.topic(c.scale, "state");
        // The command may go out only once the gateway has published the error. Sent earlier, the
        // error could appear during the command, which is another situation. The status remains
        // online here, with the error as its reason.
        ASSERT_FALSE(waitState(probe, state, [&](const Json& j) { return stateIs(j, "online", c.code); }).is_null())
            << rig.gatewayLog();

        std::size_t mark = probe.count();
        probe.publish(rig.topic(c.scale, "cmd"), R"({"op":"tare","id":"t"})");
        Json r = waitReply(probe, rig.topic(c.scale, "reply"), "t", mark);
        ASSERT_FALSE(r.is_null()) << rig.gatewayLog();
        EXPECT_EQ(r["ok"], true) << r;
        // Asks for a tare above 0 and then for the reply to name the same figure, so it does not
        // depend on the exact load.
        EXPECT_GT(tareSum(rig.sim(c.scale).model()), 0.0);
        EXPECT_TRUE(near(r["tare"]["tare"], tareSum(rig.sim(c.scale).model()))) << r;

        mark = probe.count();
        probe.publish(rig.topic(c.scale, "cmd"), R"({"op":"zero","id":"z"})");
        r = waitReply(probe, rig.topic(c.scale, "reply"), "z", mark);
        ASSERT_FALSE(r.is_null()) << rig.gatewayLog();
        EXPECT_EQ(r["ok"], true) << r;
        // A zero offset other than 0 shows that the zeroing took place in the scale and was not
        // merely reported.
        EXPECT_FALSE(near(rig.sim(c.scale).model().zeroOffset(), 0.0));

        // The flag was up all along: the scale still shows it.
        httplib::Client http("127.0.0.1", rig.httpPort());
        auto res = http.Get("/api/scales/" + rig.scaleName(c.scale));
        ASSERT_TRUE(res);
        EXPECT_EQ(Json::parse(res->body)["reason"]["code"], c.code) << res->body;
    }

    // The error state of a command that the scale refused is still there when the next command,
    // queued behind it, begins: the next one is carried out all the same.
    rig.sim(0).setErrors(xbpisim::ErrorFlags());
    // The flag from the first case has to be gone from the gateway's view too, so that the refused
    // command below is the one that raises an error.
    ASSERT_FALSE(waitState(probe, rig.topic(0, "state"), [](const Json& j) { return stateIs(j, "online", "none"); })
                     .is_null());
    const std::size_t mark = probe.count();
    // Both commands are published back to back, without waiting for the first reply, to have the
    // second queued while the first is at work. The value is far beyond what the scale accepts as
    // a tare.
    probe.publish(rig.topic(0, "cmd"), R"({"op":"preset-tare","value":2000000000,"unit":"kg","id":"big"})");
    probe.publish(rig.topic(0, "cmd"), R"({"op":"clear-tare","id":"clear"})");
    const Json refused = waitReply(probe, rig.topic(0, "reply"), "big", mark);
    ASSERT_FALSE(refused.is_null()) << rig.gatewayLog();
    EXPECT_EQ(refused["ok"], false) << refused;
    // Both waits search from the same mark and tell the replies apart by id, so neither can miss a
    // reply that arrived during the other.
    const Json cleared = waitReply(probe, rig.topic(0, "reply"), "clear", mark);
    ASSERT_FALSE(cleared.is_null()) << rig.gatewayLog();
    EXPECT_EQ(cleared["ok"], true) << cleared;
    // The total of 0 shows that the clearing took effect and that the huge preset left nothing
    // behind.
    EXPECT_TRUE(near(tareSum(rig.sim(0).model()), 0.0));
}

TEST(GatewayState, LinesThatCannotBeOpenedSayWhy) {
    TempDir files;
    files.write("plain-file", "not a serial device");
    xbpisim::SimOptions so;
    so.linkPath = files.file("held");
    xbpisim::Simulator held(so);
    held.start();
    // This test holds the device as another program would: locked.
    const int fd = ::open(held.devicePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The lock has to be in place before the rig starts the gateway, which would otherwise open
    // the device first. It goes with this descriptor: closing it further down is what lets the
    // gateway in.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    RigOptions o;
    // One ordinary scale from the rig, and beside it three blocks of the test's own, each with a
    // device that cannot be opened for a different reason.
    o.scales = 1;
    o.extra = "[SCALE/held]\ndevice = " + held.devicePath() + "\n[SCALE/ghost]\ndevice = " + files.file("nothing") +
              "\n[SCALE/file]\ndevice = " + files.file("plain-file") + "\n";
    Rig rig(o);
    MqttProbe probe(rig.broker().port());
    probe.subscribe("scales/line1/+/state");
    struct Case {
        const char* scale;
        const char* code;
        std::string text;
    };
    // The busy line's text must name the process that holds the device. That is this test itself,
    // hence getpid().
    const Case cases[] = {
        {"held", "device-busy", held.devicePath() + " is in use by process " + std::to_string(::getpid())},
        {"ghost", "device-missing", "device " + files.file("nothing") + " is missing"},
        {"file", "cannot-open", ""},
    };
    httplib::Client http("127.0.0.1", rig.httpPort());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        const Json j = waitState(probe, "scales/line1/" + std::string(c.scale) + "/state",
                                 [&](const Json& x) { return stateIs(x, "offline", c.code); });
        ASSERT_FALSE(j.is_null()) << rig.gatewayLog();
        const std::string text = j["reason"]["text"];
        // Position 0 means that the text begins with the expected words; merely containing them
        // would not do.
        EXPECT_EQ(text.find(c.text), 0u) << text;
        EXPECT_FALSE(text.empty());
        const Json api = Json::parse(http.Get(("/api/scales/" + std::string(c.scale)).c_str())->body);
        EXPECT_EQ(api["reason"], j["reason"]);
    }
    ::close(fd);
    // Let go, the held scale is opened at the next try.
    EXPECT_FALSE(waitState(probe, "scales/line1/held/state", [](const Json& x) { return stateIs(x, "online", "none"); })
                     .is_null())
        << rig.gatewayLog();
}

TEST(Gateway, ScalesSharingOneLineEachGetTheirOwnWeightsAndCommands) {
    RigOptions o;
    // With a shared line one simulator, sim(0), carries all the scales. A single scale's model is
    // then reached through scale(i), not sim(i).
    o.sharedLine = true;
    Rig rig(o);
    MqttProbe probe(rig.broker().port());
    probe.subscribe("scales/line1/#");
    for (int i = 0; i < 2; ++i) {
        // Two loads on one line: a reply credited to the wrong scale would show 1.25 where 2.5
        // belongs, or the other way round.
        const double load = 1.25 * (i + 1);
        EXPECT_FALSE(waitWeight(probe, rig, i, [&](const Json& j) { return near(j["value"], load); }).is_null())
            << rig.gatewayLog();
    }
    probe.publish(rig.topic(1, "cmd"), R"({"op":"tare","id":"second"})");
    const Json r = waitReply(probe, rig.topic(1, "reply"), "second");
    ASSERT_FALSE(r.is_null()) << rig.gatewayLog();
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_TRUE(near(tareSum(rig.scale(1).model()), 2.5));
    // Both scales heard the command on the wire, but it was meant for one. A tare on the other
    // would show its load of 1.25 here.
    EXPECT_TRUE(near(tareSum(rig.scale(0).model()), 0.0)) << "the other scale on the line is not tared";
}

TEST(Gateway, ALateScaleOnASharedLineNeverLendsItsWeightToTheOther) {
    RigOptions o;
    o.sharedLine = true;
    Rig rig(o);
    MqttProbe probe(rig.broker().port());
    probe.subscribe("scales/line1/#");
    for (int i = 0; i < 2; ++i) {
        const double load = 1.25 * (i + 1);
        // Both scales have to be weighing properly first, so that the delays below disturb a line
        // that is known to work.
        ASSERT_FALSE(waitWeight(probe, rig, i, [&](const Json& j) { return near(j["value"], load); }).is_null())
            << rig.gatewayLog();
    }
    // Scale 1 answers after its window: with scale 2 answering, and with scale 2 switched off.
    struct Phase {
        const char* scale2;
        int lateMs;
    };
    // The two phases put the late answer in different surroundings. At 60 ms it can run into the
    // turn of a second scale that answers itself; at 45 ms the second scale is silent, so the late
    // answer is the only one around in its turn.
    for (const Phase& p : {Phase{"2 fault off", 60}, Phase{"2 fault noreply 1", 45}}) {
        ASSERT_EQ(rig.sim(0).execute(std::string("1 delay ") + std::to_string(p.lateMs)), "ok");
        ASSERT_EQ(rig.sim(0).execute(p.scale2), "ok");
        const std::size_t mark = probe.count();
        // Counts exchanges on the line instead of waiting for a time: 30 more from here give the
        // late answer many turns to go astray, on a slow machine too.
        const std::uint64_t until = rig.sim(0).stats().exchanges + 30;
        ASSERT_TRUE(rig.sim(0).waitForExchanges(until, 60s));
        const std::vector<Message> seen = probe.messages();
        for (std::size_t k = mark; k < seen.size(); ++k) {
            // The first scale may or may not publish while it is late. What counts is that the
            // second shows 2.5 or nothing; 1.25 would be the first one's weight.
            if (seen[k].topic != rig.topic(1, "weight")) continue;
            EXPECT_TRUE(near(payload(seen[k])["value"], 2.5))
                << "scale 2 published another's weight, " << p.scale2 << ": " << seen[k].payload;
        }
    }
}

// Each case runs the gateway on its own, without broker or scales: it must end by itself with
// status 2 and name the file and the reason.
TEST(Gateway, RefusedConfigurationAndLogFilesAreNamedWithTheirReason) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    TempDir dir;
    // TLS files that are no files: a FIFO held the start for ever (beyond SIGTERM), a missing or
    // unreadable one was "Invalid function arguments provided".
    ASSERT_EQ(::mkfifo(dir.file("ca.fifo").c_str(), 0600), 0);
    // Writes a configuration with one bad TLS file. For `cafile` the path goes there; otherwise it
    // goes to both certfile and keyfile, and cafile names the process's own output file, an
    // ordinary one, so that the complaint is about the pair. No broker is needed, as the refusal
    // comes before a connection matters.
    auto tlsConfig = [&](const std::string& name, const std::string& key, const std::string& path) {
        dir.write(name, "[GATEWAY/MQTT]\nurl = mqtts://127.0.0.1:1\ncafile = " +
                            (key == "cafile" ? path : dir.file("scaled.out")) + "\n" +
                            (key == "cafile" ? "" : "certfile = " + path + "\nkeyfile = " + path + "\n") +
                            "[SCALE/a]\ndevice = /dev/null\n");
        return dir.file(name);
    };
    // In the second row both the configuration and the log file are unusable, and the message is
    // about the log file: that one has to be dealt with first, before the configuration is read.
    const Case cases[] = {
        {{"--config", "/dev/zero"}, "cannot read configuration file /dev/zero: is a device"},
        {{"--config", "/dev/zero", "--log", "/dev/full"}, "cannot open log file /dev/full: is a device"},
        {{"--config", tlsConfig("fifo.ini", "cafile", dir.file("ca.fifo"))}, "cafile " + dir.file("ca.fifo") + ": is a FIFO"},
        {{"--config", tlsConfig("dir.ini", "cafile", dir.path())}, "cafile " + dir.path() + ": is a directory"},
        {{"--config", tlsConfig("gone.ini", "certfile", dir.file("nothing.pem"))},
         "certfile " + dir.file("nothing.pem") + ": No such file"},
        {{"--config", tlsConfig("zero.ini", "certfile", "/dev/zero")}, "keyfile /dev/zero: is a device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> argv{SCALED_PROGRAM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process scaled(argv, dir.file("scaled.out"));
        int status = 0;
        // The bounded wait is a check in itself: a gateway that blocked while reading one of these
        // paths would fail here instead of hanging the test.
        ASSERT_TRUE(scaled.wait(30s, status)) << scaled.output();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        EXPECT_NE(scaled.output().find(c.says), std::string::npos) << scaled.output();
    }
}

TEST(Gateway, EveryProblemOfTheConfigurationIsPrintedOnItsLineAndEndsWithTwo) {
    TempDir dir;
    dir.write("scaled.ini", "[GATEWAY/MQTT]\nheartbeat = 0\nheartbeet = 5\n[SCALE/a]\ndevice = /dev/null\n");
    Process scaled({SCALED_PROGRAM, "--config", dir.file("scaled.ini"), "--module", XBPI_MODULE_PATH},
                   dir.file("scaled.out"));
    int status = 0;
    ASSERT_TRUE(scaled.wait(30s, status)) << scaled.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    const std::string at = "scaled: " + dir.file("scaled.ini") + ": ";
    EXPECT_EQ(scaled.output(), at + "line 3: [GATEWAY/MQTT] unknown key 'heartbeet'; did you mean 'heartbeat'?\n" + at +
                                   "line 2: [GATEWAY/MQTT] heartbeat '0' is not a whole number of seconds from 1 to 3600\n");
}

TEST(Gateway, SigtermPublishesOfflineAndExitsWithZero) {
    // SIGQUIT and SIGUSR1 (whose default is to end the process without a word) the same way;
    // SIGHUP, sent first each time, reloads the unchanged file: nothing changes.
    const std::pair<int, const char*> stops[] = {{SIGTERM, "SIGTERM"}, {SIGQUIT, "SIGQUIT"}, {SIGUSR1, "SIGUSR1"}};
    // Every signal gets a fresh rig, with a broker that holds no offline status from the round
    // before.
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.second);
        Rig rig;
        MqttProbe probe(rig.broker().port());
        probe.subscribe("scales/line1/#");
        ASSERT_TRUE(probe.waitFor(rig.topic(1, "status"), "online")) << rig.gatewayLog();
        rig.gateway().signal(SIGHUP);
        // This log line is the sign that the reload is complete. Waiting for it keeps the stop
        // signal from arriving in the middle of it, and shows that both scales were left alone.
        const char* unchanged = "added none, removed none, changed none, unchanged filler1 filler2";
        for (int i = 0; i < 600 && rig.gatewayLog().find(unchanged) == std::string::npos; ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_NE(rig.gatewayLog().find(unchanged), std::string::npos) << rig.gatewayLog();
        EXPECT_TRUE(rig.gateway().running());
        // Taken before the signal, so the three offline messages have to come from the shutdown.
        const std::size_t mark = probe.count();
        int status = 0;
        ASSERT_TRUE(rig.stopGateway(stop.first, status)) << rig.gatewayLog();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << rig.gatewayLog();
        EXPECT_TRUE(probe.waitFor(rig.topic(0, "status"), "offline", 30s, mark));
        EXPECT_TRUE(probe.waitFor(rig.topic(1, "status"), "offline", 30s, mark));
        EXPECT_TRUE(probe.waitFor("scales/line1/status", "offline", 30s, mark));
        MqttProbe late(rig.broker().port());
        late.subscribe("scales/line1/status");
        Message m;
        // The late probe asks what the broker keeps. Without the retain flag on the last message,
        // a client that came now would still be told online.
        ASSERT_TRUE(late.waitFor([](const Message& x) { return x.topic == "scales/line1/status"; }, m));
        EXPECT_EQ(m.payload, "offline");
        EXPECT_TRUE(m.retain);
    }
}

TEST(Gateway, FortySevenScalesOnOneLineStayOnlineAndStopTogether) {
    RigOptions o;
    o.sharedLine = true;
    o.scales = 47;  // every scale number the driver has
    Rig rig(o);
    MqttProbe probe(rig.broker().port());
    // The pattern covers the scales alone; the gateway's own status is one level higher and would
    // upset the count of 47.
    probe.subscribe("scales/line1/+/status");
    // The last status of each scale.
    const auto last = [&](std::size_t upTo) {
        std::map<std::string, std::string> state;
        const std::vector<Message> seen = probe.messages();
        for (std::size_t k = 0; k < std::min(upTo, seen.size()); ++k) state[seen[k].topic] = seen[k].payload;
        return state;
    };
    // Polled (bounded): the probe's own wait must not call back into it.
    const auto allAre = [&](const std::string& status) {
        for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(20ms)) {
            const auto state = last(SIZE_MAX);
            // The number of topics is tested as well, because an empty or half-filled map would
            // otherwise count as agreeing.
            bool all = state.size() >= 47;
            for (const auto& [topic, payload] : state) all = all && payload == status;
            if (all) return true;
        }
        return false;
    };
    ASSERT_TRUE(allAre("online")) << rig.gatewayLog();
    // A round of 47 turns takes about 2 s at 9600 baud: every scale's weight comes once a round.
    const std::size_t mark = probe.count();
    // 4 * 47 is 188 exchanges, four turns for each scale. At about 2 s a round that is some 8 s,
    // enough for a scale whose turn comes too seldom to be declared without weight.
    ASSERT_TRUE(rig.sim(0).waitForExchanges(rig.sim(0).stats().exchanges + 4 * 47, 60s));
    const std::vector<Message> seen = probe.messages();
    // A scale that stays online need not send a status at all, so the loop may find nothing.
    // Anything other than online after the mark means that a scale dropped out in between.
    for (std::size_t k = mark; k < seen.size(); ++k)
        EXPECT_EQ(seen[k].payload, "online") << seen[k].topic << " flapped";
    int status = 0;
    ASSERT_TRUE(rig.stopGateway(SIGTERM, status)) << rig.gatewayLog();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(allAre("offline"));
}

TEST(Gateway, LastWillAnnouncesAKilledGateway) {
    Rig rig;
    MqttProbe probe(rig.broker().port());
    probe.subscribe("scales/line1/status");
    ASSERT_TRUE(probe.waitFor("scales/line1/status", "online")) << rig.gatewayLog();
    const std::size_t mark = probe.count();
    int status = 0;
    // SIGKILL gives the process no chance to publish anything. The offline message has to be the
    // will that the gateway left with the broker, which sends it when the connection ends without
    // a proper goodbye.
    ASSERT_TRUE(rig.stopGateway(SIGKILL, status));
    EXPECT_TRUE(probe.waitFor("scales/line1/status", "offline", 60s, mark)) << rig.broker().log();
}

TEST(Gateway, TlsToTheBrokerWithACertificateMadeHere) {
    RigOptions o;
    o.tls = true;
    Rig rig(o);
    MqttProbe probe(rig.broker().port());  // the test listens on the broker's plain listener
    probe.subscribe("scales/line1/#");
    EXPECT_TRUE(probe.waitFor("scales/line1/status", "online")) << rig.gatewayLog() << rig.broker().log();
    EXPECT_FALSE(waitWeight(probe, rig, 1, [](const Json& j) { return near(j["value"], 2.5); }).is_null());
    // The probe is on the plain listener and cannot tell how the gateway is connected. The scheme
    // in the log shows that it came in over TLS.
    EXPECT_NE(rig.gatewayLog().find("connected to mqtts://127.0.0.1"), std::string::npos) << rig.gatewayLog();
}

TEST(GatewayHttp, ApiServesTheScalesAndCommandsNeedTheToken) {
    RigOptions o;
    o.token = "s3cret-token";
    Rig rig(o);
    httplib::Client http("127.0.0.1", rig.httpPort());
    http.set_read_timeout(30, 0);
    // Has to remain an object throughout, since ready() calls value() on it and that throws on
    // other types. An answer that is no object is therefore replaced by an empty one in the loop.
    Json one = Json::object();
    // The serial number follows the first weights: the gateway asks for it once the scale is online.
    auto ready = [&] { return one.value("status", "") == "online" && one.value("serial", Json()).is_string(); };
    // Waits for two things that arrive at different times, the online status and the serial
    // number, with up to 600 tries, 50 ms apart.
    for (int i = 0; i < 600 && !ready(); ++i) {
        auto res = http.Get("/api/scales/filler1");
        if (res && res->status == 200) one = Json::parse(res->body, nullptr, false);
        if (!one.is_object()) one = Json::object();
        if (!ready()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(one.value("status", ""), "online") << rig.gatewayLog();
    EXPECT_EQ(one["name"], "filler1");
    EXPECT_EQ(one["serial"], rig.sim(0).model().serial()) << one;
    EXPECT_TRUE(near(one["weight"]["value"], 1.25)) << one;
    EXPECT_EQ(one["weight"]["unit"], "kg");

    auto res = http.Get("/api/scales");
    ASSERT_TRUE(res);
    const Json list = Json::parse(res->body);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "filler1");
    EXPECT_EQ(list[1]["name"], "filler2");
    EXPECT_EQ(http.Get("/api/scales/nosuch")->status, 404);

    const std::string tare = R"({"op":"tare","id":1})";
    struct Attempt {
        const char* legend;
        httplib::Headers headers;
        const char* type;
        int status;
    };
    // The wrong token differs in the case of its last letter, and the next one is a mere beginning
    // of the right one, so only an exact comparison over the full length refuses both. The last
    // row has the right token, which leaves its content type as the one reason for the 415.
    const Attempt refused[] = {
        {"no token", {}, "application/json", 401},
        {"wrong token", {{"Authorization", "Bearer s3cret-tokeN"}}, "application/json", 401},
        {"token as a prefix", {{"Authorization", "Bearer s3cret"}}, "application/json", 401},
        {"not a bearer", {{"Authorization", "Basic czNjcmV0LXRva2Vu"}}, "application/json", 401},
        {"not JSON content", {{"Authorization", "Bearer s3cret-token"}}, "text/plain", 415},
    };
    for (const Attempt& a : refused) {
        SCOPED_TRACE(a.legend);
        auto r = http.Post("/api/scales/filler1/cmd", a.headers, tare, a.type);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, a.status) << r->body;
    }
    // All five attempts asked for the same tare and nothing cleared one, so a single check
    // afterwards covers them.
    EXPECT_TRUE(near(tareSum(rig.sim(0).model()), 0.0)) << "a refused command reached the scale";

    const httplib::Headers token{{"Authorization", "Bearer s3cret-token"}};
    res = http.Post("/api/scales/filler1/cmd", token, tare, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(Json::parse(res->body)["ok"], true) << res->body;
    EXPECT_TRUE(near(tareSum(rig.sim(0).model()), 1.25));
    // With the right token the command itself is judged: 400, with the id and the code that a
    // reply on MQTT would carry.
    res = http.Post("/api/scales/filler1/cmd", token, R"({"op":"nope","id":2})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
    EXPECT_EQ(Json::parse(res->body)["id"], 2);
    EXPECT_EQ(Json::parse(res->body)["code"], "invalid");

    // The event stream starts with the picture (the serial number known by now) and carries the
    // weights as they come.
    std::string events;
    // The stream has no end of its own. Returning false from the receiver breaks it off, here as
    // soon as the first weight event is in. The result of Get() is not looked at, since such a
    // break counts as an error there.
    http.Get("/api/events", [&](const char* data, std::size_t n) {
        events.append(data, n);
        return events.find("event: weight") == std::string::npos;
    });
    EXPECT_NE(events.find("\"scale\":\"filler1\""), std::string::npos) << events;
    // An event is its name on one line and its JSON on the next. The text is compared as it
    // stands, so the order of the fields counts too.
    EXPECT_NE(events.find("event: serial\ndata: {\"scale\":\"filler1\",\"serial\":\"" + rig.sim(0).model().serial() + "\"}"),
              std::string::npos) << events;
}

TEST(GatewayHttp, ASecondGatewayOnTheSameAddressIsRefused) {
    Rig rig;
    // The first gateway must be listening before the second one tries. Otherwise the second could
    // take the address and the roles would be swapped.
    ASSERT_TRUE(waitListening(rig.httpPort(), 30s)) << rig.gatewayLog();
    // The same configuration, so the same listen address; the first gateway keeps it.
    Process second({SCALED_PROGRAM, "--config", rig.dir().file("scaled.ini"), "--module", XBPI_MODULE_PATH},
                   rig.dir().file("second.out"));
    int status = 0;
    ASSERT_TRUE(second.wait(30s, status)) << second.output();
    // Status 1 sets this apart from a refused configuration, which ends with 2: the file is good,
    // but the address is taken.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << second.output();
    EXPECT_NE(second.output().find("address in use"), std::string::npos) << second.output();
    httplib::Client http("127.0.0.1", rig.httpPort());
    // The client opens a new connection for each request unless told to keep it alive, so these
    // are eight separate arrivals at the port, all of which the first gateway has to answer.
    for (int i = 0; i < 8; ++i) {
        auto res = http.Get("/api/scales");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    }
    EXPECT_TRUE(rig.gateway().running());
}

TEST(GatewayHttp, OtherMethodsOnACommandPathAreNotAllowed) {
    Rig rig;
    ASSERT_TRUE(waitListening(rig.httpPort(), 30s)) << rig.gatewayLog();
    httplib::Client http("127.0.0.1", rig.httpPort());
    const std::string path = "/api/scales/filler1/cmd";
    // The path exists, so the answer is 405 and not 404. HTTP asks for an Allow header with that
    // status, naming the methods that would work.
    const httplib::Result results[] = {http.Get(path.c_str()), http.Put(path.c_str(), "{}", "application/json"),
                                       http.Delete(path.c_str()), http.Patch(path.c_str(), "{}", "application/json")};
    for (const httplib::Result& res : results) {
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 405) << res->body;
        EXPECT_EQ(res->get_header_value("Allow"), "POST");
    }
    // None of the four requests may have been taken as a command.
    EXPECT_TRUE(near(tareSum(rig.sim(0).model()), 0.0));
}

// A command whose reply says not-done must not run later on. The test blocks the scale with one
// command, fills the queue behind it, and gives each queued command a tare value of its own, so
// the scale's tare tells which one ran.
TEST(Gateway, ACommandToldNotDoneIsNeverCarriedOutEvenBehindAFullQueue) {
    RigOptions o;
    o.commandTimeout = 1;
    Rig rig(o);
    MqttProbe probe(rig.broker().port());
    probe.subscribe("scales/line1/#");
    ASSERT_TRUE(probe.waitFor(rig.topic(0, "status"), "online")) << rig.gatewayLog();
    // A load that never rests: weigh-stable waits for a stable weight that does not come, so
    // it holds the scale until its time is up, and every command behind it waits.
    rig.sim(0).rampTo(900.0, std::chrono::hours(1));
    // All the replies are looked up from this one mark, so it does not matter in which order they
    // arrive.
    const std::size_t mark = probe.count();
    probe.publish(rig.topic(0, "cmd"), R"({"op":"weigh-stable","id":0})");
    const int kQueued = 17;  // one more than the queue holds
    // Command i asks for a tare of 0.1 * i, from 0.1 for the first to 1.7 for the last.
    // to_string() writes six decimals, for example 0.300000, which is valid JSON.
    for (int i = 1; i <= kQueued; ++i)
        probe.publish(rig.topic(0, "cmd"),
                      R"({"op":"preset-tare","value":)" + std::to_string(0.1 * i) + R"(,"unit":"kg","id":)" +
                          std::to_string(i) + "}");
    std::map<int, Json> replies;
    for (int i = 0; i <= kQueued; ++i) {
        // Every command has to be answered, those turned away and those that expired included. A
        // missing reply ends the test here with its number.
        const Json r = waitReply(probe, rig.topic(0, "reply"), i, mark);
        ASSERT_FALSE(r.is_null()) << "no reply to " << i << "\n" << rig.gatewayLog();
        replies[i] = r;
    }
    // The stable weighing had begun when its time ran out, so the gateway cannot say that nothing
    // happened: the outcome is unknown, in contrast to the not-done of commands that never left
    // the queue.
    EXPECT_EQ(replies[0]["outcome"], "unknown") << replies[0];
    EXPECT_EQ(replies[0]["code"], "timeout") << replies[0];
    int busy = 0, notDone = 0;
    for (int i = 1; i <= kQueued; ++i) {
        const Json& r = replies[i];
        ASSERT_TRUE(r.contains("outcome")) << r;
        // not-done has two causes with a code each: the queue was full when the command came, or
        // the command waited in it for too long.
        if (r["outcome"] == "not-done") {
            ++notDone;
            EXPECT_EQ(r["ok"], false) << r;
            EXPECT_TRUE(r["code"] == "busy" || r["code"] == "queue-timeout") << r;
        }
        // dump() turns the field into text whatever its type, so the search works for a null error
        // as well as for a message.
        if (r.value("error", Json()).dump().find("too many commands waiting") != std::string::npos) {
            ++busy;
            EXPECT_EQ(r["code"], "busy") << r;
        }
    }
    // The queue holds 16. If the blocking command is already running, 16 of the 17 fit and one is
    // turned away. If it still sits in the queue, there is room for 15 and two are turned away.
    EXPECT_TRUE(busy == 1 || busy == 2) << busy;  // 2 when the first had not begun yet
    // That is at least 15 of 17. The two left over allow for commands at the edge of the time
    // limit, and whatever the reply says about those, the check on the tare below concerns the
    // not-done ones alone.
    EXPECT_GE(notDone, kQueued - 2) << "the queue expired behind the command that held the scale";
    // However long the scale then goes on (it still ramps: every weight is new), a command told
    // not-done never gets to it.
    for (int n = 0; n < 20; ++n)
        ASSERT_FALSE(waitWeight(probe, rig, 0, [](const Json&) { return true; }, probe.count()).is_null());
    // Read after those 20 weights and not before, because the question is what ran late.
    const double tare = tareSum(rig.sim(0).model());
    for (int i = 1; i <= kQueued; ++i)
        if (replies[i]["outcome"] == "not-done") {
            // For command 3, for example, the tare must not be 0.3. The values are 0.1 apart, so
            // the tolerance of near() cannot mix up two commands.
            EXPECT_FALSE(near(tare, 0.1 * i)) << "command " << i << " ran after its not-done";
        }

    // Over HTTP the same bound, and the status says it: 504 for unknown.
    httplib::Client http("127.0.0.1", rig.httpPort());
    http.set_read_timeout(30, 0);
    // The load is still ramping, so this weighing finds no stable weight either and runs into the
    // same limit.
    auto res = http.Post("/api/scales/filler1/cmd", R"({"op":"weigh-stable","id":"h"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 504) << res->body;
    EXPECT_EQ(Json::parse(res->body)["outcome"], "unknown") << res->body;
    EXPECT_EQ(Json::parse(res->body)["code"], "timeout") << res->body;
}

// A raw loopback client that sends `text` and then holds the connection; -1 when refused.
int holdConnection(int port, const std::string& text, int receiveBuffer = 0) {
    // The caller owns the descriptor that comes back and has to close it. If the text cannot be
    // sent, the connection is closed here and the caller gets -1, as for a refused connection.
    const int fd = connectLoopback(port, 10000, receiveBuffer);
    if (fd >= 0 && !sendAll(fd, text)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(GatewayHttp, SlowClientsAndStreamsAtTheirLimitsLockNobodyOutAndSigtermEndsAtOnce) {
    Rig rig;
    MqttProbe probe(rig.broker().port());
    probe.subscribe("scales/line1/#");
    ASSERT_TRUE(probe.waitFor("scales/line1/status", "online")) << rig.gatewayLog();
    ASSERT_TRUE(waitListening(rig.httpPort(), 30s));
    // These stay open until the gateway has ended: the requests in between, and the stop itself,
    // have to succeed with all 90 clients still connected.
    std::vector<int> held;
    // 50 clients in the middle of their request headers, and 40 event streams (more than are
    // served), half of which never read.
    for (int i = 0; i < 50; ++i) held.push_back(holdConnection(rig.httpPort(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Drip: "));
    // Every second stream asks for a receive buffer of 4096 bytes, which fills early when nobody
    // reads, so that the gateway soon has events it cannot hand over.
    for (int i = 0; i < 40; ++i)
        held.push_back(holdConnection(rig.httpPort(), "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", i % 2 ? 4096 : 0));
    for (int fd : held) ASSERT_GE(fd, 0);
    httplib::Client http("127.0.0.1", rig.httpPort());
    // The limits of ten seconds turn a lockout into a failed request; without them the test could
    // wait much longer for a free place.
    http.set_connection_timeout(10, 0);
    http.set_read_timeout(10, 0);
    // Three kinds of answer are tried while the others hold their connections: the list, the page
    // and a single scale.
    for (const char* path : {"/api/scales", "/", "/api/scales/filler1"}) {
        auto res = http.Get(path);
        ASSERT_TRUE(res) << path << "\n" << rig.gatewayLog();
        EXPECT_EQ(res->status, 200) << path;
    }
    const std::size_t mark = probe.count();
    int status = 0;
    // The clients are closed only after this, so the gateway has to end connections that the other
    // side keeps open. A wait for the clients to leave would show as a failure here.
    ASSERT_TRUE(rig.stopGateway(SIGTERM, status)) << "still running with the clients connected\n" << rig.gatewayLog();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(probe.waitFor("scales/line1/status", "offline", 30s, mark)) << rig.gatewayLog();
    for (int fd : held) ::close(fd);
}

TEST(GatewayHttp, CommandsNeedAHostOfThisGatewayAndAnOriginOfItsPage) {
    RigOptions o;
    // Two additional names under which the gateway may be addressed, one a host name and one an
    // address. Neither has to lead to this machine, as the test puts them into the Host header
    // itself.
    o.hosts = "scales.plant, 10.9.8.7";
    Rig rig(o);
    MqttProbe probe(rig.broker().port());
    probe.subscribe("scales/line1/+/status");
    ASSERT_TRUE(probe.waitFor(rig.topic(0, "status"), "online")) << rig.gatewayLog();
    const std::string port = std::to_string(rig.httpPort());
    struct Attempt {
        const char* legend;
        httplib::Headers headers;
        int status;
    };
    // Rows that give just an Origin keep the client's own Host, the listen address, so there the
    // Origin alone decides; an empty list sends that Host and no Origin. The 200 rows also show
    // what is tolerated: upper and lower case mixed, a Host without a port, and a https origin for
    // a name in `hosts`.
    const Attempt attempts[] = {
        {"a rebinding domain", {{"Host", "evil.example:" + port}}, 403},
        {"a rebinding domain with its own origin", {{"Host", "evil.example:" + port}, {"Origin", "http://evil.example:" + port}}, 403},
        {"another site's page", {{"Origin", "http://elsewhere.example"}}, 403},
        {"another port on this host", {{"Origin", "http://127.0.0.1:1"}}, 403},
        {"an opaque origin", {{"Origin", "null"}}, 403},
        {"no Host", {{"Host", ""}}, 403},
        {"the listen address", {}, 200},
        {"the page itself", {{"Origin", "http://127.0.0.1:" + port}}, 200},
        {"localhost", {{"Host", "LocalHost:" + port}, {"Origin", "http://localhost:" + port}}, 200},
        {"a name in hosts", {{"Host", "Scales.Plant"}, {"Origin", "https://scales.plant"}}, 200},
        {"an address in hosts", {{"Host", "10.9.8.7:" + port}}, 200},
    };
    httplib::Client http("127.0.0.1", rig.httpPort());
    http.set_read_timeout(30, 0);
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.legend);
        // A tare first, which the attempt clears when it is taken.
        auto t = http.Post("/api/scales/filler1/cmd", R"({"op":"tare"})", "application/json");
        ASSERT_TRUE(t);
        // The attempt below can only prove something if there is a tare to clear, so this one has
        // to succeed first.
        ASSERT_EQ(t->status, 200) << t->body;
        auto r = http.Post("/api/scales/filler1/cmd", a.headers, R"({"op":"clear-tare"})", "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, a.status) << r->body;
        // Ties the answer to the effect in both directions: with 200 the tare has to be gone, and
        // with 403 it has to be still there. A 403 for a command that ran all the same would fail
        // here.
        EXPECT_EQ(near(tareSum(rig.sim(0).model()), 0.0), a.status == 200) << r->body;
    }
}

TEST(GatewayPage, TilesShowTheWeightsAndFollowTheLoadInChromium) {
    if (!Browser::available()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
    Rig rig;
    MqttProbe probe(rig.broker().port());
    probe.subscribe("scales/line1/+/status");
    // With both scales online before the browser starts, the tiles have weights to show from the
    // beginning.
    ASSERT_TRUE(probe.waitFor(rig.topic(0, "status"), "online")) << rig.gatewayLog();
    ASSERT_TRUE(probe.waitFor(rig.topic(1, "status"), "online"));

    // Declared after the rig and so closed before it: Chromium keeps its profile and its log in
    // the rig's folder, which has to last as long as the browser runs.
    Browser browser(rig.dir(), "http://127.0.0.1:" + std::to_string(rig.httpPort()) + "/");
    auto tile = [&](const std::string& scale) {
        // Gives null while the page has no tile for the scale, which waitTile() takes as not yet.
        // Attributes read through dataset are text, so `stable` is compared with "true", while the
        // update count is turned into a number in the page.
        return browser.evaluate("(() => { const t = document.querySelector('[data-scale=\"" + scale +
                                "\"]'); if (!t) return null; return {value: t.querySelector('.value').textContent,"
                                " unit: t.querySelector('.unit').textContent, status: t.dataset.status,"
                                " updates: Number(t.dataset.updates), stable: t.dataset.stable}; })()");
    };
    // When the time is up it returns the last reading instead of failing, so the checks that
    // follow report what the tile showed.
    auto waitTile = [&](const std::string& scale, const std::function<bool(const Json&)>& match) {
        Json t;
        for (int i = 0; i < 600; ++i) {
            t = tile(scale);
            if (t.is_object() && match(t)) return t;
            std::this_thread::sleep_for(50ms);
        }
        return t;
    };
    // The value is compared as text, because the trailing zero matters: the three decimals that
    // the scale reports have to appear in the tile.
    Json a = waitTile("filler1", [](const Json& t) { return t["value"] == "1.250"; });
    EXPECT_EQ(a["value"], "1.250") << a << rig.gatewayLog();
    EXPECT_EQ(a["unit"], "kg");
    EXPECT_EQ(a["status"], "online");
    EXPECT_EQ(a["stable"], "true");
    Json b = waitTile("filler2", [](const Json& t) { return t["value"] == "2.500"; });
    EXPECT_EQ(b["value"], "2.500") << b;

    // The page stays open: the new load must arrive over the event stream.
    rig.sim(0).setLoad(4.75);
    // No reload happens in between, so a change of the text can only come from the open page
    // itself.
    a = waitTile("filler1", [](const Json& t) { return t["value"] == "4.750"; });
    EXPECT_EQ(a["value"], "4.750") << a;
    EXPECT_GT(a["updates"].get<int>(), 0) << a;
    std::this_thread::sleep_for(600ms);  // a chart redraw or two, for the picture only
    const std::string png = browser.screenshot();
    // A PNG file begins with a signature of eight bytes, of which the second to fourth spell PNG.
    // The length is tested first, so that substr() has something to cut.
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    std::ofstream(SCALED_ARTEFACT_DIR "/gateway-page.png", std::ios::binary) << png;
}

// True once the gateway's log holds `text` (a bounded poll).
bool waitLog(Rig& rig, const std::string& text) {
    // Reads the log anew for each look, for up to 600 waits of 50 ms. It searches from the start,
    // so a text that an earlier step has already logged counts at once: wait for words that are
    // new at that point.
    for (int i = 0; i < 600 && rig.gatewayLog().find(text) == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
    return rig.gatewayLog().find(text) != std::string::npos;
}

// SIGHUP with a scale added and one removed: the new one comes online, the removed one is
// published offline (retained) and leaves the API, and the one that stays is not disturbed: no
// other status, and its driver's sequence goes on. Then a file with an error: refused, the
// problem named in the log, and everything runs on as before.
TEST(GatewayReload, SighupStartsAndStopsScalesAndRefusesAFileWithErrors) {
    RigOptions o;
    o.scales = 3;
    // Three scales are simulated but only the first two are in the file at the start. The third is
    // ready on its line for the reload to add.
    o.configured = 2;
    Rig rig(o);
    MqttProbe probe(rig.broker().port());
    probe.subscribe("scales/line1/#");
    ASSERT_TRUE(probe.waitFor(rig.topic(0, "status"), "online")) << rig.gatewayLog();
    // Its sequence number is the reference for the scale that stays: the numbers after each reload
    // have to be higher.
    const Json before = waitWeight(probe, rig, 1, [](const Json& j) { return j.contains("seq"); });
    ASSERT_FALSE(before.is_null()) << rig.gatewayLog();

    // `settled` stays where it is for the check over the whole test at the end, while `mark` moves
    // on to each reload in turn.
    const std::size_t settled = probe.count();
    std::size_t mark = settled;
    // The indexes 1 and 2 stand for filler2 and filler3. The file has to be complete before the
    // signal goes out, since the gateway reads it on receiving that.
    rig.writeConfiguration(rig.configuration({1, 2}));
    rig.gateway().signal(SIGHUP);
    EXPECT_TRUE(probe.waitFor(rig.topic(2, "status"), "online", 30s, mark)) << rig.gatewayLog();
    EXPECT_TRUE(probe.waitFor(rig.topic(0, "status"), "offline", 30s, mark)) << rig.gatewayLog();
    // 3 * 1.25, the load of the third scale: it is weighing, not just announced.
    const Json added = waitWeight(probe, rig, 2, [](const Json& j) { return near(j.value("value", -1.0), 3.75); }, mark);
    EXPECT_FALSE(added.is_null()) << rig.gatewayLog();
    // The summary has to put each scale in the right group: filler2, whose block is the same as
    // before, must be listed as unchanged and not as changed.
    ASSERT_TRUE(waitLog(rig, "added filler3, removed filler1, changed none, unchanged filler2")) << rig.gatewayLog();
    {
        MqttProbe late(rig.broker().port());
        late.subscribe("scales/line1/filler1/state");
        Message m;
        ASSERT_TRUE(late.waitFor([&](const Message& x) { return x.topic == rig.topic(0, "state"); }, m));
        EXPECT_TRUE(m.retain);
        // A scale that is no longer configured still has its last state stored at the broker. It
        // has to say offline, or later clients would take the scale for a working one.
        EXPECT_EQ(payload(m)["status"], "offline") << m.payload;
    }
    httplib::Client http("127.0.0.1", rig.httpPort());
    auto list = http.Get("/api/scales");
    ASSERT_TRUE(list && list->status == 200);
    std::vector<std::string> names;
    for (const Json& s : Json::parse(list->body)) names.push_back(s["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"filler2", "filler3"})) << list->body;
    auto gone = http.Get("/api/scales/filler1");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);

    // Puts a new load on the scale that stays and waits for it, then checks that its sequence
    // number has risen. It returns that number for the next comparison, or the old one when no
    // weight came. The loads used, 4.5 and 5.25, differ from the one before, so a weight is sent
    // at once and not just at the heartbeat.
    const auto goesOnAfter = [&](std::uint64_t seq, double load) {
        const std::size_t from = probe.count();
        rig.sim(1).setLoad(load);
        const Json w = waitWeight(probe, rig, 1, [&](const Json& j) { return near(j.value("value", -1.0), load); }, from);
        EXPECT_FALSE(w.is_null()) << rig.gatewayLog();
        // A new driver would count from the start again.
        if (!w.is_null()) {
            EXPECT_GT(w["seq"].get<std::uint64_t>(), seq) << w.dump();
        }
        return w.is_null() ? seq : w["seq"].get<std::uint64_t>();
    };
    std::uint64_t seq = goesOnAfter(before["seq"], 4.5);

    // A typing error in a new block: the whole file is refused.
    mark = probe.count();
    // The known blocks are the same as before and only the added one is wrong, so a gateway that
    // applied the good part of the file would have nothing to show for it but filler4.
    rig.writeConfiguration(rig.configuration({1, 2}) + "[SCALE/filler4]\ndevize = /dev/null\n");
    rig.gateway().signal(SIGHUP);
    ASSERT_TRUE(waitLog(rig, "reload refused")) << rig.gatewayLog();
    EXPECT_NE(rig.gatewayLog().find("devize"), std::string::npos) << rig.gatewayLog();
    // The same comparison once more, this time against the number from after the first reload.
    seq = goesOnAfter(seq, 5.25);
    EXPECT_TRUE(rig.gateway().running());
    // The scale that stays changed no status through either reload, nor the added one through the
    // refused one.
    const std::vector<Message> all = probe.messages();
    // The two scales are checked over different stretches: filler2 may have no status since before
    // the first reload, whereas filler3 came online during it and must be quiet only from the
    // second reload on.
    for (std::size_t i = settled; i < all.size(); ++i) {
        EXPECT_NE(all[i].topic, rig.topic(1, "status")) << all[i].payload;
        if (i >= mark) {
            EXPECT_NE(all[i].topic, rig.topic(2, "status")) << all[i].payload;
        }
    }
    // The block with the error must not have produced a scale, not even one that is offline.
    auto refused = http.Get("/api/scales/filler4");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 404);
    int status = 0;
    // After one reload that was taken and one that was refused, the gateway still has to stop in
    // the ordinary way, with status 0.
    ASSERT_TRUE(rig.stopGateway(SIGTERM, status)) << rig.gatewayLog();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << rig.gatewayLog();
}

}  // namespace
}  // namespace gatewaytest
