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
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "scales_process.h"
#include "weight_json.h"
#include "xbpisim.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Args {
    bool quick = false;
    double seconds = 20;
    int scales = 64;
    Args(int argc, char** argv) {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--quick") quick = true;
        }
        if (quick) {
            seconds = 3;
            scales = 8;
        }
        for (int i = 1; i + 1 < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--seconds") seconds = std::atof(argv[i + 1]);
            if (a == "--scales") scales = std::atoi(argv[i + 1]);
        }
    }
};

double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
        if (i == 15) {
            stime = std::strtoull(f.c_str(), nullptr, 10);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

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

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = static_cast<std::size_t>(std::min<double>(v.size() - 1, std::floor(p * (v.size() - 1) + 0.5)));
    return v[i];
}

}  // namespace

int main(int argc, char** argv) {
    const Args args(argc, argv);
    const gatewaytest::TempDir temp;
    const std::string dir = temp.path();

    // The scales: ramps that never rest, so that each reading differs from the last.
    benchkit::ScalesProcess scales(
        args.scales, [&dir](int i) { return dir + "/scale" + std::to_string(i); },
        [](int i, xbpisim::Simulator& scale) {
            scale.rampTo(5000.0 + i, std::chrono::hours(1));  // about 1.4 g per ms: every reading new
        });
    if (!scales.started()) {
        std::fprintf(stderr, "bench_gateway: the simulated scales did not start\n");
        return 1;
    }

    const int port = gatewaytest::freePort();
    {
        std::ofstream conf(dir + "/mosquitto.conf");
        if (::geteuid() == 0) conf << "user root\n";
        conf << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    }
    auto broker = std::make_unique<gatewaytest::Process>(
        std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir + "/mosquitto.conf"}, dir + "/mosquitto.log");
    if (!gatewaytest::waitListening(port, std::chrono::seconds(10))) {
        std::fprintf(stderr, "bench_gateway: the broker did not start\n");
        return 1;
    }
    {
        std::ofstream ini(dir + "/scaled.ini");
        ini << "[GATEWAY/MQTT]\nurl = mqtt://127.0.0.1:" << port << "\nid = bench\nprefix = scales\n";
        for (int i = 0; i < args.scales; ++i) ini << "[SCALE/s" << i << "]\ndevice = " << dir << "/scale" << i << "\n";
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
    std::this_thread::sleep_for(std::chrono::seconds(args.quick ? 2 : 4));
    const double cpuBefore = cpuSeconds(gateway->pid());
    const Clock::time_point start = Clock::now();
    {
        std::lock_guard<std::mutex> lock(received.m);
        received.counting = true;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(args.seconds));
    {
        std::lock_guard<std::mutex> lock(received.m);
        received.counting = false;
    }
    const double window = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds(gateway->pid()) - cpuBefore;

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
    std::printf("\n### bench_gateway: %d simulated scales on one gateway, %.0f s window (%u cores)\n\n", args.scales,
                window, std::thread::hardware_concurrency());
    std::printf("| figure | measured | ceiling | ratio | goal |\n|---|---|---|---|---|\n");
    std::printf("| scales with weights at the subscriber | %zu of %d | %d | %.0f%% | all |\n", scalesSeen, args.scales,
                args.scales, 100.0 * scalesSeen / args.scales);
    std::printf("| fresh weights received | %zu (%.1f /s per scale) | | | |\n", weights,
                weights / window / std::max(1, args.scales));
    std::printf("| fresh weights lost (gaps in the sequence numbers) | %zu | 0 | | %s |\n", lost,
                lost == 0 ? "none lost met" : "NOT MET");
    std::printf("| latency driver time stamp -> subscriber, p50 | %.1f ms | 20 ms | %.0f%% | |\n",
                percentile(received.latencyMs, 0.5), 100 * percentile(received.latencyMs, 0.5) / 20);
    const double p99 = percentile(received.latencyMs, 0.99);
    std::printf("| latency driver time stamp -> subscriber, p99 | %.1f ms | 20 ms | %.0f%% | %s |\n", p99,
                100 * p99 / 20, p99 <= 20 ? "p99 <= 20 ms met" : "p99 <= 20 ms NOT MET");
    std::printf("| latency, max | %.1f ms | | | |\n", percentile(received.latencyMs, 1.0));
    std::printf("| gateway CPU (drivers included), all scales | %.2f%% of a core | | | |\n", cpuPercent);
    std::printf("| gateway CPU per scale | %.3f%% of a core | 1%% of a core | %.0f%% | |\n", cpuPercent / args.scales,
                100 * cpuPercent / args.scales / 1.0);
    return scalesSeen == static_cast<std::size_t>(args.scales) ? 0 : 1;
}
