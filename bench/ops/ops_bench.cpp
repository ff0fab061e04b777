// The gateway in daily operation: what watching it costs, and how soon it says why a scale is
// not online.
//
//   bench_ops [--quick] [--seconds S] [--rounds R] [--scales N] [--faults F]
//
// N simulated scales (paced at 9600 8O1, stable load) on pseudo-terminals in this process, one
// scaled on them, a real mosquitto (set_tcp_nodelay, as docs/gateway.md advises), all on loopback.
//
// * CPU per scale: utime + stime of the scaled process (/proc/PID/stat, its driver threads
//   included) over a window of S seconds, divided by the window and the scales; once with nobody
//   reading /metrics and once with GET /metrics every second, as a Prometheus would scrape it.
//   The two windows alternate in R rounds, in a rotated order, so that a change of the machine's
//   load touches both alike; the figures are medians of the rounds, the ratio is taken within a
//   round.
// * A fault to its reason on MQTT, F times each: the simulated scale reports a fatal error, or its
//   line falls silent; the time from the fault (taken just before the simulator is told) to the
//   arrival of the retained SCALE/state with reason error-3 or no-answer at a subscriber (its
//   arrival time stamp). The scale is mended and online again before the next.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "benchkit.h"
#include "broker.h"
#include "gateway_support.h"
#include "mqtt_probe.h"
#include "test_platform.h"
#include "xbpisim.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchkit::fmt;
using Json = nlohmann::json;

// The gateway's patience with a silent line before it calls the scale no-weight
// (scale_runner.h), and what a fault may take on top: one round of the driver's poll.
constexpr double kPatienceMs = 1500;
constexpr double kPollRoundMs = 100;
constexpr double kCpuPerScaleCeiling = 1.0;  // % of a core, as docs/performance.md holds the gateway to

struct Gateway {
    std::vector<std::unique_ptr<xbpisim::Simulator>> scales;
    std::unique_ptr<gatewaytest::Broker> broker;
    std::unique_ptr<kxtest::Process> process;
    int httpPort = 0;
};

// The CPU of the process so far, in seconds.
double cpuSeconds(pid_t pid) {
    return benchkit::ticksToSeconds(benchkit::cpuTicks("/proc/" + std::to_string(pid) + "/stat"));
}

// The percentage of a core per scale that the gateway spent over `seconds`, with /metrics read
// every second or not.
double cpuWindow(Gateway& g, int scales, double seconds, bool scrape, int& scrapes) {
    std::atomic<bool> done{false};
    std::thread scraper;
    if (scrape) {
        scraper = std::thread([&] {
            httplib::Client client("127.0.0.1", g.httpPort);
            while (!done) {
                const auto next = Clock::now() + std::chrono::seconds(1);
                auto res = client.Get("/metrics");
                if (res && res->status == 200) ++scrapes;
                while (!done && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    const double c0 = cpuSeconds(g.process->pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double c1 = cpuSeconds(g.process->pid());
    const double wall = benchkit::msSince(t0) / 1000;
    done = true;
    if (scraper.joinable()) scraper.join();
    return 100 * (c1 - c0) / wall / scales;
}

bool stateIs(const gatewaytest::Message& m, const std::string& topic, const std::string& code) {
    if (m.topic != topic) return false;
    const Json j = Json::parse(m.payload, nullptr, false);
    return j.is_object() && j["reason"].is_object() && j["reason"].value("code", "") == code;
}

// Milliseconds from the fault to its reason at the subscriber; -1 when it did not come.
double faultToReason(gatewaytest::MqttProbe& probe, const std::string& topic, const std::string& code,
                     const std::function<void()>& fault, const std::function<void()>& mend) {
    const std::size_t mark = probe.count();
    const auto t0 = std::chrono::system_clock::now();
    fault();
    gatewaytest::Message m;
    const bool came = probe.waitFor([&](const gatewaytest::Message& x) { return stateIs(x, topic, code); }, m,
                                    std::chrono::seconds(30), mark);
    const std::size_t back = probe.count();
    mend();
    probe.waitFor([&](const gatewaytest::Message& x) { return stateIs(x, topic, "none"); }, m, std::chrono::seconds(30),
                  back);
    return came ? std::chrono::duration<double, std::milli>(m.received - t0).count() : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const benchkit::Args arguments(argc, argv);
    const bool quick = arguments.quick;
    const double seconds = arguments.number("--seconds", quick ? 2 : 20);
    const int rounds = static_cast<int>(arguments.number("--rounds", quick ? 1 : 3));
    const int scales = static_cast<int>(arguments.number("--scales", 8));
    const int faults = static_cast<int>(arguments.number("--faults", quick ? 2 : 5));
    if (scales < 1 || rounds < 1 || faults < 1 || seconds <= 0) {
        std::fprintf(stderr, "bench_ops: --scales, --rounds and --faults want numbers above 0, --seconds a time\n");
        return 2;
    }
    const gatewaytest::TempDir temp;
    Gateway g;
    for (int i = 0; i < scales; ++i) {
        xbpisim::SimOptions o;
        o.pace = true;
        o.linkPath = temp.file("scale" + std::to_string(i));
        o.seed = static_cast<uint32_t>(i + 1);
        g.scales.push_back(std::make_unique<xbpisim::Simulator>(o));
        g.scales.back()->start();
        g.scales.back()->setSettleTime(std::chrono::milliseconds(0));
        g.scales.back()->setLoad(1.25 * (i + 1));
    }
    try {
        g.broker = std::make_unique<gatewaytest::Broker>(temp);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_ops: the broker did not start: %s\n", e.what());
        return 1;
    }
    g.httpPort = kxtest::freeLoopbackPort();
    {
        std::ofstream f(temp.file("scaled.ini"));
        f << "[GATEWAY/MQTT]\nurl = mqtt://127.0.0.1:" << g.broker->port() << "\nid = ops\nprefix = scales\n"
          << "[GATEWAY/HTTP]\nlisten = 127.0.0.1:" << g.httpPort << "\n";
        for (int i = 0; i < scales; ++i) f << "[SCALE/s" << i << "]\ndevice = " << g.scales[i]->devicePath() << "\n";
    }
    gatewaytest::MqttProbe probe(g.broker->port());
    probe.subscribe("scales/ops/+/state");
    g.process = std::make_unique<kxtest::Process>(
        std::vector<std::string>{SCALED_PROGRAM, "--config", temp.file("scaled.ini"), "--module", XBPI_MODULE_PATH},
        temp.file("scaled.log"));
    const std::string state0 = "scales/ops/s0/state";
    for (int i = 0; i < scales; ++i) {
        gatewaytest::Message m;
        const std::string topic = "scales/ops/s" + std::to_string(i) + "/state";
        if (!probe.waitFor([&](const gatewaytest::Message& x) { return stateIs(x, topic, "none"); }, m,
                           std::chrono::seconds(60))) {
            std::fprintf(stderr, "bench_ops: scale s%d did not come online; the gateway said:\n%s\n", i,
                         g.process->output().c_str());
            return 1;
        }
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(quick ? 1.0 : 3.0));  // past the start

    std::vector<double> quiet, scraped, ratios, perRead;
    int scrapes = 0;
    for (int r = 0; r < rounds; ++r) {
        double q = 0, s = 0;
        const int readsBefore = scrapes;
        for (int k = 0; k < 2; ++k) {
            const bool scrape = (k + r) % 2 == 1;
            (scrape ? s : q) = cpuWindow(g, scales, seconds, scrape, scrapes);
        }
        quiet.push_back(q);
        scraped.push_back(s);
        if (q > 0) ratios.push_back(s / q);
        // What the reads added, in milliseconds of CPU per read.
        if (scrapes > readsBefore) perRead.push_back((s - q) / 100 * scales * seconds * 1000 / (scrapes - readsBefore));
    }

    xbpisim::ErrorFlags fatal;
    fatal.fatal = true;
    std::vector<double> errorMs, silenceMs;
    for (int i = 0; i < faults; ++i) {
        errorMs.push_back(faultToReason(probe, state0, "error-3", [&] { g.scales[0]->setErrors(fatal); },
                                        [&] { g.scales[0]->setErrors(xbpisim::ErrorFlags()); }));
        silenceMs.push_back(faultToReason(probe, state0, "no-answer",
                                          [&] { g.scales[0]->injectFault(xbpisim::Fault::NoReply, 1.0); },
                                          [&] { g.scales[0]->clearFaults(); }));
    }
    g.process->end();
    const bool allCame = std::count(errorMs.begin(), errorMs.end(), -1.0) + std::count(silenceMs.begin(), silenceMs.end(), -1.0) == 0;

    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) < 1) load[0] = -1;
    std::printf("\n### bench_ops: %d scales, %d round%s of %.1f s per window, %d faults of each kind, load average "
                "%.1f at the end (%u cores)\n",
                scales, rounds, rounds > 1 ? "s" : "", seconds, faults, load[0], std::thread::hardware_concurrency());
    benchkit::Table t("The gateway watched and faulted (median (smallest-largest))");
    const auto q = benchkit::spreadOf(quiet), s = benchkit::spreadOf(scraped), ratio = benchkit::spreadOf(ratios);
    t.row("scaled CPU per scale, /metrics not read", benchkit::showSpread(q, "%.2f%%"),
          fmt("%.1f%% of a core", kCpuPerScaleCeiling), fmt("%.0f%%", 100 * q.median / kCpuPerScaleCeiling),
          q.median <= kCpuPerScaleCeiling ? "met" : "NOT MET");
    t.row(fmt("scaled CPU per scale, /metrics read every second (%d reads)", scrapes), benchkit::showSpread(s, "%.2f%%"),
          fmt("%.1f%% of a core", kCpuPerScaleCeiling), fmt("%.0f%%", 100 * s.median / kCpuPerScaleCeiling),
          s.median <= kCpuPerScaleCeiling ? "met" : "NOT MET");
    t.row("CPU read every second against not read (within a round)", benchkit::showSpread(ratio, "%.3f"), "1.1",
          fmt("%.0f%%", 100 * ratio.median / 1.1), ratio.median <= 1.1 ? "met" : "NOT MET");
    const auto pr = benchkit::spreadOf(perRead);
    t.row("CPU a /metrics read adds (the difference of the windows)", benchkit::showSpread(pr, "%.1f") + " ms",
          "10 ms (1% of a core at a read a second)", fmt("%.0f%%", 100 * pr.median / 10), pr.median <= 10 ? "met" : "NOT MET");
    const auto e = benchkit::spreadOf(errorMs), n = benchkit::spreadOf(silenceMs);
    t.row("fatal error -> state error-3 at the subscriber", benchkit::showSpread(e, "%.0f") + " ms",
          fmt("%.0f ms (the silence patience)", kPatienceMs), fmt("%.0f%%", 100 * e.median / kPatienceMs),
          e.max <= kPatienceMs ? "met" : "NOT MET");
    t.row("silent line -> state no-answer at the subscriber", benchkit::showSpread(n, "%.0f") + " ms",
          fmt("%.0f ms (patience + a poll round)", kPatienceMs + kPollRoundMs),
          fmt("%.0f%%", 100 * n.median / (kPatienceMs + kPollRoundMs)), n.max <= kPatienceMs + kPollRoundMs ? "met" : "NOT MET");
    t.print();
    if (!allCame) std::fprintf(stderr, "bench_ops: a fault's reason never reached the subscriber\n");
    return allCame ? 0 : 1;
}
