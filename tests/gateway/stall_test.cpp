// The gateway's MQTT connection when the broker stops reading: the gateway reaches its broker
// through a relay (relay.h) that stops reading from it, so that the gateway's socket fills and
// its writes find no room. Meanwhile the gateway reads its scales and answers as before; when the
// broker reads again it is handed every weight, whole and in order; when the stalled connection
// is dropped instead, what it held is gone and the gateway connects again and publishes on.
//
// The reference for what the gateway published is its event stream: every weight it posts goes
// to the stream and to the MQTT side alike.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "mqtt_probe.h"
#include "rig.h"

namespace gatewaytest {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Posted {
    std::uint64_t seq = 0;
    std::size_t bytes = 0;  // topic and payload: what its PUBLISH carries at least
};

// The weights of the gateway's event stream, by scale, as they come.
class WeightStream {
public:
    explicit WeightStream(int port) : fd_(connectLoopback(port)) {
        if (fd_ >= 0) sendAll(fd_, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        thread_ = std::thread([this] { read(); });
    }
    ~WeightStream() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    WeightStream(const WeightStream&) = delete;
    WeightStream& operator=(const WeightStream&) = delete;

    std::map<std::string, std::vector<Posted>> weights() {
        std::lock_guard<std::mutex> lock(mutex_);
        return weights_;
    }
    // False once the gateway has ended the stream (one that cannot keep up is dropped).
    bool open() const { return open_; }
    // Waits (bounded) until every one of `scales` has `more` weights after the `since` it had.
    bool waitMore(const std::vector<std::string>& scales, const std::map<std::string, std::vector<Posted>>& since,
                  std::size_t more, std::chrono::milliseconds guard) {
        const auto until = Clock::now() + guard;
        for (;;) {
            bool all = true;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (const std::string& s : scales) {
                    const auto was = since.find(s);
                    all = all && weights_[s].size() >= (was == since.end() ? 0 : was->second.size()) + more;
                }
            }
            if (all) return true;
            if (Clock::now() > until || !open_) return false;
            std::this_thread::sleep_for(10ms);
        }
    }

private:
    void read() {
        std::string in;
        char buffer[16384];
        while (!stop_ && fd_ >= 0) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            in.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end = in.find("\n\n"); end != std::string::npos; end = in.find("\n\n")) {
                take(in.substr(0, end));
                in.erase(0, end + 2);
            }
        }
        open_ = false;
    }
    void take(const std::string& event) {
        const std::string head = "event: weight\ndata: ";
        if (event.compare(0, head.size(), head) != 0) return;
        const Json data = Json::parse(event.substr(head.size()), nullptr, false);
        if (!data.is_object() || !data["weight"].is_object()) return;
        const std::string scale = data.value("scale", "");
        Posted p{data["weight"].value("seq", std::uint64_t{0}),
                 ("scales/line1/" + scale + "/weight").size() + data["weight"].dump().size()};
        std::lock_guard<std::mutex> lock(mutex_);
        weights_[scale].push_back(p);
    }

    int fd_;
    std::atomic<bool> stop_{false}, open_{true};
    std::mutex mutex_;
    std::map<std::string, std::vector<Posted>> weights_;
    std::thread thread_;
};

// The sequence numbers from `from` to `to`.
std::vector<std::uint64_t> within(const std::vector<std::uint64_t>& seqs, std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t s : seqs)
        if (s >= from && s <= to) out.push_back(s);
    return out;
}
std::vector<std::uint64_t> within(const std::vector<Posted>& posted, std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> seqs;
    for (const Posted& p : posted) seqs.push_back(p.seq);
    return within(seqs, from, to);
}

// The weights the subscriber got, by scale; every one must be whole JSON with a sequence number
// above the one before it.
std::map<std::string, std::vector<std::uint64_t>> received(MqttProbe& sub, Rig& rig, int scales) {
    std::map<std::string, std::vector<std::uint64_t>> out;
    for (const Message& m : sub.messages()) {
        for (int i = 0; i < scales; ++i) {
            if (m.topic != rig.topic(i, "weight")) continue;
            const Json w = Json::parse(m.payload, nullptr, false);
            EXPECT_TRUE(w.is_object() && w["seq"].is_number_unsigned() && w["value"].is_number())
                << "not a whole weight: " << m.payload;
            if (!w.is_object() || !w["seq"].is_number_unsigned()) continue;
            std::vector<std::uint64_t>& seqs = out[rig.scaleName(i)];
            const std::uint64_t seq = w["seq"];
            EXPECT_TRUE(seqs.empty() || seq > seqs.back())
                << rig.scaleName(i) << ": " << seq << " after " << seqs.back() << " (a repeat or out of order)";
            seqs.push_back(seq);
        }
    }
    return out;
}

// Waits (bounded) until the subscriber has, for every scale, a weight with at least the sequence
// number `upTo` names.
bool waitReceived(MqttProbe& sub, const std::map<std::string, std::uint64_t>& upTo) {
    Message m;
    for (const auto& u : upTo) {
        const std::string topic = "scales/line1/" + u.first + "/weight";
        const bool got = sub.waitFor([&](const Message& x) {
            if (x.topic != topic) return false;
            const Json w = Json::parse(x.payload, nullptr, false);
            return w.is_object() && w.value("seq", std::uint64_t{0}) >= u.second;
        }, m, 30s);
        if (!got) return false;
    }
    return true;
}

struct StalledRig {
    static constexpr int kScales = 2;
    Rig rig;
    std::vector<std::string> names;
    MqttProbe sub;
    std::unique_ptr<WeightStream> posted;

    static RigOptions options(bool tls) {
        RigOptions o;
        o.scales = kScales;
        o.relay = true;
        o.tls = tls;
        return o;
    }
    explicit StalledRig(bool tls) : rig(options(tls)), sub(rig.broker().port()) {
        for (int i = 0; i < kScales; ++i) {
            names.push_back(rig.scaleName(i));
            // The weight moves: (almost) every reading is published.
            rig.scale(i).setNoise(0.05);
        }
        sub.subscribe("scales/line1/#");
        Message m;
        for (int i = 0; i < kScales; ++i)
            EXPECT_TRUE(sub.waitFor([&](const Message& x) { return x.topic == rig.topic(i, "weight"); }, m, 60s))
                << rig.gatewayLog();
        posted = std::make_unique<WeightStream>(rig.httpPort());
        EXPECT_TRUE(posted->waitMore(names, {}, 1, 30s)) << rig.gatewayLog();
    }
    // The gateway's side of the relayed connection, and the relay's.
    SocketQueue gatewaySide() { return socketQueue(rig.relay().clientPort(), rig.relay().port()); }
    SocketQueue relaySide() { return socketQueue(rig.relay().port(), rig.relay().clientPort()); }
    // What the gateway has written into its socket and the relay has not read: the relay reads
    // nothing, so what its side acknowledged stays unread there.
    std::uint64_t pending() { return gatewaySide().unacknowledged + relaySide().unread; }
    // Stops the relay and waits (bounded) until the gateway's socket is full.
    void stallUntilFull() {
        rig.relay().stall();
        const auto began = Clock::now();
        const std::uint64_t relayed = rig.relay().relayed();
        SocketQueue q = gatewaySide();
        for (int i = 0; i < 3000 && !q.full(); ++i) {
            std::this_thread::sleep_for(10ms);
            q = gatewaySide();
        }
        ASSERT_TRUE(q.full()) << "socket found " << q.found << ", " << q.queuedMemory << " of " << q.sendBuffer
                              << " buffer bytes taken\n" << rig.gatewayLog();
        EXPECT_EQ(rig.relay().relayed(), relayed) << "the relay read on";
        std::cout << "[ figures  ] full " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()
                  << " ms after the stall: the gateway's socket holds " << q.unacknowledged << " bytes ("
                  << q.queuedMemory << " of its " << q.sendBuffer << " buffer bytes, segments of " << q.mss
                  << "), the relay's " << relaySide().unread << std::endl;
    }
    std::map<std::string, std::uint64_t> lastPosted() {
        std::map<std::string, std::uint64_t> out;
        for (const auto& w : posted->weights()) out[w.first] = w.second.empty() ? 0 : w.second.back().seq;
        return out;
    }
    std::string get(const std::string& path) {
        httplib::Client client("127.0.0.1", rig.httpPort());
        client.set_read_timeout(10, 0);
        auto res = client.Get(path);
        return res && res->status == 200 ? res->body : std::string();
    }
    Json http(const std::string& path) { return Json::parse(get(path), nullptr, false); }
    // scaled_weights_unpublished_total; -1 when not found.
    long unpublished() {
        const std::string text = get("/metrics");
        const std::string name = "\nscaled_weights_unpublished_total ";
        const std::size_t at = text.find(name);
        return at == std::string::npos ? -1 : std::stol(text.substr(at + name.size()));
    }
};

std::size_t bytesAfter(const std::map<std::string, std::vector<Posted>>& now,
                       const std::map<std::string, std::vector<Posted>>& before) {
    std::size_t bytes = 0;
    for (const auto& s : now) {
        const auto was = before.find(s.first);
        const std::size_t from = was == before.end() ? 0 : was->second.size();
        for (std::size_t i = from; i < s.second.size(); ++i) bytes += s.second[i].bytes;
    }
    return bytes;
}

// Plain and over TLS, where a write that finds no room is one the TLS session must finish as begun.
class GatewayBrokerStall : public ::testing::TestWithParam<bool> {};

TEST_P(GatewayBrokerStall, WeightsWaitWhileTheBrokerStopsReadingAndComeWholeInOrderWhenItReadsAgain) {
    StalledRig r(GetParam());
    const auto atStall = r.posted->weights();
    ASSERT_NO_FATAL_FAILURE(r.stallUntilFull());
    const auto atFull = r.posted->weights();
    const std::uint64_t pendingAtFull = r.pending();

    // The gateway goes on: its drivers read, it posts every weight, it answers.
    ASSERT_TRUE(r.posted->waitMore(r.names, atFull, 25, 30s)) << r.rig.gatewayLog();
    const std::uint64_t took = r.pending() - pendingAtFull;
    const std::size_t postedBytes = bytesAfter(r.posted->weights(), atFull);
    // The socket took less than what was posted since it was full: the rest found no room
    // (EAGAIN) and waits in the client.
    EXPECT_LT(took, postedBytes);
    std::cout << "[ figures  ] once full: " << postedBytes << " bytes of weights posted, the socket took " << took
              << std::endl;
    const Json scales = r.http("/api/scales");
    ASSERT_TRUE(scales.is_array()) << scales;
    const auto last = r.lastPosted();
    for (const Json& s : scales) {
        EXPECT_EQ(s.value("status", ""), "online") << s;
        EXPECT_GE(s["weight"].value("seq", std::uint64_t{0}), last.at(s.value("name", ""))) << s;
    }
    EXPECT_EQ(r.http("/healthz").value("healthy", false), true);
    EXPECT_EQ(r.http("/readyz").value("ready", false), true) << "still connected";
    httplib::Client client("127.0.0.1", r.rig.httpPort());
    client.set_read_timeout(30, 0);
    const auto command = client.Post("/api/scales/filler1/cmd", R"({"op":"clear-tare","id":"http"})", "application/json");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->status, 200) << command->body;
    // What the broker sends still comes through: a command over MQTT, whose reply waits with the weights.
    r.sub.publish("scales/line1/filler1/cmd", R"({"op":"clear-tare","id":"in-the-stall"})");

    // The broker reads again: every weight posted comes, once, in order.
    const auto atResume = r.lastPosted();
    r.rig.relay().resume();
    ASSERT_TRUE(waitReceived(r.sub, atResume)) << r.rig.gatewayLog();
    ASSERT_TRUE(r.posted->open());
    Message reply;
    EXPECT_TRUE(r.sub.waitFor([](const Message& m) {
        return m.topic == "scales/line1/filler1/reply" && Json::parse(m.payload, nullptr, false).value("id", "") == "in-the-stall";
    }, reply, 30s)) << "the reply to the command sent in the stall";
    EXPECT_EQ(Json::parse(reply.payload, nullptr, false).value("ok", false), true) << reply.payload;
    const auto got = received(r.sub, r.rig, StalledRig::kScales);
    const auto posted = r.posted->weights();
    for (const std::string& name : r.names) {
        const std::uint64_t first = posted.at(name).front().seq;
        EXPECT_EQ(within(got.at(name), first, atResume.at(name)), within(posted.at(name), first, atResume.at(name)))
            << name;
    }
    EXPECT_EQ(r.rig.relay().accepted(), 1) << "the connection held\n" << r.rig.gatewayLog();
    EXPECT_EQ(r.unpublished(), 0) << "none dropped while the connection held";
    std::size_t stalled = 0;
    for (const std::string& name : r.names) stalled += within(posted.at(name), atStall.at(name).back().seq + 1, atResume.at(name)).size();
    std::cout << "[ figures  ] " << stalled << " weights posted during the stall, all delivered" << std::endl;
}

TEST_P(GatewayBrokerStall, AStalledConnectionThatIsDroppedIsMadeAgainAndWeightsGoOnWithoutTheOnesItHeld) {
    StalledRig r(GetParam());
    ASSERT_NO_FATAL_FAILURE(r.stallUntilFull());
    const std::uint64_t pendingAtDrop = r.pending();
    const auto atDrop = r.posted->weights();
    const auto lastAtDrop = r.lastPosted();
    r.rig.relay().drop();
    ASSERT_TRUE(r.rig.relay().waitAccepted(2, 30s)) << r.rig.gatewayLog();
    ASSERT_TRUE(r.posted->waitMore(r.names, atDrop, 10, 30s)) << r.rig.gatewayLog();
    const auto last = r.lastPosted();
    ASSERT_TRUE(waitReceived(r.sub, last)) << r.rig.gatewayLog();
    ASSERT_TRUE(r.posted->open());

    // Per scale: what the broker had taken before the drop, then a run of weights that the
    // broken connection held (or that came while there was none), then everything after.
    const auto got = received(r.sub, r.rig, StalledRig::kScales);
    const auto posted = r.posted->weights();
    for (const std::string& name : r.names) {
        const std::uint64_t first = posted.at(name).front().seq;
        const std::vector<std::uint64_t> sent = within(posted.at(name), first, last.at(name));
        const std::vector<std::uint64_t> came = within(got.at(name), first, last.at(name));
        std::size_t head = 0;
        while (head < came.size() && came[head] == sent[head]) ++head;
        const std::size_t tail = came.size() - head;
        ASSERT_LT(came.size(), sent.size()) << name << ": the weights the socket held cannot have come";
        EXPECT_TRUE(std::equal(came.begin() + static_cast<std::ptrdiff_t>(head), came.end(),
                               sent.end() - static_cast<std::ptrdiff_t>(tail)))
            << name << ": more than one run of weights is missing";
        EXPECT_LE(sent[head], lastAtDrop.at(name)) << name << ": the run begins with what the connection held";
        std::cout << "[ figures  ] " << name << ": " << sent.size() - came.size() << " of " << sent.size()
                  << " weights lost at the drop (seq " << sent[head] << " to " << sent[head + sent.size() - came.size() - 1]
                  << ")" << std::endl;
    }
    // The broker gave the gateway's last will for the broken connection; the new one says online.
    const auto status = [&](const std::string& word, std::size_t from) {
        Message m;
        return r.sub.waitFor([&](const Message& x) { return x.topic == "scales/line1/status" && x.payload == word; }, m, 30s, from);
    };
    const std::vector<Message> all = r.sub.messages();
    std::size_t offline = all.size();
    for (std::size_t i = 0; i < all.size() && offline == all.size(); ++i)
        if (all[i].topic == "scales/line1/status" && all[i].payload == "offline") offline = i;
    ASSERT_LT(offline, all.size()) << "no last will";
    EXPECT_TRUE(status("online", offline + 1)) << r.rig.gatewayLog();
    const std::string url = std::string(GetParam() ? "mqtts" : "mqtt") + "://127.0.0.1:" + std::to_string(r.rig.relay().port());
    EXPECT_TRUE(r.rig.waitLog("MQTT: connection to " + url + " lost (", 1))
        << r.rig.gatewayLog();
    EXPECT_TRUE(r.rig.waitLog("MQTT: reconnected to", 1)) << r.rig.gatewayLog();
    std::cout << "[ figures  ] at the drop " << pendingAtDrop << " bytes were in the sockets; "
              << r.unpublished() << " weights counted unpublished" << std::endl;
}

TEST_P(GatewayBrokerStall, TheGatewayStopsWhileItsBrokerDoesNotRead) {
    StalledRig r(GetParam());
    ASSERT_NO_FATAL_FAILURE(r.stallUntilFull());
    int status = 0;
    const auto stopping = Clock::now();
    ASSERT_TRUE(r.rig.stopGateway(SIGTERM, status)) << r.rig.gatewayLog();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto stopped = Clock::now();
    // What the gateway left in its socket reaches the broker when it reads again, and the
    // gateway's status ends offline (its own word, or its last will when that did not fit).
    const std::size_t mark = r.sub.count();
    r.rig.relay().resume();
    EXPECT_TRUE(r.sub.waitFor("scales/line1/status", "offline", 30s, mark)) << r.rig.gatewayLog();
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << "[ figures  ] stopped in " << ms(stopped - stopping) << " ms, offline " << ms(Clock::now() - stopped)
              << " ms after" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Link, GatewayBrokerStall, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace gatewaytest
