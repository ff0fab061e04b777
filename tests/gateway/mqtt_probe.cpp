/*
 * Drives a libmosquitto client from two sides: the test's thread calls subscribe, publish and the
 * waits, while the library's network thread delivers events to the static callbacks, which find
 * their object through `self`. Both sides meet in `messages_` and `subscribed_`, guarded by
 * `mutex_`, and `changed_` wakes a waiter after either has grown. Messages are appended and never
 * removed, so an index taken earlier with count() stays valid as the start of a later wait.
 */
#include "mqtt_probe.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace gatewaytest {

namespace {

std::atomic<int> probes{0};

}  // namespace

MqttProbe::MqttProbe(int port, const std::string& clientId) {
    mosquitto_lib_init();
    // A broker drops the older connection when a second one uses its client id, so the default
    // joins the process id and a counter: the first two such probes of process 4711 are
    // probe-4711-1 and probe-4711-2.
    const std::string id = clientId.empty() ? "probe-" + std::to_string(::getpid()) + "-" + std::to_string(++probes) : clientId;
    client_ = mosquitto_new(id.c_str(), true, this);
    if (!client_) throw std::runtime_error("mosquitto_new failed");
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_message_v5_callback_set(client_, &MqttProbe::onMessage);
    mosquitto_subscribe_v5_callback_set(client_, &MqttProbe::onSubscribe);
    // The broker may just have been started: a few tries.
    int rc = MOSQ_ERR_UNKNOWN;
    // A refused connection fails at once, so 100 tries with pauses of 50 ms cover about five
    // seconds.
    for (int i = 0; i < 100 && rc != MOSQ_ERR_SUCCESS; ++i) {
        rc = mosquitto_connect_bind_v5(client_, "127.0.0.1", port, 30, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(std::string("probe cannot connect: ") + mosquitto_strerror(rc));
    mosquitto_loop_start(client_);
}

MqttProbe::~MqttProbe() {
    // The unforced loop_stop waits for the network thread, which ends only after a disconnect;
    // destroy comes last, when no callback can still use this object.
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
    mosquitto_lib_cleanup();
}

void MqttProbe::onMessage(mosquitto*, void* self, const mosquitto_message* m, const mqtt5__property* props) {
    auto* p = static_cast<MqttProbe*>(self);
    Message msg;
    msg.topic = m->topic;
    msg.payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
    msg.retain = m->retain;
    msg.received = std::chrono::system_clock::now();
    void* data = nullptr;
    uint16_t len = 0;
    // The read hands back an allocated copy of the data, which has to be released with free.
    if (props && mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false) && data) {
        msg.correlation.assign(static_cast<const char*>(data), len);
        std::free(data);
    }
    {
        std::lock_guard<std::mutex> lock(p->mutex_);
        p->messages_.push_back(std::move(msg));
    }
    p->changed_.notify_all();
}

void MqttProbe::onSubscribe(mosquitto*, void* self, int, int, const int*, const mqtt5__property*) {
    auto* p = static_cast<MqttProbe*>(self);
    {
        std::lock_guard<std::mutex> lock(p->mutex_);
        ++p->subscribed_;
    }
    p->changed_.notify_all();
}

void MqttProbe::subscribe(const std::string& pattern) {
    int before;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taken before the request goes out: with `before` at 0, an answer that arrives ahead of
        // the wait has already made the count 1, and the wait returns at once.
        before = subscribed_;
    }
    mosquitto_subscribe_v5(client_, nullptr, pattern.c_str(), 1, 0, nullptr);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return subscribed_ > before; }))
        throw std::runtime_error("subscription to " + pattern + " not granted");
}

void MqttProbe::publish(const std::string& topic, const std::string& payload, bool retain,
                        const std::string& responseTopic, const std::string& correlation) {
    mosquitto_property* props = nullptr;
    if (!responseTopic.empty()) mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
    if (!correlation.empty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      static_cast<uint16_t>(correlation.size()));
    const int rc = mosquitto_publish_v5(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                        payload.data(), 1, retain, props);
    // The property list stays with the caller after a publish, so it is freed before a failure can
    // throw.
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(std::string("probe publish failed: ") + mosquitto_strerror(rc));
}

bool MqttProbe::waitFor(const std::function<bool(const Message&)>& match, Message& out,
                        std::chrono::milliseconds guard, std::size_t from) {
    std::unique_lock<std::mutex> lock(mutex_);
    // `next` is kept across wake-ups, so each message is tested once. `match` runs with the mutex
    // held and must not call messages() or count(), which would lock it again.
    std::size_t next = from;
    const bool found = changed_.wait_for(lock, guard, [&] {
        for (; next < messages_.size(); ++next)
            if (match(messages_[next])) {
                out = messages_[next];
                return true;
            }
        return false;
    });
    return found;
}

bool MqttProbe::waitFor(const std::string& topic, const std::string& payload, std::chrono::milliseconds guard,
                        std::size_t from) {
    Message m;
    return waitFor([&](const Message& x) { return x.topic == topic && x.payload == payload; }, m, guard, from);
}

std::vector<Message> MqttProbe::messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::size_t MqttProbe::count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
}

}  // namespace gatewaytest
