// SIGHUP with the broker, the HTTP address or the scales changed: the gateway reconnects, rebinds
// and starts or stops scales while it runs, with real mosquitto brokers, real sockets and the
// gateway as its own process. Waits are bounded polls, never measured durations.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "loopback.h"
#include "mqtt_probe.h"
#include "prometheus.h"
#include "rig.h"

namespace gatewaytest {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

Json payload(const Message& m) { return Json::parse(m.payload, nullptr, false); }

Json http(int port, const std::string& path, const std::string& body = "", int* status = nullptr) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(40, 0);
    auto res = body.empty() ? client.Get(path) : client.Post(path, body, "application/json");
    if (status) *status = res ? res->status : 0;
    return res ? Json::parse(res->body, nullptr, false) : Json();
}

std::string metricsText(int port) {
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get("/metrics");
    return res && res->status == 200 ? res->body : "";
}

// A sample of the metrics text (`series` with its labels); -1 when it is not there.
double sample(const std::string& text, const std::string& series) {
    const std::size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + series.size() + 2));
}

void reloadWith(Rig& rig, const std::string& ini) {
    rig.writeConfiguration(ini);
    rig.gateway().signal(SIGHUP);
}

// A retained message a subscriber that comes to `port` now is handed.
bool retained(int port, const std::string& topic, const std::function<bool(const std::string&)>& match) {
    MqttProbe late(port);
    late.subscribe(topic);
    Message m;
    return late.waitFor([&](const Message& x) { return x.retain && x.topic == topic && match(x.payload); }, m, 30s);
}

bool weightOf(MqttProbe& probe, Rig& rig, int scale, double value, std::size_t from) {
    Message m;
    return probe.waitFor([&](const Message& x) {
        return x.topic == rig.topic(scale, "weight") && std::abs(payload(x).value("value", 0.0) - value) < 1e-6;
    }, m, 30s, from);
}

// A new url: the gateway leaves the broker it was on (its retained status there says offline),
// lands on the new one with its whole retained picture and publishes weights there; a record
// registered while the broker in use was away goes out on the broker a later reload names.
TEST(GatewayReload, ANewBrokerUrlMovesTheGatewayThereWithItsPictureAndItsUndeliveredRecords) {
    TempDir store;
    RigOptions o;
    o.brokers = 2;
    o.url = {0};
    o.extra = "[GATEWAY/RECORDS]\nstore = " + store.file("records.db") + "\n";
    Rig rig(o);
    {
        MqttProbe first(rig.broker(0).port());
        first.subscribe("scales/line1/#");
        ASSERT_TRUE(first.waitFor(rig.topic(1, "status"), "online", 60s)) << rig.gatewayLog();
    }
    MqttProbe second(rig.broker(1).port());
    second.subscribe("scales/line1/#");
    rig.useBrokers({1});
    reloadWith(rig, rig.configuration({0, 1}));
    ASSERT_TRUE(second.waitFor("scales/line1/status", "online", 60s)) << rig.gatewayLog();
    const std::size_t landed = second.count();
    rig.sim(0).setLoad(3.0);
    EXPECT_TRUE(weightOf(second, rig, 0, 3.0, landed)) << rig.gatewayLog();
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(retained(rig.broker(1).port(), rig.topic(i, "status"), [](const std::string& p) { return p == "online"; }));
        EXPECT_TRUE(retained(rig.broker(1).port(), rig.topic(i, "state"), [](const std::string& p) {
            return Json::parse(p, nullptr, false).value("status", "") == "online";
        })) << rig.gatewayLog();
    }
    EXPECT_TRUE(retained(rig.broker(1).port(), "scales/line1/info", [](const std::string& p) {
        return Json::parse(p, nullptr, false).value("gateway", "") == "line1";
    }));
    EXPECT_TRUE(retained(rig.broker(0).port(), "scales/line1/status", [](const std::string& p) { return p == "offline"; }))
        << "the broker left behind is told the gateway is gone from it";
    EXPECT_TRUE(rig.waitLog("[GATEWAY/MQTT] changed: leaving mqtt://127.0.0.1:" + std::to_string(rig.broker(0).port())))
        << rig.gatewayLog();

    // The broker in use goes: a registration waits for one, and the reload names the other.
    rig.broker(1).kill();
    int status = 0;
    const Json registered = http(rig.httpPort(), "/api/scales/filler1/cmd", R"({"op":"register","id":"r"})", &status);
    ASSERT_EQ(registered.value("ok", false), true) << registered << "\n" << rig.gatewayLog();
    EXPECT_EQ(http(rig.httpPort(), "/api/info")["records"]["pending"], 1);
    MqttProbe back(rig.broker(0).port());
    back.subscribe("scales/line1/#");
    rig.useBrokers({0});
    reloadWith(rig, rig.configuration({0, 1}));
    Message m;
    ASSERT_TRUE(back.waitFor([](const Message& x) { return x.topic == "scales/line1/filler1/record"; }, m, 60s))
        << rig.gatewayLog();
    EXPECT_EQ(payload(m), registered["record"]);
    EXPECT_TRUE(back.waitFor("scales/line1/status", "online", 30s));
    for (int i = 0; i < 600 && http(rig.httpPort(), "/api/info")["records"]["pending"] != 0; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(http(rig.httpPort(), "/api/info")["records"]["pending"], 0) << rig.gatewayLog();
    ASSERT_TRUE(rig.stopGateway(SIGTERM, status)) << rig.gatewayLog();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << rig.gatewayLog();
}

// A new listen address is bound before the old one closes: the old port is refused after, the
// new one answers, and the counters of HTTP go on. A new token on the same address applies at
// once. An address that cannot be bound refuses the whole reload and the listener stays.
TEST(GatewayReload, ANewListenAddressIsServedTheOldClosedAndOneThatCannotBeBoundIsRefused) {
    RigOptions o;
    o.scales = 3;
    o.configured = 2;
    o.token = "first-token";
    Rig rig(o);
    {
        MqttProbe probe(rig.broker().port());
        probe.subscribe("scales/line1/#");
        ASSERT_TRUE(probe.waitFor(rig.topic(1, "status"), "online", 60s)) << rig.gatewayLog();
    }
    const int before = rig.httpPort();
    ASSERT_FALSE(http(before, "/api/scales").is_null()) << rig.gatewayLog();
    const double answered = sample(metricsText(before), "scaled_http_requests_total{code=\"200\"}");
    ASSERT_GT(answered, 0);

    const int after = kxtest::freeLoopbackPort();
    rig.listenOn("127.0.0.1:" + std::to_string(after));
    std::string ini = rig.configuration({0, 1});
    ini = std::regex_replace(ini, std::regex("first-token"), "second-token");
    reloadWith(rig, ini);
    ASSERT_TRUE(rig.waitLog("listen 127.0.0.1:" + std::to_string(before) + " changed to 127.0.0.1:" +
                                 std::to_string(after)))
        << rig.gatewayLog();
    EXPECT_EQ(http(after, "/api/scales").size(), 2u);
    const int fd = connectLoopback(before);
    EXPECT_LT(fd, 0) << "the old port still takes connections";
    if (fd >= 0) ::close(fd);
    EXPECT_GT(sample(metricsText(after), "scaled_http_requests_total{code=\"200\"}"), answered);
    const auto command = [&](const std::string& token) {
        httplib::Client client("127.0.0.1", after);
        client.set_read_timeout(40, 0);
        auto res = client.Post("/api/scales/filler1/cmd", {{"Authorization", "Bearer " + token}}, R"({"op":"zero"})",
                               "application/json");
        return res ? res->status : 0;
    };
    EXPECT_EQ(command("second-token"), 200) << rig.gatewayLog();
    EXPECT_EQ(command("first-token"), 401);

    // The same token, a new token: applied without a rebind.
    std::string again = std::regex_replace(ini, std::regex("second-token"), "third-token");
    reloadWith(rig, again);
    ASSERT_TRUE(rig.waitLog("token or hosts changed")) << rig.gatewayLog();
    EXPECT_EQ(command("third-token"), 200);

    // Addresses that cannot be bound, each with a new scale beside it that must not start.
    const int held = kxtest::freeLoopbackPort();
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(held));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    const struct {
        std::string listen, why;
    } refused[] = {
        {"127.0.0.1:" + std::to_string(held), "address in use"},
        {"192.0.2.1:" + std::to_string(after), "not an address of this machine"},
    };
    std::size_t refusals = 0;
    for (const auto& c : refused) {
        rig.listenOn(c.listen);
        reloadWith(rig, std::regex_replace(rig.configuration({0, 1, 2}), std::regex("first-token"), "third-token"));
        ASSERT_TRUE(rig.waitLog("reload refused", ++refusals)) << c.listen << "\n" << rig.gatewayLog();
        const std::string log = rig.gatewayLog();
        EXPECT_NE(log.find("listen " + c.listen + " cannot be bound"), std::string::npos) << log;
        EXPECT_NE(log.find(c.why), std::string::npos) << log;
        EXPECT_NE(log.find("the listener stays on 127.0.0.1:" + std::to_string(after)), std::string::npos) << log;
        int status = 0;
        http(after, "/api/scales/filler3", "", &status);
        EXPECT_EQ(status, 404) << "a scale of a refused file started";
        EXPECT_EQ(command("third-token"), 200);
    }
    ::close(holder);
    int status = 0;
    ASSERT_TRUE(rig.stopGateway(SIGTERM, status)) << rig.gatewayLog();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << rig.gatewayLog();
}

// /metrics after a reload: an added scale's series are there, a removed one's are gone, and the
// counters of a scale that stays go on from where they were.
TEST(GatewayReload, MetricsShowTheScalesAddedLoseTheRemovedAndCountOnForTheOthers) {
    RigOptions o;
    o.scales = 3;
    o.configured = 2;
    Rig rig(o);
    MqttProbe probe(rig.broker().port());
    probe.subscribe("scales/line1/#");
    ASSERT_TRUE(probe.waitFor(rig.topic(1, "status"), "online", 60s)) << rig.gatewayLog();
    int status = 0;
    http(rig.httpPort(), "/api/scales/filler2/cmd", R"({"op":"zero"})", &status);
    ASSERT_EQ(status, 200) << rig.gatewayLog();
    const std::string read = "scaled_weights_read_total{scale=\"filler2\"}";
    const std::string zeros = "scaled_commands_total{scale=\"filler2\",op=\"zero\",outcome=\"ok\"}";
    const std::string text = metricsText(rig.httpPort());
    const double weights = sample(text, read);
    ASSERT_GT(weights, 0) << text;
    ASSERT_EQ(sample(text, zeros), 1) << text;
    EXPECT_NE(text.find("scale=\"filler1\""), std::string::npos);
    EXPECT_EQ(text.find("scale=\"filler3\""), std::string::npos);

    const std::size_t mark = probe.count();
    reloadWith(rig, rig.configuration({1, 2}));
    ASSERT_TRUE(probe.waitFor(rig.topic(2, "status"), "online", 60s, mark)) << rig.gatewayLog();
    std::string now;
    for (int i = 0; i < 600; ++i) {
        now = metricsText(rig.httpPort());
        if (sample(now, read) > weights && sample(now, "scaled_weights_read_total{scale=\"filler3\"}") > 0) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(sample(now, read), weights) << now;
    EXPECT_EQ(sample(now, zeros), 1) << now;
    EXPECT_GT(sample(now, "scaled_weights_read_total{scale=\"filler3\"}"), 0) << now;
    EXPECT_EQ(now.find("scale=\"filler1\""), std::string::npos) << now;
    if (Prometheus::available()) {
        EXPECT_EQ(promtoolCheck(rig.dir(), now), "");
    }
    ASSERT_TRUE(rig.stopGateway(SIGTERM, status)) << rig.gatewayLog();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << rig.gatewayLog();
}

// A changed heartbeat reaches the scale that runs on: its weight, which does not change, is not
// published again under a heartbeat of an hour, and after the reload it comes again and again at
// the new pace, with weights read in between that were not published. The driver is the same
// (its sequence goes on) and the scale changes no status.
TEST(GatewayReload, AChangedHeartbeatRepublishesTheUnchangedWeightOfTheScaleThatRunsOn) {
    RigOptions o;
    o.scales = 1;
    o.heartbeat = 3600;
    Rig rig(o);
    MqttProbe probe(rig.broker().port());
    probe.subscribe("scales/line1/#");
    const std::string topic = rig.topic(0, "weight");
    Message m;
    ASSERT_TRUE(probe.waitFor([&](const Message& x) { return x.topic == topic && payload(x).value("stable", false); }, m, 60s))
        << rig.gatewayLog();
    const Json first = payload(m);
    const std::size_t mark = probe.count();
    // The driver reads on (the API shows its newest weight) and nothing of it is published.
    const auto newestSeq = [&] {
        const Json s = http(rig.httpPort(), "/api/scales/filler1");
        return s.is_object() && s["weight"].is_object() ? s["weight"].value("seq", std::uint64_t{0}) : std::uint64_t{0};
    };
    std::uint64_t seen = newestSeq();
    for (int i = 0; i < 600 && seen < first["seq"].get<std::uint64_t>() + 5; ++i) {
        std::this_thread::sleep_for(50ms);
        seen = newestSeq();
    }
    ASSERT_GE(seen, first["seq"].get<std::uint64_t>() + 5) << rig.gatewayLog();
    const auto weightsSince = [&](std::size_t from) {
        std::vector<Json> out;
        const std::vector<Message> all = probe.messages();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].topic == topic) out.push_back(payload(all[i]));
        return out;
    };
    EXPECT_TRUE(weightsSince(mark).empty()) << "an unchanged weight before its hour's heartbeat";

    rig.usePace(1, 7);
    reloadWith(rig, rig.configuration({0}));
    ASSERT_TRUE(rig.waitLog("heartbeat 1 s, command-timeout 7 s: applied to every scale")) << rig.gatewayLog();
    EXPECT_TRUE(rig.waitLog("added none, removed none, changed none, unchanged filler1")) << rig.gatewayLog();
    for (int i = 0; i < 600 && weightsSince(mark).size() < 3; ++i) std::this_thread::sleep_for(50ms);
    const std::vector<Json> again = weightsSince(mark);
    ASSERT_GE(again.size(), 3u) << rig.gatewayLog();
    std::uint64_t seq = seen;
    for (std::size_t i = 0; i < again.size(); ++i) {
        EXPECT_EQ(again[i]["value"], first["value"]) << again[i];
        EXPECT_EQ(again[i]["stable"], true) << again[i];
        const std::uint64_t s = again[i]["seq"].get<std::uint64_t>();
        // The first may be the one read just after the reload; between two heartbeats the
        // driver reads weights that are not published.
        EXPECT_GT(s, i == 0 ? seq : seq + 1) << again[i];
        if (i > 0) {
            EXPECT_GT(again[i]["time"].get<std::string>(), again[i - 1]["time"].get<std::string>());
        }
        seq = s;
    }
    for (const Message& x : probe.messages()) {
        EXPECT_FALSE(x.topic == rig.topic(0, "status") && x.payload != "online") << x.payload;
    }
    EXPECT_EQ(rig.gatewayLog().find("until the next start"), std::string::npos) << rig.gatewayLog();
    int status = 0;
    ASSERT_TRUE(rig.stopGateway(SIGTERM, status)) << rig.gatewayLog();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << rig.gatewayLog();
}

}  // namespace
}  // namespace gatewaytest
