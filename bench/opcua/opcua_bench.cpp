// scaled-opcua under 64 scales: how long a new weight takes to reach an OPC UA client's
// subscription, beside the MQTT subscriber's figure in the same run, and what the service costs
// in CPU and memory per scale.
//
//   bench_opcua [--quick] [--scales N] [--seconds S] [--intervals MS,MS,...]
//
// The simulated scales (paced at 9600 8O1 both ways, in a child process of their own) first rest
// (stable loads: only the gateway's heartbeats), then ramp without pause, so that every reading
// differs from the one before and every one is published. A real mosquitto, scaled, scaled-opcua
// and an OPC UA client (ua_watch.js, node-opcua's client in a process of its own, monitoring every
// scale's CurrentWeight with sampling interval 0) run as processes; the MQTT subscriber runs in
// this one.
//
// Latency: from the moment the driver read the weight (the weight's "time", which is also the
// OPC UA source time stamp; millisecond resolution, truncated) to the arrival at the MQTT
// subscriber and at the OPC UA client, on this machine's wall clock. The load changes at every
// reading on the ramp, so that moment is when the new load first exists for the software; the
// line's exchange before it is the same for both paths. The service's own share: OPC UA arrival
// minus MQTT arrival of the same weight. CPU: user + system time of the scaled-opcua process from
// /proc over each window; memory: its resident set at the end of the ramp. The publish responses
// the client received in the window are counted too: the SDK's share of the CPU follows them.
//
// The publishing interval is the client's choice (the server takes any down to its floor of
// 10 ms), and the SDK's work follows the publish responses: one window on the ramp for each
// interval of --intervals (10, 20, 30 and 40 ms; 10 and 40 with --quick), in that order, the
// client's subscription modified between them, so that the trade-off between latency and CPU
// shows in one run. The first window starts after 5 s on the ramp (1 s with --quick), the others
// a second after the server took the new interval.
//
// Beside it, clearly apart, a realistic load: after the ramp every scale gets a new load every
// second (a filling line: an item put on, unstable for half a second, then stable, the next one),
// the steps of the scales spread over that second, and one more window measures it with the client back at the first interval.
#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchkit.h"
#include "broker.h"
#include "gateway_support.h"
#include "scales_process.h"
#include "test_platform.h"
#include "weight_json.h"

namespace {

using benchkit::fmt;
using Clock = std::chrono::steady_clock;

double wallMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct MqttSeen {
    std::mutex m;
    // scale -> weight time (ms since the epoch) -> arrival (ms since the epoch)
    std::map<std::string, std::map<long long, double>> arrivals;
};

void onMessage(mosquitto*, void* self, const mosquitto_message* msg) {
    const double now = wallMs();
    const std::string topic = msg->topic;  // scales/bench/SCALE/weight
    const auto a = topic.find('/', 7), b = topic.rfind('/');
    if (topic.compare(b, std::string::npos, "/weight") != 0 || a == std::string::npos) return;
    const nlohmann::json w = nlohmann::json::parse(
        std::string(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen)), nullptr, false);
    std::chrono::system_clock::time_point t{};
    if (!w.is_object() || !scaled::parseIsoTime(w.value("time", ""), t)) return;
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    auto* seen = static_cast<MqttSeen*>(self);
    std::lock_guard<std::mutex> lock(seen->m);
    seen->arrivals[topic.substr(a + 1, b - a - 1)].emplace(ms, now);
}

struct UaChange {
    std::string scale, status;
    double gross = 0, sourceMs = 0, arrivalMs = 0;
};

struct UaPublish {
    double arrivalMs = 0;
    std::size_t changes = 0;
};

// One window on the ramp at one publishing interval of the client.
struct Window {
    int intervalMs = 0;
    bool steps = false;  // the load steps, not the ramp
    double t0 = 0, t1 = 0;  // wall clock, ms since the epoch
    double wall = 0, cpu = 0;  // seconds
};

void readWatch(const std::string& text, std::vector<UaChange>& changes, std::vector<UaPublish>& publishes) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        if (line.rfind("publish ", 0) == 0) {
            std::string word;
            UaPublish p;
            if (l >> word >> p.arrivalMs >> p.changes) publishes.push_back(p);
            continue;
        }
        if (line.rfind("interval ", 0) == 0 || line == "ready") continue;
        UaChange c;
        if (l >> c.scale >> c.status >> c.gross >> c.sourceMs >> c.arrivalMs) changes.push_back(c);
    }
}

double processCpu(pid_t pid) {
    return benchkit::ticksToSeconds(benchkit::cpuTicks("/proc/" + std::to_string(pid) + "/stat"));
}

double residentMiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds guard) {
    const auto end = Clock::now() + guard;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

}  // namespace

int main(int argc, char** argv) {
    const benchkit::Args arguments(argc, argv);
    const int count = static_cast<int>(arguments.number("--scales", 64));
    const double window = arguments.number("--seconds", arguments.quick ? 2 : 10);
    const double rest = arguments.quick ? 2 : 5;
    // The scales rest this long from their start (time for scaled, scaled-opcua and the client to
    // start and for the rest window), then ramp.
    const double holdSeconds = (arguments.quick ? 14 : 25) + rest + 2;
    const std::vector<int> intervals = benchkit::parseList(arguments.word("--intervals", arguments.quick ? "10,40" : "10,20,30,40"));
    if (count < 1) {
        std::fprintf(stderr, "bench_opcua: --scales wants a number above 0\n");
        return 2;
    }
    if (intervals.empty() || std::any_of(intervals.begin(), intervals.end(), [](int ms) { return ms < 1; })) {
        std::fprintf(stderr, "bench_opcua: --intervals wants publishing intervals in ms above 0, split by commas\n");
        return 2;
    }
    // The ramp lasts for every window with room to spare (a window waits a second and the switch
    // of the interval); then the steps, one a second on each scale, for their window and more.
    // The first seconds on the ramp cost more than the rest (the new flow's code is compiled and
    // the heap grows to its size); they are left out of every window.
    const double warmUp = arguments.quick ? 1 : 5;
    const double rampSeconds = warmUp + static_cast<double>(intervals.size()) * (window + 3) + 10;
    const double stepsSeconds = window + 30;
    const gatewaytest::TempDir temp;
    const std::string dir = temp.path();
    const auto scalesStart = Clock::now();
    benchkit::ScalesProcess scales(
        count, [&dir](int i) { return dir + "/scale" + std::to_string(i); },
        [holdSeconds, rampSeconds, stepsSeconds, count](int i, xbpisim::Simulator& scale) {
            const auto ms = [](double seconds) { return std::chrono::milliseconds(static_cast<long>(seconds * 1000)); };
            scale.setSettleTime(std::chrono::milliseconds(500));  // a step reads unstable for half a second
            scale.hold(ms(holdSeconds));
            const double top = (5000.0 + i) * rampSeconds / 3600;  // about 1.4 g per ms: every reading new
            scale.rampTo(top, ms(rampSeconds));
            scale.hold(ms(static_cast<double>(i) / count));  // the scales' steps spread over the second
            for (int k = 1; k <= static_cast<int>(stepsSeconds); ++k) {
                scale.stepTo(top + (k % 2 == 0 ? 0.0 : 250.0 + 10.0 * (k % 7)));  // an item on, the next, ...
                scale.hold(std::chrono::seconds(1));
            }
        },
        true);
    if (!scales.started()) {
        std::fprintf(stderr, "bench_opcua: the simulated scales did not start\n");
        return 1;
    }
    std::unique_ptr<gatewaytest::Broker> broker;
    try {
        broker = std::make_unique<gatewaytest::Broker>(temp);
    } catch (const std::exception&) {
        std::fprintf(stderr, "bench_opcua: the broker did not start\n");
        return 1;
    }

    MqttSeen mqtt;
    mosquitto_lib_init();
    mosquitto* sub = mosquitto_new("bench-opcua-subscriber", true, &mqtt);
    mosquitto_int_option(sub, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_callback_set(sub, onMessage);
    if (mosquitto_connect(sub, "127.0.0.1", broker->port(), 30) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "bench_opcua: the broker did not take the subscriber\n");
        return 1;
    }
    mosquitto_subscribe(sub, nullptr, "scales/bench/+/weight", 0);
    mosquitto_loop_start(sub);

    const int httpPort = kxtest::freeLoopbackPort();
    const int uaPort = kxtest::freeLoopbackPort();
    {
        std::ofstream f(dir + "/scaled.ini");
        f << "[GATEWAY/MQTT]\nurl = mqtt://127.0.0.1:" << broker->port() << "\nid = bench\nprefix = scales\n"
          << "[GATEWAY/HTTP]\nlisten = 127.0.0.1:" << httpPort << "\n[GATEWAY/OPCUA]\nlisten = 127.0.0.1:" << uaPort << "\n";
        for (int i = 0; i < count; ++i) f << "[SCALE/s" << i << "]\ndevice = " << dir << "/scale" << i << "\n";
    }
    gatewaytest::Process gateway({SCALED_PROGRAM, "--config", dir + "/scaled.ini", "--module", XBPI_MODULE_PATH,
                                  "--log", dir + "/scaled.log"},
                                 dir + "/scaled.out");
    if (!gatewaytest::waitListening(httpPort, std::chrono::seconds(30))) {
        std::fprintf(stderr, "bench_opcua: scaled did not start\n");
        return 1;
    }
    gatewaytest::Process sidecar({SCALED_OPCUA_PROGRAM, "--config", dir + "/scaled.ini", "--log", dir + "/opcua.log"},
                                 dir + "/opcua.out");
    if (!gatewaytest::waitListening(uaPort, std::chrono::seconds(60))) {
        std::fprintf(stderr, "bench_opcua: scaled-opcua did not start\n");
        return 1;
    }
    std::string intervalList;
    for (int ms : intervals) intervalList += (intervalList.empty() ? "" : ",") + std::to_string(ms);
    intervalList += "," + std::to_string(intervals[0]);  // for the steps
    std::vector<std::string> watchArgs{NODE_PROGRAM, UA_WATCH_SCRIPT, "--intervals", intervalList,
                                       "opc.tcp://127.0.0.1:" + std::to_string(uaPort)};
    for (int i = 0; i < count; ++i) watchArgs.push_back("s" + std::to_string(i));
    ::setenv("BENCH_DIR", dir.c_str(), 1);
    gatewaytest::Process watcher(watchArgs, dir + "/watch.out");
    if (!waitFor([&] { return gatewaytest::readFile(dir + "/watch.out").find("ready\n") != std::string::npos; },
                 std::chrono::seconds(60))) {
        std::fprintf(stderr, "bench_opcua: the OPC UA client did not subscribe\n%s\n", gatewaytest::readFile(dir + "/watch.out").c_str());
        return 1;
    }

    // At rest: only heartbeats.
    const double sinceStart = std::chrono::duration<double>(Clock::now() - scalesStart).count();
    double restCpu = -1;
    std::size_t restWeights = 0;
    if (sinceStart + rest + 2 < holdSeconds - 0.5) {
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the subscription's start settles
        const double r0 = wallMs();
        const double c0 = processCpu(sidecar.pid());
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(rest * 1000)));
        restCpu = processCpu(sidecar.pid()) - c0;
        const double r1 = wallMs();
        std::lock_guard<std::mutex> lock(mqtt.m);
        for (const auto& s : mqtt.arrivals)
            for (const auto& [time, arrival] : s.second) restWeights += arrival >= r0 && arrival < r1 ? 1 : 0;
    } else {
        std::printf("(the start took %.1f s: no rest window)\n", sinceStart);
    }
    // On the ramp: every weight new, one window per publishing interval.
    while (std::chrono::duration<double>(Clock::now() - scalesStart).count() < holdSeconds + 1.5 + warmUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<Window> windows;
    double rss = 0;
    const auto sinceScales = [&] { return std::chrono::duration<double>(Clock::now() - scalesStart).count(); };
    for (std::size_t i = 0; i <= intervals.size(); ++i) {
        const bool steps = i == intervals.size();
        if (i > 0) {
            watcher.signal(SIGUSR1);
            const auto taken = [&] {
                const std::string out = gatewaytest::readFile(dir + "/watch.out");
                std::size_t n = 0;
                for (auto at = out.find("\ninterval "); at != std::string::npos; at = out.find("\ninterval ", at + 1)) ++n;
                return n >= i;
            };
            if (!waitFor(taken, std::chrono::seconds(20))) {
                std::fprintf(stderr, "bench_opcua: the server did not take the publishing interval %d ms\n", steps ? intervals[0] : intervals[i]);
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));  // the new interval settles
        }
        if (steps) {
            while (sinceScales() < holdSeconds + rampSeconds + 3) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else if (sinceScales() + window > holdSeconds + rampSeconds) {
            std::printf("(the ramp ended before the window at %d ms: left out)\n", intervals[i]);
            continue;
        }
        Window w;
        w.intervalMs = steps ? intervals[0] : intervals[i];
        w.steps = steps;
        w.t0 = wallMs();
        const double c0 = processCpu(sidecar.pid());
        const auto w0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(window * 1000)));
        w.cpu = processCpu(sidecar.pid()) - c0;
        w.wall = std::chrono::duration<double>(Clock::now() - w0).count();
        w.t1 = wallMs();
        windows.push_back(w);
        if (!steps) rss = std::max(rss, residentMiB(sidecar.pid()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last changes of the window
    watcher.signal(SIGTERM);
    int status = 0;
    watcher.wait(std::chrono::seconds(10), status);

    mosquitto_disconnect(sub);
    mosquitto_loop_stop(sub, false);
    mosquitto_destroy(sub);
    mosquitto_lib_cleanup();

    std::vector<UaChange> changes;
    std::vector<UaPublish> publishes;
    readWatch(gatewaytest::readFile(dir + "/watch.out"), changes, publishes);
    struct Figures {
        std::size_t publishCount = 0, publishedChanges = 0, uaWeights = 0, mqttWeights = 0, bad = 0;
        std::vector<double> uaLatency, mqttLatency, added;
    };
    std::vector<Figures> figures(windows.size());
    {
        std::lock_guard<std::mutex> lock(mqtt.m);
        for (std::size_t i = 0; i < windows.size(); ++i) {
            const Window& w = windows[i];
            Figures& f = figures[i];
            for (const UaPublish& p : publishes)
                if (p.arrivalMs >= w.t0 && p.arrivalMs < w.t1) {
                    ++f.publishCount;
                    f.publishedChanges += p.changes;
                }
            for (const auto& s : mqtt.arrivals)
                for (const auto& [time, arrival] : s.second)
                    if (arrival >= w.t0 && arrival < w.t1) {
                        f.mqttLatency.push_back(arrival - static_cast<double>(time));
                        ++f.mqttWeights;
                    }
            for (const UaChange& c : changes) {
                if (c.arrivalMs < w.t0 || c.arrivalMs >= w.t1) continue;
                if (c.status != "Good") {
                    ++f.bad;
                    continue;
                }
                ++f.uaWeights;
                f.uaLatency.push_back(c.arrivalMs - c.sourceMs);
                auto s = mqtt.arrivals.find(c.scale);
                if (s == mqtt.arrivals.end()) continue;
                auto m = s->second.find(static_cast<long long>(c.sourceMs));
                if (m != s->second.end()) f.added.push_back(c.arrivalMs - m->second);
            }
        }
    }
    sidecar.signal(SIGTERM);
    sidecar.wait(std::chrono::seconds(15), status);
    gateway.end();
    broker.reset();
    scales.stop();

    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) < 1) load[0] = -1;
    std::printf("\n### bench_opcua: %d scales, windows of %.0f s: %zu on the ramp (every reading new), 1 on load steps%s, load average %.1f at the end (%u cores)\n\n",
                count, window, windows.size() - 1, restCpu >= 0 ? fmt(" after %.1f s at rest", rest).c_str() : "", load[0],
                std::thread::hardware_concurrency());
    const auto label = [](const Window& w) { return fmt(w.steps ? "%d ms, load steps" : "%d ms", w.intervalMs); };
    const auto latency = [](const std::vector<double>& v) {
        return fmt("%.1f / %.1f / %.1f ms", benchkit::percentile(v, 0.5), benchkit::percentile(v, 0.99), benchkit::percentile(v, 1.0));
    };
    std::printf("| client's publishing interval | path | weights/s | latency p50 / p99 / max (from the driver's read) |\n|---|---|---|---|\n");
    std::size_t bad = 0, uaWeights = 0;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const Window& w = windows[i];
        const Figures& f = figures[i];
        const std::string ms = label(w);
        std::printf("| %s | MQTT subscriber | %.0f | %s |\n", ms.c_str(), f.mqttWeights / w.wall, latency(f.mqttLatency).c_str());
        std::printf("| %s | OPC UA client (subscription, sampling 0) | %.0f | %s |\n", ms.c_str(), f.uaWeights / w.wall,
                    latency(f.uaLatency).c_str());
        std::printf("| %s | scaled-opcua's share (OPC UA minus MQTT arrival, %zu weights paired) | | %s |\n", ms.c_str(), f.added.size(),
                    latency(f.added).c_str());
        bad += f.bad;
        uaWeights += f.uaWeights;
    }
    // The SDK's cost follows the publish responses as much as the weights: it answers a publish
    // request at each publishing interval and again at once while changes keep coming.
    std::printf("\n| client's publishing interval | OPC UA publish responses carrying data changes | data changes each | scaled-opcua CPU per scale |\n|---|---|---|---|\n");
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const Window& w = windows[i];
        const Figures& f = figures[i];
        std::printf("| %s | %.0f /s | %.1f | %.3f%% of a core |\n", label(w).c_str(), f.publishCount / w.wall,
                    f.publishCount > 0 ? static_cast<double>(f.publishedChanges) / static_cast<double>(f.publishCount) : 0.0,
                    100 * w.cpu / w.wall / count);
    }
    if (bad > 0) std::printf("\n%zu data changes with a Bad status in the windows (there should be none)\n", bad);

    benchkit::Table goals("Goals");
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const Window& w = windows[i];
        const double p99 = benchkit::percentile(figures[i].uaLatency, 0.99);
        const double core = 100 * w.cpu / w.wall / count;
        const std::string load = w.steps ? "load steps (a new load on each scale every second)" : "every reading new";
        goals.row(fmt("OPC UA latency p99, driver's read -> subscription, %s, client at %d ms", load.c_str(), w.intervalMs), fmt("%.1f ms", p99), "50 ms",
                  fmt("%.0f%%", 100 * p99 / 50), p99 <= 50 ? "<= 50 ms met" : "<= 50 ms NOT MET");
        goals.row(fmt("scaled-opcua CPU per scale, %s, client at %d ms", load.c_str(), w.intervalMs), fmt("%.3f%% of a core", core),
                  "0.2%", fmt("%.0f%%", 100 * core / 0.2), core <= 0.2 ? "<= 0.2% met" : "<= 0.2% NOT MET");
    }
    if (restCpu >= 0) {
        const double restCore = 100 * restCpu / rest / count;
        goals.row(fmt("scaled-opcua CPU per scale, at rest (%.0f weights/s in all)", restWeights / rest),
                  fmt("%.3f%% of a core", restCore), "0.2%", fmt("%.0f%%", 100 * restCore / 0.2),
                  restCore <= 0.2 ? "<= 0.2% met" : "<= 0.2% NOT MET");
    }
    goals.row("scaled-opcua memory per scale (resident set / scales)", fmt("%.2f MiB", rss / count), "", "",
              fmt("%.0f MiB in all", rss));
    goals.print();
    return uaWeights > 0 ? 0 : 1;
}
