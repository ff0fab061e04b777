// Many drivers in one process, each polling its own simulated scale at line rate: the CPU time
// they cost per scale and per weight, and whether each still gets its weights as fast as a
// naive client that does the driver's loop by hand on the same lines.
//
//   bench_scales [--quick] [--seconds S] [--rounds R] [--max N] [--batches 0,2,4,8] [--host-paces-writes]
//
// Variants: the driver with receive coalescing at each rxBatchChars of --batches (0: a read per
// arrival), the driver behind a modelled receive FIFO (benchkit.h), and the naive client. Every
// variant runs at 1, 8 and 64 scales (up to --max); the cells run in R rounds, each round in a
// rotated order, so that a machine whose load changes over the run affects every cell alike.
// Figures are the median of the rounds with the smallest and the largest in brackets.
//
// The simulated scales run in a child process forked before anything else starts, so that the
// CPU time of this process (CLOCK_PROCESS_CPUTIME_ID) is the drivers' (or the naive clients')
// alone: their threads, the host's serial port and status, and this program's sleeping main
// thread. Not counted: the simulators and the kernel's pseudo-terminal work done outside this
// process. The line is paced at 9600 8O1 in both directions (benchkit.h). A request is written
// at once, as to a real tty, and the simulated scale hears it one byte time per byte later
// (SimOptions::paceReceived); --host-paces-writes instead sleeps in every write until the line
// would have sent it, as the other line benchmarks do, which costs a wake-up per request.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchkit.h"
#include "kxconfig.h"
#include "kxlog.h"
#include "kxrsc.h"
#include "kxserial.h"
#include "kxserialbackend.h"
#include "rx_coalesce.h"
#include "scales_process.h"
#include "xbpisim.h"

using namespace benchkit;

namespace {

std::string linkPath(pid_t parent, int i) {
    return "/tmp/xbpi-bench-scales-" + std::to_string(parent) + "-" + std::to_string(i);
}

double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

long voluntarySwitches() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw;
}

enum class Kind { Naive, Driver, Fifo };

struct Variant {
    Kind kind;
    int batch;  // rxBatchChars of the drivers
    std::string name;
};

// One cell of one round.
struct Sample {
    int started = 0;
    double cpuSeconds = 0, wallSeconds = 0;
    double weights = 0;      // all scales together
    double slowestRate = 0;  // weights/s of the slowest scale
    double wakeups = 0;      // voluntary context switches of the process
};

// What every cell measures once its scales are running: CPU, weights and wake-ups in the window.
template <class Weights>
Sample window(int scales, double seconds, Weights weightsOf) {
    Sample s;
    std::vector<double> w0(static_cast<std::size_t>(scales));
    for (int i = 0; i < scales; ++i) w0[i] = weightsOf(i);
    const long sw0 = voluntarySwitches();
    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    s.wallSeconds = msSince(t0) / 1000.0;
    s.cpuSeconds = processCpuSeconds() - cpu0;
    s.wakeups = static_cast<double>(voluntarySwitches() - sw0);
    s.slowestRate = 1e9;
    for (int i = 0; i < scales; ++i) {
        const double w = weightsOf(i) - w0[i];
        s.weights += w;
        s.slowestRate = std::min(s.slowestRate, w / s.wallSeconds);
    }
    return s;
}

Sample measureDrivers(const Module& module, const Variant& v, int drivers, double seconds, double settle,
                      WritePace writes) {
    KXConfig::set("HOST", "SERIAL", "rxBatchChars", std::to_string(v.batch));
    PacedLine paced(v.kind == Kind::Fifo ? 8 : 1, writes);
    std::vector<std::unique_ptr<KXScaleDriver>> d(static_cast<std::size_t>(drivers));
    {
        // initInstance waits for a first weight; started side by side.
        std::vector<std::thread> starters;
        for (int i = 0; i < drivers; ++i)
            starters.emplace_back([&, i] { d[i] = startDriver(module, i + 1); });
        for (auto& t : starters) t.join();
    }
    int started = 0;
    for (auto& x : d)
        if (x && waitForWeight(*x, Ms(10000))) ++started;
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    // A driver that has just dropped its weight after failed exchanges holds none (sequence 0)
    // until the next one comes: wait for it briefly rather than count the scale as going back.
    auto sequenceOf = [&](int i) {
        if (!d[i]) return 0.0;
        const auto giveUp = Clock::now() + Ms(300);
        unsigned long long q = weightSequence(*d[i]);
        while (q == 0 && Clock::now() < giveUp) {
            std::this_thread::sleep_for(Ms(1));
            q = weightSequence(*d[i]);
        }
        return static_cast<double>(q);
    };
    Sample s = window(drivers, seconds, sequenceOf);
    s.started = started;
    d.clear();
    return s;
}

// The driver's loop done by hand, as plainly as it can be written: write the weighing request
// (paced as the drivers' writes are, when the host paces them), read the 21-byte reply with one
// poll and one read per byte, then one 10 ms read for a telegram nobody asked for. It checks no
// frame, so a reply it starts reading too early would count as a weight made of two halves: the
// wait for the first byte covers the request's own line time.
class NaiveClients {
public:
    NaiveClients(pid_t parent, int count, WritePace writes)
        : weights_(static_cast<std::size_t>(count)), writes_(writes) {
        for (int i = 0; i < count; ++i) threads_.emplace_back([this, parent, i] { run(linkPath(parent, i), i); });
    }
    ~NaiveClients() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    double weights(int i) const { return static_cast<double>(weights_[i].load()); }
    int started() const { return opened_; }

private:
    void run(const std::string& path, int i) {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        termios t{};
        ::tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
        ::tcflush(fd, TCIFLUSH);
        ++opened_;
        static const unsigned char request[kAllRequestBytes] = {0x06, 0x01, 0x09, 0x30, 0x09, 0x1E, 0x67};
        const auto byte = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(kByteMs));
        const int timeoutMs = static_cast<int>(kReadTimeOutMs);
        const int requestLineMs = static_cast<int>(std::ceil(kByteMs * kAllRequestBytes));
        Clock::time_point lineFree{};
        unsigned char b[256];
        while (!stop_) {
            if (writes_ == WritePace::Host) {
                lineFree = std::max(Clock::now(), lineFree) + byte * kAllRequestBytes;
                std::this_thread::sleep_until(lineFree);
            }
            if (::write(fd, request, sizeof request) != static_cast<ssize_t>(sizeof request)) break;
            int got = 0;
            while (got < kAllReplyBytes) {
                pollfd p{fd, POLLIN, 0};
                // Written at once, the request is still on the line: the first byte may take
                // the request's line time longer.
                const int waitMs = got == 0 && writes_ == WritePace::FarEnd ? timeoutMs + requestLineMs : timeoutMs;
                if (::poll(&p, 1, waitMs) <= 0) break;
                if (::read(fd, b, 1) == 1) ++got;
            }
            if (got == kAllReplyBytes) ++weights_[i];
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) > 0) (void)::read(fd, b, sizeof b);
        }
        ::close(fd);
    }

    std::vector<std::atomic<unsigned long long>> weights_;
    WritePace writes_;
    std::atomic<bool> stop_{false};
    std::atomic<int> opened_{0};
    std::vector<std::thread> threads_;
};

Sample measureNaive(pid_t parent, int clients, double seconds, double settle, WritePace writes) {
    NaiveClients naive(parent, clients, writes);
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    Sample s = window(clients, seconds, [&](int i) { return naive.weights(i); });
    s.started = naive.started();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const Args args(argc, argv);
    const double seconds = args.number("--seconds", args.quick ? 0.5 : 10);
    const double settle = args.quick ? 0.3 : 1.0;
    const int rounds = static_cast<int>(args.number("--rounds", args.quick ? 2 : 3));
    const int maxScales = static_cast<int>(args.number("--max", args.quick ? 8 : 64));
    const int defaultBatch = kxhost::kRxBatchCharsDefault;
    const std::vector<int> batches =
        parseList(args.word("--batches", args.quick ? "0," + std::to_string(defaultBatch) : "0,2,4,8"));

    const WritePace writes = args.has("--host-paces-writes") ? WritePace::Host : WritePace::FarEnd;

    const pid_t parent = ::getpid();
    ScalesProcess scales(maxScales, [parent](int i) { return linkPath(parent, i); }, {},
                         writes == WritePace::FarEnd);
    if (!scales.started()) {
        std::fprintf(stderr, "bench_scales: the simulated scales did not start\n");
        return 1;
    }

    kxHostLog = nullptr;
    for (int i = 0; i < maxScales; ++i) kxSetSerialDevice(i + 1, linkPath(parent, i));
    Module module;

    std::vector<Variant> variants;
    variants.push_back({Kind::Naive, 0, "naive client: poll + read per byte"});
    for (int b : batches)
        variants.push_back({Kind::Driver, b, b == 0 ? std::string("driver, rxBatchChars 0 (a read per arrival)")
                                                    : fmt("driver, rxBatchChars %d", b)});
    variants.push_back({Kind::Fifo, 0, "driver, rxBatchChars 0, behind a 16550A FIFO model"});
    std::vector<int> counts;
    for (int n : {1, 8, 64})
        if (n <= maxScales) counts.push_back(n);

    struct CellId {
        std::size_t variant;
        int scales;
    };
    std::vector<CellId> cells;
    for (std::size_t v = 0; v < variants.size(); ++v)
        for (int n : counts) cells.push_back({v, n});
    std::map<std::pair<std::size_t, int>, std::vector<Sample>> samples;
    const auto runStart = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        std::vector<CellId> order = cells;
        std::rotate(order.begin(), order.begin() + static_cast<long>((r * order.size()) / rounds), order.end());
        for (const CellId& c : order) {
            const Variant& v = variants[c.variant];
            Sample s = v.kind == Kind::Naive ? measureNaive(parent, c.scales, seconds, settle, writes)
                                             : measureDrivers(module, v, c.scales, seconds, settle, writes);
            samples[{c.variant, c.scales}].push_back(s);
        }
        std::fprintf(stderr, "bench_scales: round %d of %d done after %.0f s\n", r + 1, rounds, msSince(runStart) / 1000);
    }

    auto figure = [&](std::size_t v, int n, auto f) {
        std::vector<double> values;
        for (const Sample& s : samples[{v, n}]) values.push_back(f(s));
        return spreadOf(values);
    };
    auto cpuPercent = [](int n) { return [n](const Sample& s) { return 100 * s.cpuSeconds / s.wallSeconds / n; }; };
    auto usPerWeight = [](const Sample& s) { return s.weights > 0 ? 1e6 * s.cpuSeconds / s.weights : 0; };
    auto rate = [](int n) { return [n](const Sample& s) { return s.weights / s.wallSeconds / n; }; };
    auto slowest = [](const Sample& s) { return s.slowestRate; };
    auto wakeups = [](const Sample& s) { return s.weights > 0 ? s.wakeups / s.weights : 0; };

    std::printf("\nMany scales in one process, stable load, %.1f s window, %d rounds in rotated order, "
                "simulators in a separate process, %u cores. Median of the rounds (smallest-largest).\n",
                seconds, rounds, std::thread::hardware_concurrency());
    for (int n : counts) {
        std::printf("\n%d scale%s:\n\n| variant | started | CPU per scale | CPU per weight | weights/s per scale | "
                    "slowest scale | wake-ups per weight |\n|---|---|---|---|---|---|---|\n",
                    n, n > 1 ? "s" : "");
        for (std::size_t v = 0; v < variants.size(); ++v) {
            const std::vector<Sample>& ss = samples[{v, n}];
            int started = n;
            for (const Sample& s : ss) started = std::min(started, s.started);
            std::printf("| %s | %d | %s | %s | %s | %s | %s |\n", variants[v].name.c_str(), started,
                        showSpread(figure(v, n, cpuPercent(n)), "%.2f%%").c_str(),
                        showSpread(figure(v, n, usPerWeight), "%.0f µs").c_str(),
                        showSpread(figure(v, n, rate(n)), "%.2f").c_str(),
                        showSpread(figure(v, n, slowest), "%.2f").c_str(),
                        showSpread(figure(v, n, wakeups), "%.1f").c_str());
        }
    }

    // Against the naive client, round by round (each ratio from cells of the same round).
    auto ratio = [&](std::size_t v, int n, auto f) {
        std::vector<double> values;
        const auto& a = samples[{v, n}];
        const auto& b = samples[{0, n}];
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
            if (f(b[i]) > 0) values.push_back(f(a[i]) / f(b[i]));
        return spreadOf(values);
    };
    Table goals("Goals (per-byte delivery; ratios to the naive client from the same round, median (smallest-largest))");
    std::size_t defaultVariant = 0;
    for (std::size_t v = 0; v < variants.size(); ++v)
        if (variants[v].kind == Kind::Driver && variants[v].batch == defaultBatch) defaultVariant = v;
    for (std::size_t v = 1; v < variants.size(); ++v) {
        if (variants[v].kind != Kind::Driver) continue;
        const bool isDefault = v == defaultVariant;
        const int n = std::find(counts.begin(), counts.end(), 8) != counts.end() ? 8 : counts.back();
        const Spread cpu = ratio(v, n, usPerWeight);
        const Spread wps = ratio(v, n, rate(n));
        goals.row(fmt("%s, %d scales: CPU per weight / naive client's", variants[v].name.c_str(), n),
                  showSpread(cpu, "%.2f"), "0.70", "", isDefault ? (cpu.median <= 0.70 ? "<= 0.70 met" : "<= 0.70 NOT MET") : "");
        goals.row(fmt("%s, %d scales: weights/s / naive client's", variants[v].name.c_str(), n),
                  showSpread(wps, "%.3f"), "0.96", "", isDefault ? (wps.median >= 0.96 ? ">= 0.96 met" : ">= 0.96 NOT MET") : "");
        if (std::find(counts.begin(), counts.end(), 64) != counts.end()) {
            const Spread cpu64 = figure(v, 64, cpuPercent(64));
            goals.row(fmt("%s, 64 scales: CPU per scale", variants[v].name.c_str()), showSpread(cpu64, "%.2f%%"),
                      "0.5% of a core", fmt("%.0f%%", 100 * cpu64.median / 0.5),
                      isDefault ? (cpu64.median <= 0.5 ? "<= 0.5% met" : "<= 0.5% NOT MET") : "");
        }
    }
    // The FIFO hands over the end of every reply four character times after its last byte.
    const double fifoCeiling = 1000.0 / (kAllExchangeMs + 4 * kByteMs + kReadTimeOutMs);
    const double loopCeiling = 1000.0 / (kAllExchangeMs + kReadTimeOutMs);
    for (std::size_t v = 0; v < variants.size(); ++v) {
        const bool fifo = variants[v].kind == Kind::Fifo;
        if (!fifo && v != 0) continue;
        const double ceiling = fifo ? fifoCeiling : loopCeiling;
        const Spread wps = figure(v, counts.back(), rate(counts.back()));
        goals.row(fmt("%s, %d scales: weights/s per scale vs its ceiling", variants[v].name.c_str(), counts.back()),
                  showSpread(wps, "%.2f"),
                  fifo ? fmt("%.2f /s (exchange + FIFO time-out 4.6 ms + read time-out)", ceiling)
                       : fmt("%.2f /s (exchange + read time-out)", ceiling),
                  fmt("%.1f%%", 100 * wps.median / ceiling));
    }
    goals.print();
    std::printf("\nNot counted: the simulators (another process) and the kernel's pseudo-terminal work outside this "
                "process. %s\n",
                writes == WritePace::Host
                    ? "The host's writes were paced with a sleep per request, which a real tty does not cost."
                    : "The host's writes returned at once, as on a real tty; the simulated scales gave them their line time.");
    std::fflush(stdout);
    scales.stop();
    return 0;
}
