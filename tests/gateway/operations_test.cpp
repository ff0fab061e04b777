// scaled as operations see it: /metrics checked by promtool and scraped by a real Prometheus,
// /healthz and /readyz, and the systemd notifications on a datagram socket of the test's own.
// Waits are bounded polls (guards against a hang), never measured durations.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "mqtt_probe.h"
#include "prometheus.h"
#include "rig.h"

namespace gatewaytest {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A status of 0 means that no HTTP answer came at all; the body is then empty, as it can also be
// for a real answer.
std::string get(httplib::Client& http, const std::string& path, int* status = nullptr) {
    auto res = http.Get(path.c_str());
    if (status) *status = res ? res->status : 0;
    return res ? res->body : "";
}

// The value of one sample line of the metrics text, e.g. `scaled_weights_read_total{scale="filler1"}`.
double sample(const std::string& text, const std::string& series) {
    // The newline and the space pin the match to a whole series name, so a longer name or one with
    // further labels is not taken for it. A missing series gives -1, which keeps it apart from a
    // counter that stands at 0.
    const std::size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    // The 2 skips the newline in front and the space behind the name: in
    // "\nscaled_broker_connected 1\n" the number starts at the "1", and stod stops at the line's
    // end.
    return std::stod(text.substr(at + series.size() + 2));
}

// Polls until `ok` holds for the body of `path`, within the guard.
std::string waitBody(httplib::Client& http, const std::string& path, const std::function<bool(const std::string&)>& ok) {
    std::string body;
    // 600 rounds with 50 ms pauses make about 30 seconds, plus the time of the requests. When they
    // run out the last body is returned all the same, so callers check the condition again and can
    // print what they got.
    for (int i = 0; i < 600; ++i) {
        body = get(http, path);
        if (ok(body)) return body;
        std::this_thread::sleep_for(50ms);
    }
    return body;
}

// Polls `path` until it answers with `wanted`, within the guard; the body and the status are those
// of one and the same answer (the last one when none had `wanted`).
std::string waitStatus(httplib::Client& http, const std::string& path, int wanted, int& status) {
    std::string body;
    for (int i = 0; i < 600; ++i) {
        body = get(http, path, &status);
        if (status == wanted) break;
        std::this_thread::sleep_for(50ms);
    }
    return body;
}

// Each group of checks reads one body, so its values belong to the same scrape. The steps build on
// each other: the tare and the line faults come first, then the outage, then the reconnection.
TEST(GatewayMetrics, TheTextPassesPromtoolAndCountsWhatHappens) {
    if (!Prometheus::available()) GTEST_SKIP() << "prometheus is not installed (scripts/install-deps.sh installs it)";
    Rig rig;
    MqttProbe probe(rig.broker().port());
    probe.subscribe("scales/line1/#");
    ASSERT_TRUE(probe.waitFor(rig.topic(0, "status"), "online")) << rig.gatewayLog();
    httplib::Client http("127.0.0.1", rig.httpPort());
    auto res = http.Get("/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // promtoolCheck gives an empty text when there is nothing to complain about; otherwise its
    // text appears in the failure.
    EXPECT_EQ(promtoolCheck(rig.dir(), res->body), "") << res->body;

    // A command carried out, one refused, line faults and a broker outage show in their counters.
    probe.publish(rig.topic(0, "cmd"), R"({"op":"tare","id":1})");
    Message m;
    // Waiting for the reply makes sure the tare is done before the counters below are expected to
    // stand at exactly 1.
    ASSERT_TRUE(probe.waitFor([&](const Message& x) { return x.topic == rig.topic(0, "reply"); }, m));
    // Only the second scale gets faults, so the first one can show that the counter is kept per
    // scale.
    rig.sim(1).injectFault(xbpisim::Fault::BadCheck, 0.5);
    const std::string faulty = waitBody(http, "/metrics", [](const std::string& t) {
        return sample(t, R"(scaled_line_faults_total{scale="filler2",kind="bad-check"})") >= 2;
    });
    rig.sim(1).clearFaults();
    EXPECT_GE(sample(faulty, R"(scaled_line_faults_total{scale="filler2",kind="bad-check"})"), 2) << faulty;
    // Expecting 0 also requires the series to be there, since sample() gives -1 for a missing one.
    EXPECT_EQ(sample(faulty, R"(scaled_line_faults_total{scale="filler1",kind="bad-check"})"), 0);
    EXPECT_EQ(sample(faulty, R"(scaled_commands_total{scale="filler1",op="tare",outcome="ok"})"), 1) << faulty;
    EXPECT_EQ(sample(faulty, R"(scaled_command_duration_seconds_count{scale="filler1"})"), 1);
    // Histogram buckets are cumulative, so the +Inf bucket holds every observation and has to
    // equal the count above.
    EXPECT_EQ(sample(faulty, R"(scaled_command_duration_seconds_bucket{scale="filler1",le="+Inf"})"), 1);
    EXPECT_GT(sample(faulty, R"(scaled_weights_read_total{scale="filler1"})"), 0);
    EXPECT_EQ(sample(faulty, R"(scaled_scale_status{scale="filler1",status="online"})"), 1);
    EXPECT_EQ(sample(faulty, R"(scaled_scale_status{scale="filler1",status="offline"})"), 0);
    EXPECT_EQ(sample(faulty, R"(scaled_scale_reason{scale="filler1",code="none"})"), 1);
    const double age = sample(faulty, R"(scaled_weight_age_seconds{scale="filler1"})");
    // The lower bound also catches a missing series, which would read as -1.
    EXPECT_TRUE(age >= 0 && age < 60) << age;
    EXPECT_EQ(sample(faulty, "scaled_broker_connected"), 1);
    EXPECT_EQ(sample(faulty, "scaled_command_queue_depth{scale=\"filler1\"}"), 0);
    EXPECT_GE(sample(faulty, R"(scaled_http_requests_total{code="200"})"), 1);

    rig.broker().kill();
    const std::string away = waitBody(http, "/metrics", [](const std::string& t) {
        // Both must hold in one scrape: the connection can be reported lost before a further
        // weight has failed to go out.
        return sample(t, "scaled_broker_connected") == 0 && sample(t, "scaled_weights_unpublished_total") > 0;
    });
    EXPECT_EQ(sample(away, "scaled_broker_connected"), 0) << away;
    EXPECT_GT(sample(away, "scaled_weights_unpublished_total"), 0) << away;
    rig.broker().restart();
    const std::string back = waitBody(http, "/metrics", [](const std::string& t) {
        // Exactly 1 after one outage: the first connection at the start must not count as a
        // reconnection.
        return sample(t, "scaled_broker_reconnects_total") == 1 && sample(t, "scaled_broker_connected") == 1;
    });
    EXPECT_EQ(sample(back, "scaled_broker_reconnects_total"), 1) << back << rig.gatewayLog();
    EXPECT_EQ(sample(back, "scaled_broker_connected"), 1);
    EXPECT_EQ(promtoolCheck(rig.dir(), back), "") << back;
}

TEST(GatewayMetrics, ARealPrometheusScrapesTheGateway) {
    if (!Prometheus::available()) GTEST_SKIP() << "prometheus is not installed (scripts/install-deps.sh installs it)";
    Rig rig;
    Prometheus prometheus(rig.dir(), rig.httpPort());
    // A scale counts its first weight a moment before it says it is online: a scrape in between
    // has the one without the other, so the test waits for both.
    Json up, read, online;
    // The results start as null, whose size is 0, so the loop below runs at least once. Two is the
    // number of scales in a default rig.
    const auto scraped = [&] { return !up.empty() && read.size() >= 2 && online.size() >= 2; };
    for (int i = 0; i < 600 && !scraped(); ++i) {
        // A PromQL comparison drops the series that fail it, so an empty result means "not yet"
        // and the sizes count only the series that satisfy it.
        up = prometheus.query("up{job=\"scaled\"} == 1");
        read = prometheus.query("scaled_weights_read_total > 0");
        online = prometheus.query("scaled_scale_status{status=\"online\"} == 1");
        if (!scraped()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(up.size(), 1u) << up << prometheus.log() << rig.gatewayLog();
    ASSERT_EQ(read.size(), 2u) << read;
    EXPECT_EQ(read[0]["metric"]["job"], "scaled");
    EXPECT_EQ(online.size(), 2u) << online;
    const Json buckets = prometheus.query("scaled_command_duration_seconds_bucket{scale=\"filler1\"}");
    // One series for each `le` bound, +Inf included. No command is sent in this test, so the
    // buckets have to be exported before the first one.
    EXPECT_EQ(buckets.size(), 11u) << buckets;
}

TEST(GatewayHealth, ReadyOnlyWithTheBrokerAndEveryScaleStartedHealthyWhileLoopsGoRound) {
    RigOptions o;
    // A scale whose device cannot be opened: readiness must not wait for it for ever, nor name it
    // as a reason later on.
    o.extra = "[SCALE/ghost]\ndevice = /nonexistent/ttyUSB9\n";
    Rig rig(o);
    httplib::Client http("127.0.0.1", rig.httpPort());
    int status = 0;
    std::string body = waitStatus(http, "/readyz", 200, status);
    ASSERT_EQ(status, 200) << body << rig.gatewayLog();
    EXPECT_EQ(Json::parse(body), (Json{{"ready", true}, {"reasons", Json::array()}})) << "a missing device has left its start";
    body = get(http, "/healthz", &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(Json::parse(body), (Json{{"healthy", true}, {"stalled", Json::array()}}));

    rig.broker().kill();
    body = waitStatus(http, "/readyz", 503, status);
    ASSERT_EQ(status, 503) << body;
    const Json j = Json::parse(body);
    EXPECT_EQ(j["ready"], false);
    // The whole array is compared, so a second reason, such as the missing device, would fail the
    // test too.
    EXPECT_EQ(j["reasons"], Json::array({"the broker is not connected"})) << j;
    get(http, "/healthz", &status);
    EXPECT_EQ(status, 200) << "the MQTT loop goes round while the broker is away";
    rig.broker().restart();
    // The body is not needed here; `status` carries the result, and stays at the last answer's
    // value if the guard runs out.
    waitStatus(http, "/readyz", 200, status);
    EXPECT_EQ(status, 200) << rig.gatewayLog();
}

// The test's end of systemd's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("cannot bind " + path);
        // 100000 microseconds are 100 ms; without this limit next() would block for good when
        // nothing is sent.
        timeval t{0, 100000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    }
    ~NotifySocket() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // The next datagram, "" when none came within 100 ms.
    std::string next() {
        char buffer[4096];
        // On a datagram socket one recv takes exactly one notification, so messages never run
        // together.
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    }
    // Reads until a datagram contains `text`, within the guard; everything read goes to `seen`.
    bool waitFor(const std::string& text, std::vector<std::string>& seen) {
        // A silent round costs 100 ms, so 300 of them give 30 seconds; a datagram without `text`
        // uses up a round as well.
        for (int i = 0; i < 300; ++i) {
            const std::string d = next();
            if (d.empty()) continue;
            seen.push_back(d);
            // A search rather than a comparison, because one notification may carry several
            // assignments on separate lines.
            if (d.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::string path_;
    int fd_ = -1;
};

TEST(GatewayHealth, SystemdHearsReadyThenWatchdogBeatsThenStopping) {
    TempDir sockets;
    // Bound before the rig starts the gateway, so the first notification finds a receiver.
    // Destruction runs in reverse: the gateway goes first, then the socket, then its directory.
    NotifySocket notify(sockets.file("notify"));
    RigOptions o;
    o.scales = 1;
    // The watchdog interval is in microseconds, so this is 200 ms, short enough for several beats
    // to arrive quickly.
    o.env = {"NOTIFY_SOCKET=" + sockets.file("notify"), "WATCHDOG_USEC=200000"};
    Rig rig(o);
    std::vector<std::string> seen;
    ASSERT_TRUE(notify.waitFor("READY=1", seen)) << rig.gatewayLog();
    // waitFor also records the datagrams it passes over, so a size of 1 proves that nothing came
    // before READY=1.
    EXPECT_EQ(seen.size(), 1u) << "READY=1 comes first";
    seen.clear();
    // Each call reads on from where the last one stopped, so three rounds need three separate
    // beats.
    for (int beats = 0; beats < 3; ++beats) ASSERT_TRUE(notify.waitFor("WATCHDOG=1", seen)) << rig.gatewayLog();
    int status = 0;
    rig.gateway().signal(SIGTERM);
    // Beats still queued from before the signal are read and passed over.
    EXPECT_TRUE(notify.waitFor("STOPPING=1", seen));
    ASSERT_TRUE(rig.gateway().wait(60s, status));
    // Requires a normal exit with code 0; a gateway simply killed by SIGTERM would fail the first
    // half.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace gatewaytest
