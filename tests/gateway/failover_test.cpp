// The gateway with two brokers in its url: two real mosquitto instances, each ended by its PID.
// When the one it is connected to goes, the gateway lands on the other and brings its retained
// topics and its undelivered records there; at the start it passes over one that is away.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "mqtt_probe.h"
#include "rig.h"

namespace gatewaytest {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Text that is not JSON gives a discarded value instead of an exception. value() throws on that,
// so the matchers compare the topic before they look into a payload: a status topic carries a bare
// word.
Json payload(const Message& m) { return Json::parse(m.payload, nullptr, false); }

// An empty body makes it a GET, any other a POST. No answer at all gives JSON null, and an answer
// that is not JSON a discarded value.
Json http(Rig& rig, const std::string& path, const std::string& body = "") {
    httplib::Client client("127.0.0.1", rig.httpPort());
    client.set_read_timeout(40, 0);
    auto res = body.empty() ? client.Get(path) : client.Post(path, body, "application/json");
    return res ? Json::parse(res->body, nullptr, false) : Json();
}

std::string url(const Broker& b) { return "mqtt://127.0.0.1:" + std::to_string(b.port()); }

// What a subscriber that comes to `broker` now is handed: the gateway's retained topics.
void expectRetainedPicture(Rig& rig, int broker, long pending) {
    // The probe is new on purpose: a broker sets the retain flag on what it had stored when a
    // subscription comes, and by default clears it on live messages to subscribers already there.
    // A match with the flag therefore shows that the broker holds the message.
    MqttProbe late(rig.broker(broker).port());
    late.subscribe("scales/line1/#");
    const auto retained = [&](const std::string& topic, const std::function<bool(const Message&)>& match) {
        Message m;
        EXPECT_TRUE(late.waitFor([&](const Message& x) { return x.retain && x.topic == topic && match(x); }, m, 30s))
            << topic << " on broker " << broker + 1 << "\n" << rig.gatewayLog();
    };
    retained("scales/line1/status", [](const Message& m) { return m.payload == "online"; });
    for (int i = 0; i < 2; ++i) {
        retained(rig.topic(i, "status"), [](const Message& m) { return m.payload == "online"; });
        retained(rig.topic(i, "state"), [](const Message& m) { return payload(m).value("status", "") == "online"; });
    }
    retained("scales/line1/info", [&](const Message& m) {
        const Json info = payload(m);
        // The count must be right when the probe subscribes, because a later info message would
        // come live, without the retain flag. The test therefore waits for the count to settle
        // before it calls this.
        return info.value("gateway", "") == "line1" && info["records"].is_object() && info["records"]["pending"] == pending;
    });
}

// `from` is the index of the first message to look at; with a count() taken earlier, older weights
// cannot satisfy the wait.
bool weightOf(MqttProbe& probe, Rig& rig, int scale, double value, std::size_t from = 0) {
    Message m;
    return probe.waitFor([&](const Message& x) {
        return x.topic == rig.topic(scale, "weight") && std::abs(payload(x).value("value", 0.0) - value) < 1e-6;
    }, m, 30s, from);
}

TEST(GatewayFailover, LandsOnTheNextBrokerWithItsRetainedTopicsAndUndeliveredRecordsAndGoesBack) {
    // Declared before the rig and so removed after it: the gateway's record store lies in this
    // folder.
    TempDir store;
    RigOptions o;
    o.brokers = 2;
    o.extra = "[GATEWAY/RECORDS]\nstore = " + store.file("records.db") + "\n";
    Rig rig(o);
    MqttProbe second(rig.broker(1).port());
    // Listening here from the start is what lets the count of 0 below show that nothing was
    // published on the second broker.
    second.subscribe("scales/line1/#");
    {
        MqttProbe first(rig.broker(0).port());
        first.subscribe("scales/line1/#");
        ASSERT_TRUE(first.waitFor(rig.topic(1, "status"), "online", 60s)) << rig.gatewayLog();
        ASSERT_TRUE(weightOf(first, rig, 0, 1.25)) << rig.gatewayLog();
    }
    EXPECT_EQ(second.count(), 0u) << "the gateway is on one broker at a time";
    EXPECT_NE(rig.gatewayLog().find("MQTT: connected to " + url(rig.broker(0)) + " (MQTT 5) as scales/line1, broker 1 of 2"),
              std::string::npos) << rig.gatewayLog();

    // The first broker goes: the second gets the picture and new weights.
    rig.broker(0).kill();
    ASSERT_TRUE(second.waitFor("scales/line1/status", "online", 60s)) << rig.gatewayLog();
    // Messages up to here are those of the landing; the weight of 3.0 has to come after them.
    const std::size_t landed = second.count();
    rig.sim(0).setLoad(3.0);
    EXPECT_TRUE(weightOf(second, rig, 0, 3.0, landed)) << rig.gatewayLog();
    expectRetainedPicture(rig, 1, 0);
    EXPECT_NE(rig.gatewayLog().find("MQTT: reconnected to " + url(rig.broker(1)) + " (MQTT 5) as scales/line1, broker 2 of 2"),
              std::string::npos) << rig.gatewayLog();

    // Both away: a registered weight waits for a broker.
    rig.broker(1).kill();
    // Commands over HTTP need no broker. The record that this one makes is the single pending one,
    // and its copy in the reply is compared with the delivered one further down.
    const Json registered = http(rig, "/api/scales/filler1/cmd", R"({"op":"register","id":"r"})");
    ASSERT_EQ(registered.value("ok", false), true) << registered << "\n" << rig.gatewayLog();
    EXPECT_EQ(http(rig, "/api/info")["records"]["pending"], 1);

    // The first broker is back, fresh (it kept nothing); held until a subscriber is in, so that
    // the record cannot go out before anyone listens.
    rig.gateway().signal(SIGSTOP);
    rig.broker(0).restart();
    MqttProbe back(rig.broker(0).port());
    back.subscribe("scales/line1/#");
    rig.gateway().signal(SIGCONT);
    Message m;
    ASSERT_TRUE(back.waitFor([](const Message& x) { return x.topic == "scales/line1/filler1/record"; }, m, 60s))
        << rig.gatewayLog();
    EXPECT_EQ(payload(m), registered["record"]);
    EXPECT_TRUE(back.waitFor(rig.topic(0, "status"), "online", 30s));
    rig.sim(0).setLoad(2.0);
    EXPECT_TRUE(weightOf(back, rig, 0, 2.0)) << rig.gatewayLog();
    // The probe can have the record before the gateway has taken it off its count, so this polls
    // up to 600 times, 50 ms apart, before the retained info is checked for 0.
    for (int i = 0; i < 600 && http(rig, "/api/info")["records"]["pending"] != 0; ++i) std::this_thread::sleep_for(50ms);
    expectRetainedPicture(rig, 0, 0);
    const std::string log = rig.gatewayLog();
    EXPECT_NE(log.rfind("MQTT: reconnected to " + url(rig.broker(0)) + " (MQTT 5) as scales/line1, broker 1 of 2"),
              std::string::npos) << log;
    std::size_t lost = 0;
    // Each search starts one character behind the last hit. The test made two outages, the first
    // broker's and then the second's, hence 2.
    for (std::size_t at = log.find(" lost ("); at != std::string::npos; at = log.find(" lost (", at + 1)) ++lost;
    EXPECT_EQ(lost, 2u) << "each outage is logged once, however many brokers it tries\n" << log;
}

TEST(GatewayFailover, AtTheStartABrokerThatIsAwayIsPassedOverAndABadUrlIsRefused) {
    RigOptions o;
    o.brokers = 2;
    Rig rig(o);
    int status = 0;
    // The rig has started a gateway with both brokers up. It is stopped first, so that the next
    // one finds the first broker gone from its very start.
    ASSERT_TRUE(rig.stopGateway(SIGTERM, status));
    rig.broker(0).kill();
    MqttProbe second(rig.broker(1).port());
    second.subscribe("scales/line1/#");
    rig.startGateway();
    EXPECT_TRUE(second.waitFor(rig.topic(0, "status"), "online", 60s)) << rig.gatewayLog();
    const std::string log = rig.gatewayLog();
    // The two searches below begin at this position, so they check the order too: the failure, the
    // back-off notice, then the second broker. If this text is not found, both fail with it.
    const std::size_t refused = log.find("MQTT: cannot connect to " + url(rig.broker(0)) + " (");
    EXPECT_NE(refused, std::string::npos) << log;
    EXPECT_NE(log.find("); trying the brokers in turn with back-off", refused), std::string::npos) << log;
    EXPECT_NE(log.find("MQTT: connected to " + url(rig.broker(1)) + " (MQTT 5) as scales/line1, broker 2 of 2", refused),
              std::string::npos) << log;

    // Every url of the list is checked before anything starts.
    rig.dir().write("bad.ini", "[GATEWAY/MQTT]\nurl = " + url(rig.broker(1)) + ", mqtt://127.0.0.1:70000\n"
                               "[SCALE/a]\ndevice = /dev/null\n");
    Process bad({SCALED_PROGRAM, "--config", rig.dir().file("bad.ini"), "--module", XBPI_MODULE_PATH},
                rig.dir().file("bad.out"));
    ASSERT_TRUE(bad.wait(30s, status)) << bad.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    // The output is compared whole, so a second complaint or a line about starting up would fail
    // the test. The good first url draws no message.
    EXPECT_EQ(bad.output(), "scaled: " + rig.dir().file("bad.ini") +
                                ": line 2: [GATEWAY/MQTT] url 'mqtt://127.0.0.1:70000': port '70000' is not a number "
                                "from 1 to 65535\n");
}

}  // namespace
}  // namespace gatewaytest
