// The test's own MQTT 5 client (libmosquitto): subscribes, records every message, publishes
// commands with or without a response topic. Waits are bounded guards, never measurements.
#ifndef GATEWAY_TESTS_MQTT_PROBE_H
#define GATEWAY_TESTS_MQTT_PROBE_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace gatewaytest {

struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
    std::string correlation;  // MQTT 5 correlation data, "" when none
    std::chrono::system_clock::time_point received;
};

class MqttProbe {
public:
    explicit MqttProbe(int port, const std::string& clientId = "");
    ~MqttProbe();
    MqttProbe(const MqttProbe&) = delete;
    MqttProbe& operator=(const MqttProbe&) = delete;

    // Subscribes and waits (bounded) until the broker has granted it.
    void subscribe(const std::string& pattern);
    void publish(const std::string& topic, const std::string& payload, bool retain = false,
                 const std::string& responseTopic = "", const std::string& correlation = "");
    // The first message from index `from` on that satisfies `match`; false when the guard ran out.
    bool waitFor(const std::function<bool(const Message&)>& match, Message& out,
                 std::chrono::milliseconds guard = std::chrono::seconds(30), std::size_t from = 0);
    bool waitFor(const std::string& topic, const std::string& payload,
                 std::chrono::milliseconds guard = std::chrono::seconds(30), std::size_t from = 0);
    std::vector<Message> messages();
    std::size_t count();

private:
    static void onMessage(mosquitto*, void*, const mosquitto_message*, const mqtt5__property*);
    static void onSubscribe(mosquitto*, void*, int, int, const int*, const mqtt5__property*);
    mosquitto* client_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
    int subscribed_ = 0;
};

}  // namespace gatewaytest

#endif
