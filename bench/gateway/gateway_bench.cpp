// One gateway, many scales, against what a plant engineer would write instead: does every fresh
// weight reach a subscriber, how many per second, how long from the weight's time stamp to the
// subscriber, and what each costs in CPU per weight; and how long the gateway takes to stop.
//
//   bench_gateway [--quick] [--seconds S] [--rounds R] [--scales N[,N...]] [--rows K[,K...]]
//
// --rows runs only the rows numbered (from 1, in the order below), for a short look while working.
//
// The simulated scales (paced at 9600 8O1 both ways: the scale hears a request complete only
// after its line time, as bench_scales does) run in a child process forked first, mosquitto (with
// set_tcp_nodelay, as docs/gateway.md advises) in a process of its own, the subscriber in this
// one. Every scale's load ramps without pause, so that every reading differs from the one before
// and every one must be published: the weights' sequence numbers then have no gap at the
// subscriber unless one was lost.
//
// The rows, each a process of its own on the same scales, publishing to the same broker:
//   * scaled with its defaults (fastMoving on), with idleReadMs 3, and with fastMoving off;
//   * the bare drivers: the same driver module with the gateway's driver settings, one driver per
//     scale in a process that does nothing else (this program again, --serve-drivers), counted by
//     their status's sequence numbers: the floor of the gateway's CPU;
//   * a C loop with libmosquitto (c_loop.c) and a Python bridge with pyserial and paho-mqtt
//     (python_bridge.py): a thread per scale, the same request, a check of the reply, a 10 ms
//     listen after it, as the driver does.
// All cells (row x number of scales) run in R rounds, each round in a rotated order, so that a
// change of the machine's load touches every row alike. Figures are medians of the rounds with the
// smallest and the largest in brackets; ratios are taken within a round, then their median.
//
// Latency: the subscriber's wall clock at arrival minus the weight's "time" (millisecond
// resolution, truncated: the figures carry up to 1 ms of that). CPU: the time on a processor of
// the row's process's threads over the window (/proc schedstat, to the nanosecond; the driver
// threads of the gateway and of the bare drivers included), divided by the weights that reached
// the subscriber (the bare drivers: that they read); wake-ups likewise, from the threads'
// voluntary context switches. Stop: from SIGTERM to the process's end, measured every millisecond.
#include <dirent.h>
#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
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
#include "kxconfig.h"
#include "kxlog.h"
#include "kxrsc.h"
#include "kxserial.h"
#include "kxserialbackend.h"
#include "scales_process.h"
#include "weight_json.h"
#include "xbpisim.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchkit::fmt;

constexpr const char* kPrefix = "scales/bench";
constexpr const char* kPython = "/usr/bin/python3";  // Debian's, with python3-serial and python3-paho-mqtt

// ---- the subscriber ---------------------------------------------------------------------------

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

// ---- the bare drivers, in a process of their own ---------------------------------------------

// --serve-drivers DIR N [KEY=VALUE...]: N drivers on DIR/scale0 ..., the KEY=VALUE settings in
// [DRIVERS/XBPI]. Each line on standard input is answered with the sum of the drivers' weight
// sequence numbers; the end of input deletes the drivers and ends the process.
int serveDrivers(const std::vector<std::string>& words) {
    if (words.size() < 3) return 2;
    const std::string dir = words[1];
    const int count = std::atoi(words[2].c_str());
    for (std::size_t i = 3; i < words.size(); ++i) {
        const auto eq = words[i].find('=');
        if (eq != std::string::npos) KXConfig::set("DRIVERS", "XBPI", words[i].substr(0, eq), words[i].substr(eq + 1));
    }
    kxHostLog = nullptr;
    for (int i = 0; i < count; ++i) kxSetSerialDevice(i + 1, dir + "/scale" + std::to_string(i));
    benchkit::Module module;
    std::vector<std::unique_ptr<KXScaleDriver>> drivers(static_cast<std::size_t>(count));
    {
        std::vector<std::thread> starters;
        for (int i = 0; i < count; ++i)
            starters.emplace_back([&, i] { drivers[i] = benchkit::startDriver(module, i + 1); });
        for (auto& t : starters) t.join();
    }
    for (std::string line; std::getline(std::cin, line);) {
        unsigned long long sum = 0;
        for (auto& d : drivers)
            if (d) sum += benchkit::weightSequence(*d);
        std::cout << sum << std::endl;
    }
    // Deleted side by side, as the gateway stops its runners.
    std::vector<std::thread> deleters;
    for (auto& d : drivers) deleters.emplace_back([&d] { d.reset(); });
    for (auto& t : deleters) t.join();
    return 0;
}

// The parent's side: the child with a pipe each way.
class DriversProcess {
public:
    DriversProcess(const std::string& dir, int count, const std::vector<std::string>& settings) {
        std::vector<std::string> argv{"/proc/self/exe", "--serve-drivers", dir, std::to_string(count)};
        argv.insert(argv.end(), settings.begin(), settings.end());
        child_ = std::make_unique<kxtest::Process>(argv);
    }
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    // The sum of the drivers' weight sequence numbers now; -1 when the child does not answer.
    double weights() {
        if (!child_) return -1;
        child_->writeInput("\n");
        const std::string sum = child_->nextLine(std::chrono::seconds(30));
        return sum.empty() ? -1 : std::stod(sum);
    }
    // Ends the child (the end of its input) and waits for it: the seconds that took.
    double stop() {
        const auto t0 = Clock::now();
        if (child_) {
            child_->closeInput();
            child_->finish(std::chrono::minutes(5));
        }
        return benchkit::msSince(t0) / 1000;
    }

private:
    std::unique_ptr<kxtest::Process> child_;
};

// ---- rows and cells ---------------------------------------------------------------------------

enum class Kind { Gateway, Drivers, CLoop, Python };

struct Row {
    Kind kind;
    std::string name;
    std::vector<std::string> driverSettings;  // KEY=VALUE of [DRIVERS/XBPI]
};

struct Cell {
    bool ran = false;
    int scalesSeen = 0;
    double weights = 0, lost = 0, cpuSeconds = 0, wallSeconds = 0, stopSeconds = -1, wakeups = 0;
    std::vector<double> latencyMs;
    double perScale(int scales) const { return weights / wallSeconds / scales; }
    double cpuPerWeight() const { return weights > 0 ? cpuSeconds / weights : 0; }
};

struct Setup {
    std::string dir;
    int brokerPort = 0;
    Received* received = nullptr;
    double settle = 3, seconds = 10;
};

// What the process's threads have done so far: their time on a processor (schedstat, to the
// nanosecond; the ticks of /proc/PID/stat count in 10 ms) and their voluntary context switches,
// their wake-ups. The window has the same threads at both ends.
struct ThreadSums {
    double cpuSeconds = 0, wakeups = 0;
};

ThreadSums threadSums(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    ThreadSums sums;
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return sums;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + e->d_name;
        sums.cpuSeconds += benchkit::schedCpuSeconds(task + "/schedstat");
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sums.wakeups += std::atof(line.c_str() + 24);
    }
    ::closedir(dir);
    return sums;
}

// SIGTERM, then the seconds until the process ended (checked every millisecond, 10 s at most).
double stopProcess(gatewaytest::Process& p) {
    const auto t0 = Clock::now();
    p.signal(SIGTERM);
    while (p.running() && benchkit::msSince(t0) < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double s = benchkit::msSince(t0) / 1000;
    p.end();
    return s;
}

std::vector<std::string> devices(const Setup& s, int scales) {
    std::vector<std::string> out;
    for (int i = 0; i < scales; ++i) out.push_back(s.dir + "/scale" + std::to_string(i));
    return out;
}

std::unique_ptr<gatewaytest::Process> startRow(const Setup& s, const Row& row, int scales, int cellNo) {
    const std::string log = s.dir + "/cell" + std::to_string(cellNo) + ".log";
    const std::string port = std::to_string(s.brokerPort);
    if (row.kind == Kind::Gateway) {
        const std::string ini = s.dir + "/scaled" + std::to_string(cellNo) + ".ini";
        std::ofstream f(ini);
        f << "[GATEWAY/MQTT]\nurl = mqtt://127.0.0.1:" << port << "\nid = bench\nprefix = scales\n";
        if (!row.driverSettings.empty()) {
            f << "[DRIVERS/XBPI]\n";
            for (const std::string& kv : row.driverSettings) {
                const auto eq = kv.find('=');
                f << kv.substr(0, eq) << " = " << kv.substr(eq + 1) << "\n";
            }
        }
        for (int i = 0; i < scales; ++i) f << "[SCALE/s" << i << "]\ndevice = " << s.dir << "/scale" << i << "\n";
        f.close();
        return std::make_unique<gatewaytest::Process>(
            std::vector<std::string>{SCALED_PROGRAM, "--config", ini, "--module", XBPI_MODULE_PATH}, log);
    }
    std::vector<std::string> argv;
    if (row.kind == Kind::CLoop) argv = {C_LOOP_PROGRAM, port, kPrefix};
    if (row.kind == Kind::Python) argv = {kPython, PYTHON_BRIDGE, port, kPrefix};
    for (const std::string& d : devices(s, scales)) argv.push_back(d);
    return std::make_unique<gatewaytest::Process>(argv, log);
}

Cell runCell(const Setup& s, const Row& row, int scales, int cellNo) {
    Cell c;
    {
        std::lock_guard<std::mutex> lock(s.received->m);
        s.received->seqs.clear();
        s.received->latencyMs.clear();
    }
    std::unique_ptr<gatewaytest::Process> process;
    std::unique_ptr<DriversProcess> drivers;
    pid_t pid = -1;
    if (row.kind == Kind::Drivers) {
        drivers = std::make_unique<DriversProcess>(s.dir, scales, row.driverSettings);
        pid = drivers->pid();
    } else {
        process = startRow(s, row, scales, cellNo);
        pid = process->pid();
    }
    if (pid <= 0) return c;
    std::this_thread::sleep_for(std::chrono::duration<double>(s.settle));
    const double w0 = drivers ? drivers->weights() : 0;
    const ThreadSums before = threadSums(pid);
    const auto t0 = Clock::now();
    {
        std::lock_guard<std::mutex> lock(s.received->m);
        s.received->counting = true;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(s.seconds));
    {
        std::lock_guard<std::mutex> lock(s.received->m);
        s.received->counting = false;
    }
    c.wallSeconds = benchkit::msSince(t0) / 1000;
    const ThreadSums after = threadSums(pid);
    c.cpuSeconds = after.cpuSeconds - before.cpuSeconds;
    c.wakeups = after.wakeups - before.wakeups;
    const double w1 = drivers ? drivers->weights() : 0;
    c.stopSeconds = drivers ? drivers->stop() : stopProcess(*process);
    c.ran = true;
    if (drivers) {
        c.weights = w1 >= w0 && w0 >= 0 ? w1 - w0 : 0;
        c.scalesSeen = c.weights > 0 ? scales : 0;
        return c;
    }
    std::lock_guard<std::mutex> lock(s.received->m);
    for (const auto& kv : s.received->seqs) {
        std::vector<std::uint64_t> q = kv.second;
        std::sort(q.begin(), q.end());
        q.erase(std::unique(q.begin(), q.end()), q.end());
        if (q.empty()) continue;
        ++c.scalesSeen;
        c.weights += static_cast<double>(q.size());
        c.lost += static_cast<double>(q.back() - q.front() + 1 - q.size());
    }
    c.latencyMs = s.received->latencyMs;
    if (c.scalesSeen < scales)
        std::fprintf(stderr, "bench_gateway: %s, %d scales: weights from %d scales only; its output:\n%s\n",
                     row.name.c_str(), scales, c.scalesSeen, process->output().c_str());
    return c;
}

benchkit::Spread spreadOver(const std::vector<Cell>& cells, double (*figure)(const Cell&, int), int scales) {
    std::vector<double> v;
    for (const Cell& c : cells)
        if (c.ran) v.push_back(figure(c, scales));
    return benchkit::spreadOf(v);
}

}  // namespace

int main(int argc, char** argv) {
    const benchkit::Args arguments(argc, argv);
    if (!arguments.words.empty() && arguments.words[0] == "--serve-drivers") return serveDrivers(arguments.words);

    Setup setup;
    setup.seconds = arguments.number("--seconds", arguments.quick ? 1.5 : 10);
    setup.settle = arguments.quick ? 1.5 : 3;
    const int rounds = static_cast<int>(arguments.number("--rounds", arguments.quick ? 1 : 3));
    const std::vector<int> counts = benchkit::parseList(arguments.word("--scales", arguments.quick ? "8" : "8,64"));
    const int maxScales = counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
    if (maxScales <= 0) {
        std::fprintf(stderr, "bench_gateway: --scales wants numbers above 0\n");
        return 2;
    }
    const gatewaytest::TempDir temp;
    setup.dir = temp.path();

    // The scales: ramps that never rest, so that each reading differs from the last.
    const std::string dir = setup.dir;
    benchkit::ScalesProcess scales(
        maxScales, [&dir](int i) { return dir + "/scale" + std::to_string(i); },
        [](int i, xbpisim::Simulator& scale) {
            scale.rampTo(5000.0 + i, std::chrono::hours(1));  // about 1.4 g per ms: every reading new
        },
        true);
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
    setup.brokerPort = broker->port();

    Received received;
    setup.received = &received;
    mosquitto_lib_init();
    mosquitto* sub = mosquitto_new("bench-subscriber", true, &received);
    mosquitto_int_option(sub, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_callback_set(sub, onMessage);
    int rc = MOSQ_ERR_UNKNOWN;
    for (int i = 0; i < 100 && rc != MOSQ_ERR_SUCCESS; ++i) {
        rc = mosquitto_connect(sub, "127.0.0.1", setup.brokerPort, 30);
        if (rc != MOSQ_ERR_SUCCESS) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "bench_gateway: the broker did not start\n");
        return 1;
    }
    mosquitto_subscribe(sub, nullptr, "scales/bench/+/weight", 0);
    mosquitto_loop_start(sub);

    const bool python = ::access(kPython, X_OK) == 0 &&
                        std::system((std::string(kPython) + " -c 'import serial, paho.mqtt.client' 2>/dev/null").c_str()) == 0;
    std::vector<Row> rows{
        {Kind::Gateway, "scaled (its default: fastMoving on)", {}},
        {Kind::Gateway, "scaled, idleReadMs 3", {"idleReadMs=3"}},
        {Kind::Gateway, "scaled, fastMoving off (the driver's own loop)", {"fastMoving=false"}},
        {Kind::Drivers, "bare drivers (the gateway's driver settings)", {"fastMoving=true"}},
        {Kind::CLoop, "C loop with libmosquitto", {}},
    };
    if (python) rows.push_back({Kind::Python, "Python bridge (pyserial, paho-mqtt)", {}});
    else std::printf("python3 with python3-serial and python3-paho-mqtt not found: no Python bridge row\n");
    const std::size_t kGateway = 0, kIdle3 = 1, kDrivers = 3, kCLoop = 4, kPythonRow = 5;
    const std::vector<int> only = benchkit::parseList(arguments.word("--rows", ""));
    auto wanted = [&only](std::size_t ri) {
        return only.empty() || std::find(only.begin(), only.end(), static_cast<int>(ri) + 1) != only.end();
    };

    // cells[count][row][round]
    std::vector<std::vector<std::vector<Cell>>> cells(
        counts.size(), std::vector<std::vector<Cell>>(rows.size(), std::vector<Cell>(static_cast<std::size_t>(rounds))));
    int cellNo = 0;
    const auto begun = std::chrono::system_clock::now();
    for (int r = 0; r < rounds; ++r) {
        const std::size_t n = counts.size() * rows.size();
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t j = (k + static_cast<std::size_t>(r)) % n;
            const std::size_t ci = j / rows.size(), ri = j % rows.size();
            if (!wanted(ri)) continue;
            cells[ci][ri][static_cast<std::size_t>(r)] = runCell(setup, rows[ri], counts[ci], cellNo++);
        }
    }

    mosquitto_disconnect(sub);
    mosquitto_loop_stop(sub, false);
    mosquitto_destroy(sub);
    mosquitto_lib_cleanup();
    broker.reset();
    scales.stop();

    const std::time_t t = std::chrono::system_clock::to_time_t(begun);
    char when[32];
    std::strftime(when, sizeof when, "%H:%M UTC", std::gmtime(&t));
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) < 1) load[0] = -1;
    std::printf("\n### bench_gateway: %d round%s of %.1f s per cell after %.1f s of settling, from %s, "
                "load average %.1f at the end (%u cores)\n",
                rounds, rounds > 1 ? "s" : "", setup.seconds, setup.settle, when, load[0],
                std::thread::hardware_concurrency());
    bool allSeen = true;
    for (std::size_t ci = 0; ci < counts.size(); ++ci) {
        const int n = counts[ci];
        std::printf("\n%d scales, every reading new; median (smallest-largest) of the rounds\n\n", n);
        std::printf("| row | weights/s per scale | CPU per weight | CPU per scale | wake-ups per weight | lost | latency p50 / p99 / max | stop |\n"
                    "|---|---|---|---|---|---|---|---|\n");
        for (std::size_t ri = 0; ri < rows.size(); ++ri) {
            if (!wanted(ri)) continue;
            const std::vector<Cell>& cs = cells[ci][ri];
            const auto rate = spreadOver(cs, [](const Cell& c, int s) { return c.perScale(s); }, n);
            const auto cpu = spreadOver(cs, [](const Cell& c, int) { return c.cpuPerWeight() * 1e6; }, n);
            const auto core = spreadOver(cs, [](const Cell& c, int s) { return 100 * c.cpuSeconds / c.wallSeconds / s; }, n);
            std::vector<double> lat;
            double lost = 0;
            for (const Cell& c : cs) {
                lat.insert(lat.end(), c.latencyMs.begin(), c.latencyMs.end());
                lost += c.lost;
                if (c.ran && c.scalesSeen < n) allSeen = false;
            }
            const std::string latency =
                rows[ri].kind == Kind::Drivers
                    ? ""
                    : fmt("%.1f / %.1f / %.1f ms", benchkit::percentile(lat, 0.5), benchkit::percentile(lat, 0.99),
                          benchkit::percentile(lat, 1.0));
            const auto stop = spreadOver(cs, [](const Cell& c, int) { return c.stopSeconds; }, n);
            const auto wake =
                spreadOver(cs, [](const Cell& c, int) { return c.weights > 0 ? c.wakeups / c.weights : 0; }, n);
            std::printf("| %s | %s | %s us | %s | %s | %s | %s | %s s |\n", rows[ri].name.c_str(),
                        benchkit::showSpread(rate, "%.2f").c_str(), benchkit::showSpread(cpu, "%.0f").c_str(),
                        benchkit::showSpread(core, "%.2f%%").c_str(), benchkit::showSpread(wake, "%.1f").c_str(),
                        rows[ri].kind == Kind::Drivers ? "" : fmt("%.0f", lost).c_str(), latency.c_str(),
                        benchkit::showSpread(stop, "%.3f").c_str());
        }
    }

    // The goals: ratios within each round, then their median.
    benchkit::Table goals("Goals (ratios within a round, median (smallest-largest) of the rounds)");
    auto ratio = [&](std::size_t ci, std::size_t a, std::size_t b, double (*figure)(const Cell&, int)) {
        std::vector<double> v;
        for (int r = 0; r < rounds; ++r) {
            const Cell& x = cells[ci][a][static_cast<std::size_t>(r)];
            const Cell& y = cells[ci][b][static_cast<std::size_t>(r)];
            if (x.ran && y.ran && figure(y, counts[ci]) > 0) v.push_back(figure(x, counts[ci]) / figure(y, counts[ci]));
        }
        return benchkit::spreadOf(v);
    };
    auto cpuOf = [](const Cell& c, int) { return c.cpuPerWeight(); };
    auto rateOf = [](const Cell& c, int s) { return c.perScale(s); };
    for (std::size_t ci = 0; ci < counts.size(); ++ci) {
        const int n = counts[ci];
        const auto g = spreadOver(cells[ci][kGateway], rateOf, n);
        goals.row(fmt("%d scales: scaled weights/s per scale (moving load)", n), fmt("%.2f", g.median), "23 /s",
                  fmt("%.1f%%", 100 * g.median / 23), g.median >= 23 ? ">= 23/s met" : ">= 23/s NOT MET");
        const auto g3 = spreadOver(cells[ci][kIdle3], rateOf, n);
        goals.row(fmt("%d scales: scaled, idleReadMs 3, weights/s per scale", n), fmt("%.2f", g3.median), "27 /s",
                  fmt("%.1f%%", 100 * g3.median / 27), g3.median >= 27 ? ">= 27/s met" : ">= 27/s NOT MET");
        const auto gc = ratio(ci, kGateway, kCLoop, rateOf);
        goals.row(fmt("%d scales: scaled weights/s against the C loop's", n), benchkit::showSpread(gc, "%.3f"), "1", "",
                  gc.median >= 0.98 ? ">= 0.98 met" : ">= 0.98 NOT MET");
        const auto gd = ratio(ci, kGateway, kDrivers, cpuOf);
        goals.row(fmt("%d scales: scaled CPU per weight against the bare drivers'", n), benchkit::showSpread(gd, "%.2f"),
                  "1", "", gd.median <= 1.2 ? "<= 1.2 met" : "<= 1.2 NOT MET");
        if (python) {
            const auto gp = ratio(ci, kGateway, kPythonRow, cpuOf);
            goals.row(fmt("%d scales: scaled CPU per weight against the Python bridge's", n),
                      benchkit::showSpread(gp, "%.2f"), "1", "", gp.median <= 0.45 ? "<= 0.45 met" : "<= 0.45 NOT MET");
        }
        std::vector<double> lat;
        for (const Cell& c : cells[ci][kGateway]) lat.insert(lat.end(), c.latencyMs.begin(), c.latencyMs.end());
        const double p99 = benchkit::percentile(lat, 0.99);
        goals.row(fmt("%d scales: scaled latency p99, weight -> subscriber", n), fmt("%.1f ms", p99), "10 ms",
                  fmt("%.0f%%", 100 * p99 / 10), n == 64 ? (p99 <= 10 ? "<= 10 ms met" : "<= 10 ms NOT MET") : "");
        const auto st = spreadOver(cells[ci][kGateway], [](const Cell& c, int) { return c.stopSeconds; }, n);
        goals.row(fmt("%d scales: scaled stop (SIGTERM to exit)", n), fmt("%.3f s", st.median), "0.3 s",
                  fmt("%.0f%%", 100 * st.median / 0.3), n == 64 ? (st.median <= 0.3 ? "<= 0.3 s met" : "<= 0.3 s NOT MET") : "");
    }
    goals.print();
    return allSeen ? 0 : 1;
}
