// One gateway, many scales: does every fresh weight reach a subscriber, how long does it take
// from the driver's time stamp to the subscriber, and what does the gateway cost per scale.
//
//   bench_gateway [--quick] [--seconds S] [--scales N]
//
// The simulated scales (paced at 9600 8O1) run in a child process forked first, mosquitto and
// scaled in processes of their own, the subscriber in this one. Every scale's load ramps without
// pause, so that every reading differs from the one before and the gateway must publish each:
// the weights' sequence numbers then have no gap at the subscriber unless one was lost.
//
// Latency: the subscriber's wall clock at arrival minus the weight's "time", which the gateway
// writes with millisecond resolution (truncated), so the figures carry up to 1 ms of that.
// CPU: user + system time of the scaled process over the window (its drivers' communication
// threads included), from /proc.
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "benchkit.h"
#include "broker.h"
#include "process.h"
#include "scales_process.h"
#include "weight_json.h"
#include "xbpisim.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Received {
    std::mutex m;
    bool counting = false;
    std::map<std::string, std::vector<std::uint64_t>> seqs;  // per weight topic
    std::vector<double> latencyMs;
};

void onMessage(mosquitto*, void* self, const mosquitto_message* msg) {
    const auto now = std::chrono::system_clock::now();
    auto* r = static_cast<Received*>(self);
    const std::string topic = msg->topic;
    if (topic.size() < 7 || topic.compare(topic.size() - 7, 7, "/weight") != 0) return;
    const nlohmann::json w = nlohmann::json::parse(
        std::string(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen)), nullptr, false);
    if (!w.is_object()) return;
    std::chrono::system_clock::time_point stamped{};
    if (!scaled::parseIsoTime(w.value("time", ""), stamped)) return;
    const double ms = std::chrono::duration<double, std::milli>(now - stamped).count();
    std::lock_guard<std::mutex> lock(r->m);
    if (!r->counting) return;
    r->seqs[topic].push_back(w.value("seq", std::uint64_t{0}));
    r->latencyMs.push_back(ms);
}

}  // namespace

int main(int argc, char** argv) {
    const benchkit::Args arguments(argc, argv);
    const double seconds = arguments.number("--seconds", arguments.quick ? 3 : 20);
    const int scaleCount = static_cast<int>(arguments.number("--scales", arguments.quick ? 8 : 64));
    const gatewaytest::TempDir temp;
    const std::string dir = temp.path();

    // The scales: ramps that never rest, so that each reading differs from the last.
    benchkit::ScalesProcess scales(
        scaleCount, [&dir](int i) { return dir + "/scale" + std::to_string(i); },
        [](int i, xbpisim::Simulator& scale) {
            scale.rampTo(5000.0 + i, std::chrono::hours(1));  // about 1.4 g per ms: every reading new
        });
    if (!scales.started()) {
        std::fprintf(stderr, "bench_gateway: the simulated scales did not start\n");
        return 1;
    }

    std::unique_ptr<gatewaytest::Broker> broker;
    try {
        broker = std::make_unique<gatewaytest::Broker>(temp);
    } catch (const std::exception&) {
        std::fprintf(stderr, "bench_gateway: the broker did not start\n");
        return 1;
    }
    const int port = broker->port();
    {
        std::ofstream ini(dir + "/scaled.ini");
        ini << "[GATEWAY/MQTT]\nurl = mqtt://127.0.0.1:" << port << "\nid = bench\nprefix = scales\n";
        for (int i = 0; i < scaleCount; ++i) ini << "[SCALE/s" << i << "]\ndevice = " << dir << "/scale" << i << "\n";
    }

    Received received;
    mosquitto_lib_init();
    mosquitto* sub = mosquitto_new("bench-subscriber", true, &received);
    mosquitto_message_callback_set(sub, onMessage);
    int rc = MOSQ_ERR_UNKNOWN;
    for (int i = 0; i < 100 && rc != MOSQ_ERR_SUCCESS; ++i) {
        rc = mosquitto_connect(sub, "127.0.0.1", port, 30);
        if (rc != MOSQ_ERR_SUCCESS) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "bench_gateway: the broker did not start\n");
        return 1;
    }
    mosquitto_subscribe(sub, nullptr, "scales/bench/+/weight", 0);
    mosquitto_loop_start(sub);

    auto gateway = std::make_unique<gatewaytest::Process>(
        std::vector<std::string>{SCALED_PROGRAM, "--config", dir + "/scaled.ini", "--module", XBPI_MODULE_PATH},
        dir + "/scaled.log");
    // Settle: every driver started and weighing, then measure a clean window.
    std::this_thread::sleep_for(std::chrono::seconds(arguments.quick ? 2 : 4));
    const std::string stat = "/proc/" + std::to_string(gateway->pid()) + "/stat";
    const double cpuBefore = benchkit::ticksToSeconds(benchkit::cpuTicks(stat));
    const Clock::time_point start = Clock::now();
    {
        std::lock_guard<std::mutex> lock(received.m);
        received.counting = true;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    {
        std::lock_guard<std::mutex> lock(received.m);
        received.counting = false;
    }
    const double window = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = benchkit::ticksToSeconds(benchkit::cpuTicks(stat)) - cpuBefore;

    gateway.reset();
    mosquitto_disconnect(sub);
    mosquitto_loop_stop(sub, false);
    mosquitto_destroy(sub);
    mosquitto_lib_cleanup();
    broker.reset();
    scales.stop();

    std::size_t weights = 0, lost = 0, scalesSeen = 0;
    for (const auto& kv : received.seqs) {
        std::vector<std::uint64_t> s = kv.second;
        std::sort(s.begin(), s.end());
        s.erase(std::unique(s.begin(), s.end()), s.end());
        if (s.empty()) continue;
        ++scalesSeen;
        weights += s.size();
        lost += static_cast<std::size_t>(s.back() - s.front() + 1) - s.size();
    }
    const double cpuPercent = 100.0 * cpu / window;
    std::printf("\n### bench_gateway: %d simulated scales on one gateway, %.0f s window (%u cores)\n\n", scaleCount,
                window, std::thread::hardware_concurrency());
    std::printf("| figure | measured | ceiling | ratio | goal |\n|---|---|---|---|---|\n");
    std::printf("| scales with weights at the subscriber | %zu of %d | %d | %.0f%% | all |\n", scalesSeen, scaleCount,
                scaleCount, 100.0 * scalesSeen / scaleCount);
    std::printf("| fresh weights received | %zu (%.1f /s per scale) | | | |\n", weights,
                weights / window / std::max(1, scaleCount));
    std::printf("| fresh weights lost (gaps in the sequence numbers) | %zu | 0 | | %s |\n", lost,
                lost == 0 ? "none lost met" : "NOT MET");
    std::printf("| latency driver time stamp -> subscriber, p50 | %.1f ms | 20 ms | %.0f%% | |\n",
                benchkit::percentile(received.latencyMs, 0.5), 100 * benchkit::percentile(received.latencyMs, 0.5) / 20);
    const double p99 = benchkit::percentile(received.latencyMs, 0.99);
    std::printf("| latency driver time stamp -> subscriber, p99 | %.1f ms | 20 ms | %.0f%% | %s |\n", p99,
                100 * p99 / 20, p99 <= 20 ? "p99 <= 20 ms met" : "p99 <= 20 ms NOT MET");
    std::printf("| latency, max | %.1f ms | | | |\n", benchkit::percentile(received.latencyMs, 1.0));
    std::printf("| gateway CPU (drivers included), all scales | %.2f%% of a core | | | |\n", cpuPercent);
    std::printf("| gateway CPU per scale | %.3f%% of a core | 1%% of a core | %.0f%% | |\n", cpuPercent / scaleCount,
                100 * cpuPercent / scaleCount / 1.0);
    return scalesSeen == static_cast<std::size_t>(scaleCount) ? 0 : 1;
}
