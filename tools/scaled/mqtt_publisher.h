// The gateway's MQTT side (libmosquitto): weights and states out, commands in.
//
// Topics under PREFIX/ID/ (docs/gateway.md):
//   status               "online" / "offline", retained; "offline" is also the last will
//   SCALE/status         "online" / "no-weight" / "offline", retained, QoS 1; sent when it changes
//   SCALE/state          {"status", "reason": {"code", "text"}, "since"} (scale_status.h),
//                        retained, QoS 1; sent when the status or its reason changes
//   SCALE/weight         weight JSON (weight_json.h), QoS 0, not retained
//   SCALE/cmd            commands in (command.h), subscribed with QoS 1
//   info                 the gateway's version, software identification and records summary
//                        (JSON), retained, QoS 1; again after every reconnect
//   SCALE/record         each registered weight (record_courier.h), QoS 1, not retained
//   SCALE/reply          the outcome of each command, QoS 1; with MQTT 5 also to the command's
//                        response topic with its correlation data
//
// MQTT 5 is asked for first; a broker that refuses the protocol version gets MQTT 3.1.1 (no
// response topics then). A retained command is refused with either: MQTT 5 passes the retain
// flag through (retain as published); MQTT 3.1.1 clears it on live delivery, so there each
// command waits until a subscription of its own topic, made and ended at once, has shown
// whether the broker keeps that command retained (the broker sends a topic's retained message,
// flagged, to every new subscription before it answers the next packet). A connection that breaks, or a broker that cannot be reached, is
// logged once and tried again with a growing pause (0.5 s doubling up to 10 s); when it is back
// the states are published again and weights go on from the next fresh one: weights that came
// meanwhile are not replayed.
//
// With several brokers in the url each try after a lost or refused connection goes to the next
// one in turn (after the last, the first again), with the same pauses. Wherever it lands, the
// gateway publishes its retained topics (status, info, every scale's status and state) there
// and the records' courier sends what is not acknowledged yet, so a subscriber of that broker
// sees the whole picture. A broker that asks for MQTT 3.1.1 is tried again at once with that
// (it is no loss), and the next broker is asked for MQTT 5 first again.
//
// Weights and states may be posted from any thread, and each is written to the socket by the
// thread that posts it: no thread is woken to send it. One thread of the publisher's own waits on
// the socket and handles what comes in (acknowledgements, commands, the broker's answers),
// keeps the connection alive, connects and reconnects, and finishes a write that the socket
// could not take whole. The client is never used by two threads at once (io_ below).
#ifndef SCALED_MQTT_PUBLISHER_H
#define SCALED_MQTT_PUBLISHER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker_watcher.h"
#include "command_router.h"
#include "gateway_config.h"
#include "metrics.h"
#include "progress.h"
#include "scale_board.h"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace scaled {

class MqttPublisher : public BoardListener {
public:
    // Throws std::runtime_error when the client cannot be set up (e.g. unreadable TLS files).
    MqttPublisher(const MqttSettings& settings, const CommandRouter& router);
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;
    ~MqttPublisher() override;

    // Before start(): who hears of the connection and of the acknowledgements.
    void watch(BrokerWatcher* watcher) { watcher_ = watcher; }
    // Where reconnects and weights dropped during an outage are counted; before start().
    void setMetrics(GatewayMetrics* metrics) { metrics_ = metrics; }
    bool connected() const { return connected_; }
    // The network loop: it goes round at least every 10 s, also while the broker is away.
    const Progress& progress() const { return progress_; }
    void start();
    // A record to PREFIX/ID/SCALE/record, QoS 1: the message id, or -1 while the broker is away.
    int publishRecord(const std::string& scale, const std::string& payload);
    // The retained PREFIX/ID/info: published now when connected, and after every reconnect.
    void setInfo(const std::string& info);
    // Publishes the gateway's "offline", waits (bounded) for the broker to take it, disconnects
    // and ends the thread. Call after the runners have stopped, so their states went out first.
    void stop();

    void onWeight(const std::string& scale, const std::string& weight) override;
    void onState(const std::string& scale, const ScaleStatus& status) override;

private:
    void loop();
    bool connectOnce();
    void lost(const std::string& why);
    // After a lost or refused connection: the broker to try next (on the network thread).
    void nextBroker();
    const BrokerAddress& broker() const { return settings_.brokers[current_]; }
    void waitBackoff();
    void connected(int rc);
    // What one of the client's callbacks told, handled by the network thread once the client
    // has returned (so a handler may call the client again, and nothing runs under its locks).
    struct Event {
        enum Kind { Connack, Disconnected, Message, Acknowledged, Unsubscribed };
        explicit Event(Kind k, int c = 0) : kind(k), code(c) {}
        Kind kind;
        int code = 0;    // Connack: the reason; Acknowledged, Unsubscribed: the message id
        int reason = 0;  // Acknowledged: the broker's reason code
        std::string topic, payload, responseTopic, correlation;  // Message
        bool retain = false;                                     // Message
    };
    // One round of the network thread: waits for the socket (or a wake-up), lets the client
    // read, write and keep alive, then handles the events. Not MOSQ_ERR_SUCCESS: the link is down.
    int turn();
    void handle(std::vector<Event>& events);
    // Makes the network thread go round now.
    void wakeLoop();
    void message(const Event& m);
    void published(int mid, int rc);
    void down();
    // MQTT 3.1.1: holds a live command until the retain check of its topic (above) is done.
    void holdForRetainCheck(const std::string& topic, const std::string& scale, const std::string& payload,
                            CommandRouter::Reply answer);
    void retainCheckDone(int mid);
    static void onUnsubscribe(mosquitto*, void* self, int mid, const mosquitto_property* props);
    struct PendingReply {
        std::string scale, responseTopic, correlation, text;
    };
    void sendReply(const PendingReply& r);
    void reply(const std::string& scale, const std::string& responseTopic, const std::string& correlation,
               const nlohmann::json& reply);
    int publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                const mosquitto_property* props = nullptr);
    // The same with io_ held: the message id, or -1.
    int publishHeld(const std::string& topic, const std::string& payload, int qos, bool retain,
                    const mosquitto_property* props = nullptr);
    // With io_ held: whether the network thread must go round (a write to finish, an event).
    bool wakeWanted();
    // Sends the weights that found io_ held, unless another thread holds it now (which then
    // sends them itself when it lets go).
    void sendWaiting();
    // The same with io_ held.
    void sendHeld();
    // Holds io_; letting go, sends the weights that came meanwhile.
    class IoHold {
    public:
        explicit IoHold(MqttPublisher& p) : p_(p), lock_(p.io_) {}
        IoHold(const IoHold&) = delete;
        IoHold& operator=(const IoHold&) = delete;
        ~IoHold() {
            lock_.unlock();
            p_.sendWaiting();
        }

    private:
        MqttPublisher& p_;
        std::unique_lock<std::mutex> lock_;
    };
    std::string topic(const std::string& scale, const char* leaf) const;

    // The client's callbacks; called under io_ (every call into the client is made under it).
    static void onConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property* props);
    static void onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property* props);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* m, const mosquitto_property* props);
    static void onPublish(mosquitto*, void* self, int mid, int rc, const mosquitto_property* props);

    MqttSettings settings_;
    const CommandRouter& router_;
    std::string base_;  // "PREFIX/ID/"
    mosquitto* client_ = nullptr;
    std::thread thread_;

    std::atomic<bool> connected_{false};  // CONNACK accepted, not lost since
    GatewayMetrics* metrics_ = nullptr;
    Progress progress_;
    std::atomic<bool> v5_{true};

    // Held for every call into the client. The library lets a thread that has no network thread
    // of the library's write at once, but its socket, its TLS session and its packet queue are
    // not safe for two threads at a time, and a closed socket's number may be reused: under io_
    // the client is one thread's at a time. Its callbacks only note events (above). Not held
    // while connecting (which may take long): then nobody else calls the client (linkUp_).
    std::mutex io_;
    bool linkUp_ = false;           // under io_: the client's socket is open; others may call it
    std::vector<Event> events_;     // under io_
    std::vector<bool> qos1Sent_ = std::vector<bool>(65536);  // under io_: QoS 1 publishes awaiting their PUBACK
    // Under io_: by message id, the QoS 0 publishes that the client holds unwritten. The client
    // numbers QoS 0 and QoS 1 publishes alike, so after 65535 publishes an id comes again: while
    // the broker does not read, weights take the id of a record that awaits its PUBACK.
    std::vector<std::uint16_t> qos0Unwritten_ = std::vector<std::uint16_t>(65536);
    int wake_ = -1;                 // an eventfd that wakes the network thread
    struct Outgoing {
        std::string topic, payload;
    };
    std::mutex waitingMutex_;
    std::vector<Outgoing> waiting_;  // under waitingMutex_: weights that found io_ held
    std::vector<Outgoing> sending_;  // under io_: those being sent (kept for its capacity)

    std::mutex mutex_;  // guards what follows; states are published under it, so that a state
                        // posted while the broker comes back cannot be overtaken by an older one
    std::condition_variable changed_;
    std::map<std::string, ScaleStatus> states_;  // a scale whose runner has not said yet is absent
    std::set<int> acknowledged_;  // message ids of QoS 1 publishes the broker has taken
    std::string info_;           // the retained info, "" before the first
    // Replies to commands made while the broker was away: sent when it is back (QoS 1, as the
    // library would keep them). Bounded: the oldest goes first.
    std::vector<PendingReply> pendingReplies_;
    BrokerWatcher* watcher_ = nullptr;

    // The MQTT 3.1.1 retain check; on the network thread only.
    struct Held {
        std::string scale, payload;
        CommandRouter::Reply answer;
    };
    struct RetainCheck {
        std::vector<Held> held;
        std::vector<std::string> retained;  // payloads the broker keeps retained on the topic
    };
    std::map<std::string, RetainCheck> checks_;  // by topic
    std::map<int, std::string> checkIds_;         // the UNSUBSCRIBE's message id: its topic
    bool stopping_ = false;      // stop() has begun: no new connection
    bool stopLoop_ = false;
    bool socketUp_ = false;      // a connection is open or being opened
    bool everConnected_ = false;
    bool outageLogged_ = false;
    std::size_t current_ = 0;       // settings_.brokers: the one tried or connected now; network thread
    bool sameBrokerAgain_ = false;  // the broker asked for MQTT 3.1.1: the next try goes to it again
    std::chrono::milliseconds backoff_;  // the wait before the next try (reconnect_pause.h)
};

}  // namespace scaled

#endif
