/*
 * Builds the gateway's metrics text, its health and readiness answers and its messages to systemd.
 * The runners are reached only inside the function handed to runners_, and the publisher is asked
 * for anew at each use, so a reload between two calls is followed without any state kept here. The
 * watchdog beat rests on health(), so systemd and a reader of the details judge by the same rule.
 */
#include "supervisor.h"

#include <systemd/sd-daemon.h>

#include <cstdio>

#include "kxlog.h"

namespace scaled {

namespace {

constexpr std::chrono::seconds kStalledAfter(30);

std::string seconds(std::chrono::steady_clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f s", std::chrono::duration<double>(d).count());
    return text;
}

}  // namespace

Supervisor::Supervisor(Runners runners, const ScaleBoard& board, Mqtt mqtt, GatewayMetrics& gateway)
    : runners_(std::move(runners)), board_(board), mqtt_(std::move(mqtt)), gateway_(gateway) {}

std::string Supervisor::metrics() const {
    // Writes into the shared gateway_ although the method is const: only the reference is a
    // member, not the figures behind it.
    gateway_.brokerConnected = mqtt_().connected();
    if (recordsPending_) gateway_.recordsPending = recordsPending_();
    std::string text;
    runners_([&](const std::vector<const ScaleRunner*>& runners) {
        std::vector<ScaleView> views;
        const auto now = std::chrono::system_clock::now();
        for (const ScaleRunner* r : runners) {
            ScaleView v;
            v.name = r->name();
            v.metrics = &r->metrics();
            ScaleBoard::Entry e;
            if (board_.entry(r->name(), e)) {
                v.status = e.status;
                if (e.lastWeightAt) v.weightAgeSeconds = std::chrono::duration<double>(now - *e.lastWeightAt).count();
            }
            views.push_back(std::move(v));
        }
        // Formatted before the callback returns, because each view points at its runner's own
        // metrics and the runners are held only that long.
        text = metricsText(views, gateway_);
    });
    return text;
}

bool Supervisor::health(nlohmann::json& details) const {
    nlohmann::json stalled = nlohmann::json::array();
    runners_([&](const std::vector<const ScaleRunner*>& runners) {
        for (const ScaleRunner* r : runners)
            if (r->progress().age() > kStalledAfter)
                stalled.push_back("scale " + r->name() + ": no round for " + seconds(r->progress().age()));
    });
    if (mqtt_().progress().age() > kStalledAfter) stalled.push_back("MQTT loop: no round for " + seconds(mqtt_().progress().age()));
    details = {{"healthy", stalled.empty()}, {"stalled", stalled}};
    return stalled.empty();
}

bool Supervisor::ready(nlohmann::json& details) const {
    nlohmann::json reasons = nlohmann::json::array();
    if (!mqtt_().connected()) reasons.push_back("the broker is not connected");
    for (const std::string& name : board_.names()) {
        ScaleBoard::Entry e;
        // A scale that has no entry any more, removed after names() was taken, does not hold
        // readiness back.
        if (board_.entry(name, e) && e.status.reason.code == "starting") reasons.push_back("scale " + name + " has not left its start");
    }
    details = {{"ready", reasons.empty()}, {"reasons", reasons}};
    return reasons.empty();
}

void Supervisor::notifyReady() { sd_notify(0, "READY=1\nSTATUS=running"); }

void Supervisor::notifyStopping() { sd_notify(0, "STOPPING=1"); }

std::chrono::milliseconds Supervisor::watchdogPause() {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::chrono::milliseconds(0);
    // Halves the interval and turns microseconds into milliseconds in one division: 30000000 gives
    // 15000. The floor of 1 keeps a tiny interval apart from zero, which stands for no watchdog.
    return std::chrono::milliseconds(std::max<uint64_t>(1, usec / 2000));
}

bool Supervisor::watchdogBeat() const {
    nlohmann::json details;
    if (!health(details)) {
        KXLogLine(0) << "scaled: not healthy, no watchdog beat: " << details["stalled"].dump();
        return false;
    }
    sd_notify(0, "WATCHDOG=1");
    return true;
}

}  // namespace scaled
