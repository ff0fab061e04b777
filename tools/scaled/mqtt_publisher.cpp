#include "mqtt_publisher.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "kxlog.h"
#include "reconnect_pause.h"

namespace scaled {

namespace {

constexpr int kKeepAliveSeconds = 30;
// The network thread goes round at least this often: for the keep-alive (30 s), which the
// client checks at each round, and for the progress beat.
constexpr int kLoopTimeoutMs = 1000;
constexpr std::size_t kPendingRepliesKept = 256;
constexpr std::chrono::milliseconds kOfflineAckWait(2000);

const char kOnline[] = "online";
const char kRetainedRefusal[] = "retained commands are not carried out; publish commands without retain";
const char kOffline[] = "offline";

std::string errorText(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

// The property list of a reply to an MQTT 5 request: its correlation data, if any.
struct ReplyProperties {
    mosquitto_property* list = nullptr;
    ~ReplyProperties() { mosquitto_property_free_all(&list); }
};

}  // namespace

MqttPublisher::MqttPublisher(const MqttSettings& settings, const CommandRouter& router)
    : settings_(settings), router_(router), base_(settings.prefix + "/" + settings.id + "/"), backoff_(kFirstReconnectPause) {
    // The client id is the gateway's: a second gateway with the same id would take over the
    // session, which is the broker telling the operator that two gateways share one name.
    const std::string clientId = "scaled-" + settings_.id;
    client_ = mosquitto_new(clientId.c_str(), true, this);
    if (!client_) throw std::runtime_error("cannot create the MQTT client: " + errorText(MOSQ_ERR_ERRNO));
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
        mosquitto_destroy(client_);
        throw std::runtime_error("cannot create the MQTT client's wake-up: " + errorText(MOSQ_ERR_ERRNO));
    }
    // Not mosquitto_threaded_set: told that another thread runs the loop, the library would only
    // queue a publish and wake that thread through a socket pair to send it. Left alone, it
    // writes at once on the publishing thread; io_ keeps the client one thread's at a time.
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(client_, &MqttPublisher::onConnect);
    mosquitto_disconnect_v5_callback_set(client_, &MqttPublisher::onDisconnect);
    mosquitto_message_v5_callback_set(client_, &MqttPublisher::onMessage);
    mosquitto_publish_v5_callback_set(client_, &MqttPublisher::onPublish);
    mosquitto_unsubscribe_v5_callback_set(client_, &MqttPublisher::onUnsubscribe);
    const std::string statusTopic = base_ + "status";
    int rc = mosquitto_will_set_v5(client_, statusTopic.c_str(), static_cast<int>(sizeof kOffline - 1), kOffline, 1,
                                   true, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("cannot set the MQTT last will: " + errorText(rc));
    if (!settings_.username.empty()) {
        rc = mosquitto_username_pw_set(client_, settings_.username.c_str(),
                                       settings_.password.empty() ? nullptr : settings_.password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("cannot set the MQTT username: " + errorText(rc));
    }
    if (settings_.tls) {
        rc = mosquitto_tls_set(client_, settings_.cafile.c_str(), nullptr,
                               settings_.certfile.empty() ? nullptr : settings_.certfile.c_str(),
                               settings_.keyfile.empty() ? nullptr : settings_.keyfile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("cannot use the TLS files (cafile " + settings_.cafile +
                                     (settings_.certfile.empty() ? "" : ", certfile " + settings_.certfile) +
                                     "): " + errorText(rc));
        // The broker's certificate is checked against cafile and its name against the url's host.
        rc = mosquitto_tls_opts_set(client_, 1, "tlsv1.2", nullptr);
        if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("cannot set the TLS options: " + errorText(rc));
    }
}

MqttPublisher::~MqttPublisher() {
    stop();
    mosquitto_destroy(client_);
    ::close(wake_);
}

void MqttPublisher::wakeLoop() {
    const std::uint64_t one = 1;
    // A full count (never in practice) wakes the thread as well: the write may fail unheard.
    if (::write(wake_, &one, sizeof one) < 0) {
    }
}

void MqttPublisher::start() { thread_ = std::thread([this] { loop(); }); }

std::string MqttPublisher::topic(const std::string& scale, const char* leaf) const {
    const std::size_t leafSize = std::strlen(leaf);
    std::string t;
    t.reserve(base_.size() + scale.size() + 1 + leafSize);
    t.append(base_).append(scale).append(1, '/').append(leaf, leafSize);
    return t;
}

int MqttPublisher::publishHeld(const std::string& topic, const std::string& payload, int qos, bool retain,
                               const mosquitto_property* props) {
    if (!linkUp_) return -1;
    int mid = 0;
    const int rc = mosquitto_publish_v5(client_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                        qos, retain, props);
    if (rc == MOSQ_ERR_SUCCESS && mid > 0 && mid < static_cast<int>(qos1Sent_.size())) {
        if (qos > 0)
            qos1Sent_[static_cast<std::size_t>(mid)] = true;
        else if (qos0Unwritten_[static_cast<std::size_t>(mid)] < UINT16_MAX)
            ++qos0Unwritten_[static_cast<std::size_t>(mid)];
    }
    return rc == MOSQ_ERR_SUCCESS ? mid : -1;
}

bool MqttPublisher::wakeWanted() {
    // What the socket did not take (it was full) is finished by the network thread when the
    // socket can take more; so is what a callback told meanwhile.
    return mosquitto_want_write(client_) || !events_.empty();
}

int MqttPublisher::publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                           const mosquitto_property* props) {
    int mid = -1;
    bool wake = false;
    {
        IoHold hold(*this);
        mid = publishHeld(topic, payload, qos, retain, props);
        wake = wakeWanted();
    }
    if (wake) wakeLoop();
    return mid;
}

void MqttPublisher::sendHeld() {
    {
        std::lock_guard<std::mutex> lock(waitingMutex_);
        if (waiting_.empty()) return;
        sending_.swap(waiting_);
    }
    for (const Outgoing& w : sending_) publishHeld(w.topic, w.payload, 0, false);
    sending_.clear();
}

void MqttPublisher::sendWaiting() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(waitingMutex_);
            if (waiting_.empty()) return;
        }
        std::unique_lock<std::mutex> io(io_, std::try_to_lock);
        if (!io.owns_lock()) return;  // its holder sends them when it lets go
        sendHeld();
        const bool wake = wakeWanted();
        io.unlock();
        if (wake) wakeLoop();
        // Round again: what came while this thread sent found io_ held.
    }
}

int MqttPublisher::publishRecord(const std::string& scale, const std::string& payload) {
    if (!connected_) return -1;
    return publish(topic(scale, "record"), payload, 1, false);
}

void MqttPublisher::setInfo(const std::string& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    info_ = info;
    if (connected_) publish(base_ + "info", info_, 1, true);
}

void MqttPublisher::down() {
    connected_ = false;
    if (watcher_) watcher_->brokerDown();
}

void MqttPublisher::onWeight(const std::string& scale, const std::string& weight) {
    // While the broker is away weights are dropped: a weight sent later would be an old one.
    if (!connected_) {
        if (metrics_) metrics_->weightsUnpublished.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // A driver's thread that finds the client busy does not wait: the weight is left for the
    // thread that holds it, which sends it before letting go (sendWaiting), in the order posted.
    std::unique_lock<std::mutex> io(io_, std::try_to_lock);
    if (!io.owns_lock()) {
        Outgoing w{topic(scale, "weight"), weight};
        {
            std::lock_guard<std::mutex> lock(waitingMutex_);
            waiting_.push_back(std::move(w));
        }
        sendWaiting();
        return;
    }
    // Free: the weights left waiting go first (one of this scale may be among them), then this
    // one, from the text as it is.
    sendHeld();
    publishHeld(topic(scale, "weight"), weight, 0, false);
    const bool wake = wakeWanted();
    io.unlock();
    if (wake) wakeLoop();
    sendWaiting();  // what came while this thread sent
}

void MqttPublisher::onState(const std::string& scale, const ScaleStatus& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto known = states_.find(scale);
    // The plain word only when it changes: its subscribers act on every message.
    const bool wordChanged = known == states_.end() || known->second.state != status.state;
    states_[scale] = status;
    if (!connected_) return;
    if (wordChanged) publish(topic(scale, "status"), stateName(status.state), 1, true);
    publish(topic(scale, "state"), statusJson(status).dump(), 1, true);
}

void MqttPublisher::loop() {
    for (;;) {
        progress_.beat();
        bool up;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopLoop_) return;
            up = socketUp_;
        }
        if (!up) {
            if (!connectOnce()) {
                nextBroker();
                waitBackoff();
                continue;
            }
        }
        const int rc = turn();
        if (rc == MOSQ_ERR_SUCCESS) continue;
        bool stopping;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            socketUp_ = false;
            stopping = stopping_;
        }
        down();
        changed_.notify_all();
        if (stopping) {
            std::lock_guard<std::mutex> lock(mutex_);
            stopLoop_ = true;
            return;
        }
        lost(rc == MOSQ_ERR_CONN_REFUSED ? "the broker refused the connection" : errorText(rc));
        nextBroker();
        waitBackoff();
    }
}

int MqttPublisher::turn() {
    int sock = -1;
    bool wantWrite = false;
    {
        IoHold hold(*this);
        sock = mosquitto_socket(client_);
        wantWrite = mosquitto_want_write(client_);
    }
    if (sock < 0) return MOSQ_ERR_NO_CONN;
    pollfd fds[2] = {{sock, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, kLoopTimeoutMs) < 0 && errno != EINTR) return MOSQ_ERR_ERRNO;
    if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        if (::read(wake_, &count, sizeof count) < 0) {
        }  // nothing to read: another round read it
    }
    int rc = MOSQ_ERR_SUCCESS;
    std::vector<Event> events;
    {
        IoHold hold(*this);
        if (mosquitto_socket(client_) != sock) {
            rc = MOSQ_ERR_NO_CONN;  // closed meanwhile (the disconnect of stop())
        } else {
            // Also when only writable: during a TLS handshake the read step carries it on.
            if (fds[0].revents) rc = mosquitto_loop_read(client_, 1);
            if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(client_) >= 0 && mosquitto_want_write(client_))
                rc = mosquitto_loop_write(client_, 1);
            if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(client_) >= 0) rc = mosquitto_loop_misc(client_);
            if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(client_) < 0) rc = MOSQ_ERR_NO_CONN;
        }
        if (rc != MOSQ_ERR_SUCCESS) linkUp_ = false;
        events.swap(events_);
    }
    handle(events);
    return rc;
}

void MqttPublisher::handle(std::vector<Event>& events) {
    for (const Event& e : events) {
        // Nothing may end the network thread.
        try {
            switch (e.kind) {
            case Event::Connack: connected(e.code); break;
            case Event::Disconnected: down(); break;
            case Event::Message: message(e); break;
            case Event::Acknowledged: published(e.code, e.reason); break;
            case Event::Unsubscribed: retainCheckDone(e.code); break;
            }
        } catch (const std::exception& ex) {
            KXLogLine(0) << "MQTT: a command could not be handled: " << ex.what();
        }
    }
}

bool MqttPublisher::connectOnce() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
    }
    // Connect, not reconnect: the broker may be another one than the last time. Outside io_:
    // while linkUp_ is false nobody else calls the client, and publishers are not held up by a
    // broker that is slow to answer.
    const int rc = mosquitto_connect_bind_v5(client_, broker().host.c_str(), broker().port, kKeepAliveSeconds, nullptr,
                                             nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        lost(errorText(rc));
        return false;
    }
    {
        IoHold hold(*this);
        linkUp_ = true;
        // Connecting, the client let go of every packet it held unwritten.
        std::fill(qos0Unwritten_.begin(), qos0Unwritten_.end(), std::uint16_t{0});
    }
    std::lock_guard<std::mutex> lock(mutex_);
    socketUp_ = true;
    return true;
}

void MqttPublisher::lost(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (outageLogged_) return;
    outageLogged_ = true;
    // Once for the whole outage, however many brokers are tried in it.
    const bool several = settings_.brokers.size() > 1;
    if (everConnected_)
        KXLogLine(0) << "MQTT: connection to " << broker().url << " lost (" << why
                     << (several ? "); trying the brokers in turn with back-off" : "); reconnecting with back-off")
                     << ", weights meanwhile are dropped";
    else
        KXLogLine(0) << "MQTT: cannot connect to " << broker().url << " (" << why
                     << (several ? "); trying the brokers in turn with back-off" : "); trying again with back-off");
}

void MqttPublisher::nextBroker() {
    if (sameBrokerAgain_) {
        sameBrokerAgain_ = false;
        return;
    }
    if (settings_.brokers.size() < 2) return;
    current_ = (current_ + 1) % settings_.brokers.size();
    // Each broker is asked for MQTT 5 first: the one before may have been an older broker.
    if (!v5_) {
        IoHold hold(*this);
        mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        v5_ = true;
    }
}

void MqttPublisher::waitBackoff() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, backoff_, [this] { return stopping_; });
    backoff_ = nextReconnectPause(backoff_);
}

void MqttPublisher::connected(int rc) {
    if (rc != 0) {
        // A broker that speaks only 3.1.1 refuses the version: try again with that at once.
        if (v5_ && (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == CONNACK_REFUSED_PROTOCOL_VERSION)) {
            v5_ = false;
            {
                IoHold hold(*this);
                mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
            }
            KXLogLine(0) << "MQTT: the broker at " << broker().url << " does not speak MQTT 5; using MQTT 3.1.1";
            sameBrokerAgain_ = true;
            std::lock_guard<std::mutex> lock(mutex_);
            backoff_ = std::chrono::milliseconds(0);
            return;
        }
        lost(std::string("the broker refused the connection: ") + mosquitto_reason_string(rc));
        return;
    }
    // Commands held for a retain check of the connection that broke: their check cannot end.
    for (auto& check : checks_)
        for (Held& h : check.second.held)
            h.answer(replyJson(nullptr, nullptr, ReplyCode::BrokerLost, "not carried out: the broker connection broke before the command was checked"));
    checks_.clear();
    checkIds_.clear();
    const std::string subscription = base_ + "+/cmd";
    // With MQTT 5 the retain flag comes through as published, so that a command published with
    // retain is seen as one also when it arrives live, not only after a reconnect.
    {
        IoHold hold(*this);
        mosquitto_subscribe_v5(client_, nullptr, subscription.c_str(), 1, v5_ ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0,
                               nullptr);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        KXLogLine(0) << "MQTT: " << (everConnected_ ? "reconnected to " : "connected to ") << broker().url
                     << (v5_ ? " (MQTT 5)" : " (MQTT 3.1.1)") << " as " << base_.substr(0, base_.size() - 1)
                     << (settings_.brokers.size() > 1 ? ", broker " + std::to_string(current_ + 1) + " of " +
                                                             std::to_string(settings_.brokers.size())
                                                       : std::string());
        const bool again = everConnected_;
        everConnected_ = true;
        outageLogged_ = false;
        backoff_ = kFirstReconnectPause;
        publish(base_ + "status", kOnline, 1, true);
        if (!info_.empty()) publish(base_ + "info", info_, 1, true);
        for (const auto& s : states_) {
            publish(topic(s.first, "status"), stateName(s.second.state), 1, true);
            publish(topic(s.first, "state"), statusJson(s.second).dump(), 1, true);
        }
        for (const PendingReply& r : pendingReplies_) sendReply(r);
        pendingReplies_.clear();
        connected_ = true;
        // Counted once the connection is marked up, so that a scrape that sees the reconnect
        // does not also see the broker still away.
        if (again && metrics_) metrics_->reconnects.fetch_add(1, std::memory_order_relaxed);
    }
    // Outside the lock: the watcher publishes, and may set the info.
    if (watcher_) watcher_->brokerUp();
}

void MqttPublisher::message(const Event& m) {
    const std::string& t = m.topic;
    // PREFIX/ID/SCALE/cmd: the subscription makes sure of the rest. An empty SCALE level
    // (PREFIX/ID//cmd) is a command for an unknown scale and gets that reply on PREFIX/ID//reply.
    const std::size_t end = t.size() >= 4 ? t.size() - 4 : 0;
    if (t.compare(0, base_.size(), base_) != 0 || end < base_.size() || t.compare(end, 4, "/cmd") != 0) return;
    const std::string scale = t.substr(base_.size(), end - base_.size());

    auto answer = [this, scale, responseTopic = m.responseTopic, correlation = m.correlation](const nlohmann::json& r) {
        reply(scale, responseTopic, correlation, r);
    };
    const std::string& payload = m.payload;
    auto check = checks_.find(t);
    if (m.retain && check != checks_.end()) {
        // The retain check's own delivery: it tells, it is no command of its own.
        check->second.retained.push_back(payload);
        return;
    }
    if (m.retain) {
        // A retained command would run again at every reconnect of every gateway: refused.
        KXLogLine(0) << "MQTT: retained command on " << printable(t, 200) << " refused";
        answer(replyJson(nullptr, nullptr, ReplyCode::Retained, kRetainedRefusal));
        return;
    }
    if (!v5_) {
        holdForRetainCheck(t, scale, payload, answer);
        return;
    }
    router_.route(scale, payload, "mqtt", answer);
}

void MqttPublisher::holdForRetainCheck(const std::string& topic, const std::string& scale, const std::string& payload,
                                       CommandRouter::Reply answer) {
    auto it = checks_.find(topic);
    if (it != checks_.end()) {
        it->second.held.push_back(Held{scale, payload, std::move(answer)});  // the check under way serves it too
        return;
    }
    int subscribeId = 0, unsubscribeId = 0;
    bool sent = false;
    {
        IoHold hold(*this);
        sent = linkUp_ && mosquitto_subscribe(client_, &subscribeId, topic.c_str(), 0) == MOSQ_ERR_SUCCESS &&
               mosquitto_unsubscribe(client_, &unsubscribeId, topic.c_str()) == MOSQ_ERR_SUCCESS;
    }
    if (!sent) {
        answer(replyJson(nullptr, nullptr, ReplyCode::BrokerLost, "not carried out: the broker connection failed before the command was checked"));
        return;
    }
    checks_[topic].held.push_back(Held{scale, payload, std::move(answer)});
    checkIds_[unsubscribeId] = topic;
}

void MqttPublisher::retainCheckDone(int mid) {
    auto id = checkIds_.find(mid);
    if (id == checkIds_.end()) return;
    auto check = checks_.find(id->second);
    checkIds_.erase(id);
    if (check == checks_.end()) return;
    const std::string topic = check->first;
    RetainCheck done = std::move(check->second);
    checks_.erase(check);
    for (Held& h : done.held) {
        if (std::find(done.retained.begin(), done.retained.end(), h.payload) != done.retained.end()) {
            KXLogLine(0) << "MQTT: retained command on " << printable(topic, 200) << " refused";
            h.answer(replyJson(nullptr, nullptr, ReplyCode::Retained, kRetainedRefusal));
            continue;
        }
        router_.route(h.scale, h.payload, "mqtt", h.answer);
    }
}

void MqttPublisher::reply(const std::string& scale, const std::string& responseTopic, const std::string& correlation,
                          const nlohmann::json& r) {
    PendingReply p{scale, responseTopic, correlation, r.dump()};
    {
        // Under the lock, so that it cannot fall between the reconnect's sending of the pending
        // replies and the connection's being marked up.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!connected_) {
            if (pendingReplies_.size() >= kPendingRepliesKept) pendingReplies_.erase(pendingReplies_.begin());
            pendingReplies_.push_back(std::move(p));
            return;
        }
    }
    sendReply(p);
}

void MqttPublisher::sendReply(const PendingReply& r) {
    publish(topic(r.scale, "reply"), r.text, 1, false);
    if (r.responseTopic.empty() || !v5_) return;
    ReplyProperties props;
    if (!r.correlation.empty())
        mosquitto_property_add_binary(&props.list, MQTT_PROP_CORRELATION_DATA, r.correlation.data(),
                                      static_cast<uint16_t>(r.correlation.size()));
    publish(r.responseTopic, r.text, 1, false, props.list);
}

void MqttPublisher::published(int mid, int rc) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        acknowledged_.insert(mid);
        if (acknowledged_.size() > 1024) acknowledged_.erase(acknowledged_.begin());
    }
    changed_.notify_all();
    // MQTT 5 reason codes from 128 on are refusals; 3.1.1 has none.
    if (watcher_) watcher_->acknowledged(mid, rc < 128);
}

void MqttPublisher::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            if (!thread_.joinable()) return;
        }
        stopping_ = true;
    }
    changed_.notify_all();
    wakeLoop();
    if (connected_) {
        const int mid = publish(base_ + "status", kOffline, 1, true);
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, kOfflineAckWait, [&] { return mid < 0 || acknowledged_.count(mid) || !connected_; });
    }
    // A clean disconnect: the broker does not send the last will, the "offline" above stands.
    {
        IoHold hold(*this);
        if (linkUp_) mosquitto_disconnect_v5(client_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    }
    wakeLoop();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(1000), [&] { return !socketUp_; });
        stopLoop_ = true;
    }
    wakeLoop();
    if (thread_.joinable()) thread_.join();
}

void MqttPublisher::onConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
    try {
        static_cast<MqttPublisher*>(self)->events_.emplace_back(Event::Connack, rc);
    } catch (const std::exception&) {
        // Out of memory: no "connected"; the keep-alive ends the connection and it is tried again.
    }
}

void MqttPublisher::onDisconnect(mosquitto*, void* self, int, const mosquitto_property*) {
    auto* p = static_cast<MqttPublisher*>(self);
    // At once: nothing is published into a closed socket meanwhile.
    p->linkUp_ = false;
    p->connected_ = false;
    try {
        p->events_.emplace_back(Event::Disconnected);
    } catch (const std::exception&) {
        // Out of memory: the network thread sees the closed socket itself.
    }
}

void MqttPublisher::onMessage(mosquitto*, void* self, const mosquitto_message* m, const mosquitto_property* props) {
    // Nothing may unwind into the library's C code.
    try {
        Event e(Event::Message);
        e.topic = m->topic ? m->topic : "";
        e.payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
        e.retain = m->retain;
        if (props) {
            char* rt = nullptr;
            if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &rt, false) && rt) {
                // A reply must not go where a wildcard or a malformed name would send it.
                if (mosquitto_pub_topic_check(rt) == MOSQ_ERR_SUCCESS) e.responseTopic = rt;
                std::free(rt);
            }
            void* data = nullptr;
            uint16_t len = 0;
            if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false) && data) {
                e.correlation.assign(static_cast<const char*>(data), len);
                std::free(data);
            }
        }
        static_cast<MqttPublisher*>(self)->events_.push_back(std::move(e));
    } catch (const std::exception& ex) {
        KXLogLine(0) << "MQTT: a command could not be taken: " << ex.what();
    }
}

void MqttPublisher::onUnsubscribe(mosquitto*, void* self, int mid, const mosquitto_property*) {
    try {
        static_cast<MqttPublisher*>(self)->events_.emplace_back(Event::Unsubscribed, mid);
    } catch (const std::exception& ex) {
        KXLogLine(0) << "MQTT: a command could not be handled: " << ex.what();
    }
}

void MqttPublisher::onPublish(mosquitto*, void* self, int mid, int rc, const mosquitto_property*) {
    auto* p = static_cast<MqttPublisher*>(self);
    // The library tells of a QoS 0 message when it is written, of a QoS 1 one when the broker
    // has acknowledged it; only the latter counts. The two look alike, and a weight may have the
    // id of a record (qos0Unwritten_): while a weight with the id is unwritten, the word is the
    // weight's. Taken for the weight, the broker's word leaves the record to the weight's, which
    // comes after it.
    if (mid <= 0 || mid >= static_cast<int>(p->qos1Sent_.size())) return;
    const std::size_t id = static_cast<std::size_t>(mid);
    if (p->qos0Unwritten_[id] > 0) {
        --p->qos0Unwritten_[id];
        return;
    }
    if (!p->qos1Sent_[id]) return;
    p->qos1Sent_[id] = false;
    try {
        Event e(Event::Acknowledged, mid);
        e.reason = rc;
        p->events_.push_back(std::move(e));
    } catch (const std::exception&) {
        // Out of memory: the acknowledgement is lost, the record goes again after a reconnect.
    }
}

}  // namespace scaled
