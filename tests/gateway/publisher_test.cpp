// The gateway's MQTT publisher in the test's own process, against a real mosquitto through the
// stalling relay (relay.h): for what the gateway's scales cannot make in a test's time, tens of
// thousands of weights while the broker does not read.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "command_router.h"
#include "mqtt_probe.h"
#include "mqtt_publisher.h"
#include "relay.h"

namespace gatewaytest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the records' courier hears from the publisher.
class Watcher : public scaled::BrokerWatcher {
public:
    void brokerUp() override {
        std::lock_guard<std::mutex> lock(mutex_);
        up_ = true;
        changed_.notify_all();
    }
    void brokerDown() override {}
    void acknowledged(int mid, bool accepted) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (accepted) acknowledged_.push_back(mid);
        changed_.notify_all();
    }
    bool waitUp() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return up_; });
    }
    bool waitAcknowledged(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return acknowledged_.size() >= n; });
    }
    std::vector<int> acknowledged() {
        std::lock_guard<std::mutex> lock(mutex_);
        return acknowledged_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool up_ = false;
    std::vector<int> acknowledged_;
};

// Waits (bounded) until the publisher's network thread has ended a round that began after now:
// what its client told before now has been handled.
bool roundAfterNow(const scaled::MqttPublisher& p) {
    const auto beganAfter = [&](Clock::time_point t) {
        for (int i = 0; i < 5000; ++i) {
            const auto now = Clock::now();  // before age(): the beat found is never later than the real one
            if (now - p.progress().age() > t) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };
    // The round that began after now handles what came before; the one after that shows it ended.
    if (!beganAfter(Clock::now())) return false;
    return beganAfter(Clock::now());
}

TEST(MqttPublisherStall, AWeightThatSharesARecordsMessageIdIsNoAcknowledgementOfTheRecord) {
    TempDir dir;
    Broker broker(dir);
    // Segments of 536 bytes: the socket takes tens of kilobytes (not the hundreds of kilobytes of
    // weights that wait) and passes them on soon when the relay reads again.
    Relay relay(broker.port(), 2048, 536);
    MqttProbe sub(broker.port());
    sub.subscribe("scales/line1/+/record");
    scaled::MqttSettings settings;
    settings.brokers = {scaled::BrokerAddress{"mqtt://127.0.0.1:" + std::to_string(relay.port()), false, "127.0.0.1",
                                              relay.port()}};
    settings.id = "line1";
    scaled::CommandRouter router;
    Watcher watcher;
    scaled::MqttPublisher publisher(settings, router);
    publisher.watch(&watcher);
    publisher.start();
    ASSERT_TRUE(watcher.waitUp());
    ASSERT_TRUE(relay.waitAccepted(1, 30s));
    ASSERT_TRUE(watcher.waitAcknowledged(1));  // the gateway's retained "online"
    const std::size_t before = 1;

    // The broker reads nothing: the record waits for its acknowledgement while the weights take
    // every message id (1 to 65535) once, and then the record's. A second record takes the id of
    // a weight that waits unwritten behind the full socket.
    relay.stall();
    const int first = publisher.publishRecord("filler1", R"({"record":1})");
    ASSERT_GT(first, 0);
    const long weights = 65535 + 4999;
    const std::string weight = R"({"value":1.25})";
    for (long i = 0; i < weights; ++i) publisher.onWeight("filler1", weight);
    const int second = publisher.publishRecord("filler1", R"({"record":2})");
    // The weights took the ids after the first record's in turn (a few may still wait to be
    // sent, behind the second record): the weight that shares the second record's id is the
    // shared-th, and it is not in the socket, which holds fewer weights than that.
    const long shared = (second - first + 65535) % 65535;
    ASSERT_GT(shared, 4000) << "the publisher sent something else meanwhile";
    const std::size_t weightBytes = 2 + 2 + std::string("scales/line1/filler1/weight").size() + 1 + weight.size();
    EXPECT_LT(socketQueue(relay.clientPort(), relay.port()).unacknowledged + socketQueue(relay.port(), relay.clientPort()).unread,
              static_cast<std::size_t>(shared) * weightBytes);

    // What the broker answers is held: everything the gateway wrote reaches it, nothing comes back.
    relay.stall(Relay::From::Broker);
    relay.resume(Relay::From::Client);
    Message m;
    ASSERT_TRUE(sub.waitFor("scales/line1/filler1/record", R"({"record":2})", 60s)) << "not all written";
    ASSERT_TRUE(roundAfterNow(publisher));
    EXPECT_EQ(watcher.acknowledged().size(), before) << "acknowledged before the broker answered";

    // The broker's answers come: each record is acknowledged once.
    relay.resume(Relay::From::Broker);
    ASSERT_TRUE(watcher.waitAcknowledged(before + 2));
    const std::vector<int> acks = watcher.acknowledged();
    EXPECT_EQ(std::vector<int>(acks.begin() + static_cast<std::ptrdiff_t>(before), acks.end()),
              (std::vector<int>{first, second}));
    publisher.stop();
}

}  // namespace
}  // namespace gatewaytest
