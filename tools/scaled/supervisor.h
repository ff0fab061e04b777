// The gateway seen from outside the process: its metrics text, whether its loops go round
// (/healthz, the systemd watchdog) and whether it is ready (/readyz, READY=1).
//
// Healthy: every scale runner's loop and the MQTT loop went round within the last 30 s (a
// driver that opens a network line or stops its thread may hold a runner up to ~10 s).
// Ready: the broker is connected and every scale has left its start (its first state is known).
//
// With systemd (Type=notify): READY=1 once the runners are started, WATCHDOG=1 at half the
// unit's WatchdogSec while healthy and never otherwise, STOPPING=1 when the stop begins.
#ifndef SCALED_SUPERVISOR_H
#define SCALED_SUPERVISOR_H

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "metrics.h"
#include "mqtt_publisher.h"
#include "scale_board.h"
#include "scale_runner.h"

namespace scaled {

class Supervisor {
public:
    // The runners that run now, handed to a function; they stay until it returns (a reload adds
    // and removes runners on another thread).
    using RunnersView = std::function<void(const std::vector<const ScaleRunner*>&)>;
    using Runners = std::function<void(const RunnersView&)>;
    // The publisher that is in use now (a reload may replace it).
    using Mqtt = std::function<const MqttPublisher&()>;
    Supervisor(Runners runners, const ScaleBoard& board, Mqtt mqtt, GatewayMetrics& gateway);

    // The records store's pending count, for the metrics; without a store none is shown.
    void recordsPending(std::function<long long()> count) { recordsPending_ = std::move(count); }
    std::string metrics() const;
    // True when healthy; `details` {"healthy", "stalled": ["scale filler1: no round for 31 s", …]}.
    bool health(nlohmann::json& details) const;
    // True when ready; `details` {"ready", "reasons": ["the broker is not connected", …]}.
    bool ready(nlohmann::json& details) const;

    // systemd's notification socket, when the service manager gave one (NOTIFY_SOCKET).
    static void notifyReady();
    static void notifyStopping();
    // The pause between two watchdog beats: half the interval systemd asks for; zero when it
    // asks for none.
    static std::chrono::milliseconds watchdogPause();
    // WATCHDOG=1 when healthy; false (and nothing sent) when not.
    bool watchdogBeat() const;

private:
    Runners runners_;
    const ScaleBoard& board_;
    Mqtt mqtt_;
    GatewayMetrics& gateway_;
    std::function<long long()> recordsPending_;
};

}  // namespace scaled

#endif
