// One driver, loaded from the module as a host loads it, polling the simulated scale (paced at
// 9600 8O1 both ways, see benchkit.h: a write returns at once and the scale hears the request
// after its line time) on five lines in turn: the scale's pseudo-terminal, and the same pty
// behind a ser2net of the benchmark's own on loopback, raw (tcp://) and RFC 2217 (rfc2217://),
// raw once more with ser2net's default packing, and raw read per arrival (rxBatchChars 0, as
// network lines were read before they coalesced). Rounds rotate through the lines, so that the
// machine's load falls on all of them alike. Prints one table:
//
//   * weights per second on each line, the network lines against the pty's (goal >= 95%);
//   * errors: exchanges the driver logged as failed (bad check byte, no reply, ...) per exchange the
//     scale answered (goal: 0 over at least 1000 exchanges on each network line);
//   * CPU: the driver's communication thread's time on a processor (/proc schedstat, to the
//     nanosecond) per second of wall time and per weight, the network lines' per weight against
//     the pty's (goal for tcp:// <= 1.3x, at >= 99% of its weights per second); ser2net's CPU time
//     (/proc stat, in 10 ms ticks) per second.
//
// ser2net runs as docs/serial.md recommends for a polled scale (chardelay: false, see
// tests/support/ser2net.cpp); the last line shows what its default packing costs.
//
//   bench_net [--quick] [--seconds S] [--rounds N]
//
// For a closer look: BENCH_NET_TRACE=FILE writes the wire trace of every line there;
// BENCH_NET_DUMP=FILE writes the log with time stamps at the end, BENCH_NET_LEVELS its levels
// (default 0, e.g. 0,2230).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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
#include "ser2net.h"
#include "xbpisim.h"

using namespace benchkit;

namespace {

constexpr int kPort = 1;

// The driver's communication thread of this process: its /proc/self/task/TID directory.
std::string commThreadTask() {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return "";
    std::string found;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "XBPICommThread") found = base;
    }
    closedir(dir);
    return found;
}

// The driver's log, kept in memory: a failed exchange is a line "XBPICommand::execute() failed!"
// (bad check byte, no reply, ...) at level 0, a framing loss "XBPIComm::commThread(): EError".
class CountingLog {
public:
    CountingLog() {
        log_.toStream(text_);
        log_.collapseRepeats(false);
        log_.setLevels(std::getenv("BENCH_NET_LEVELS") ? std::getenv("BENCH_NET_LEVELS") : "0");
        log_.timeStamps(std::getenv("BENCH_NET_DUMP") != nullptr);
        kxHostLog = &log_;
    }
    ~CountingLog() {
        kxHostLog = nullptr;
        if (const char* dump = std::getenv("BENCH_NET_DUMP")) std::ofstream(dump) << text_.str();
    }
    // Failed exchanges so far, and the first failure after `from` of them.
    std::size_t failures(std::size_t from, std::string* first = nullptr) {
        IpcGuard guard(log_.mtxSem());
        std::istringstream is(text_.str());
        std::size_t n = 0;
        for (std::string l; std::getline(is, l);) {
            if (l.find("XBPICommand::execute() failed") == std::string::npos &&
                l.find("XBPIComm::commThread(): EError") == std::string::npos)
                continue;
            if (n++ == from && first) *first = l;
        }
        return n;
    }

private:
    std::ostringstream text_;
    KXLog log_;
};

struct Line {
    std::string name;
    std::string device;
    pid_t server = -1;  // ser2net's PID, for its CPU time
    std::vector<double> perSecond;
    std::vector<double> cpuPerWeight;  // seconds, one a round
    unsigned long long weights = 0, exchanges = 0, errors = 0;
    double wallSeconds = 0, threadCpuSeconds = 0, serverCpuSeconds = 0;
    bool failed = false;
    int rxBatchChars = kxhost::kRxBatchCharsDefault;
};

void measure(Line& line, const Module& module, xbpisim::Simulator& sim, CountingLog& log, double seconds) {
    kxSetSerialDevice(kPort, line.device);
    KXConfig::set("HOST", "SERIAL", "rxBatchChars", std::to_string(line.rxBatchChars));
    std::unique_ptr<KXScaleDriver> d = startDriver(module, kPort);
    if (!d || !waitForWeight(*d, Ms(20000))) {
        line.failed = true;
        return;
    }
    std::this_thread::sleep_for(Ms(300));  // past the start
    const std::string thread = commThreadTask() + "/schedstat";
    const std::string server = line.server > 0 ? "/proc/" + std::to_string(line.server) + "/stat" : "";
    const unsigned long long s0 = weightSequence(*d), x0 = sim.stats().exchanges;
    const std::size_t e0 = log.failures(0);
    const double t0 = schedCpuSeconds(thread);
    const unsigned long long v0 = server.empty() ? 0 : cpuTicks(server);
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = msSince(w0) / 1000.0;
    const unsigned long long s1 = weightSequence(*d);  // 0 when the driver holds no weight now
    const unsigned long long weights = s1 > s0 ? s1 - s0 : 0, exchanges = sim.stats().exchanges - x0;
    std::string first;
    const std::size_t errors = log.failures(e0, &first) - e0;
    const double threadCpu = schedCpuSeconds(thread) - t0;  // before the thread ends
    line.threadCpuSeconds += threadCpu;
    if (!server.empty()) line.serverCpuSeconds += ticksToSeconds(cpuTicks(server) - v0);
    if (errors > 0)
        std::fprintf(stderr, "bench_net: %s: %zu failed exchanges in a round, the first: %s\n", line.name.c_str(),
                     errors, first.c_str());
    d.reset();
    line.perSecond.push_back(weights / wall);
    line.cpuPerWeight.push_back(weights > 0 ? threadCpu / weights : 0);
    line.weights += weights;
    line.exchanges += exchanges;
    line.errors += errors;
    line.wallSeconds += wall;
}

}  // namespace

int main(int argc, char** argv) {
    const Args args(argc, argv);
    const double seconds = args.number("--seconds", args.quick ? 2 : 15);
    const int rounds = static_cast<int>(args.number("--rounds", args.quick ? 1 : 5));

    // Writes return at once, as on a real tty and to a real device server; the scale gives the
    // request its line time (a write paced in the host would start the network line's reply
    // window a request's line time late).
    PacedLine paced(1, WritePace::FarEnd);
    Module module;
    const std::unique_ptr<xbpisim::Simulator> scale = startPacedScale(WritePace::FarEnd);
    xbpisim::Simulator& sim = *scale;
    sim.setLoad(1.0);

    std::vector<Line> lines;
    lines.push_back(Line{"pty", sim.devicePath(), -1, {}, {}, 0, 0, 0, 0, 0, 0, false});
    std::vector<std::unique_ptr<kxtest::Ser2net>> servers;
    if (kxtest::Ser2net::program().empty()) {
        std::printf("ser2net is not installed (scripts/install-deps.sh installs it): pty only\n");
    } else {
        servers.push_back(
            std::make_unique<kxtest::Ser2net>(sim.devicePath(), kxtest::Ser2net::Mode::Raw, "9600o81"));
        servers.push_back(
            std::make_unique<kxtest::Ser2net>(sim.devicePath(), kxtest::Ser2net::Mode::Rfc2217, "19200n81"));
        servers.push_back(
            std::make_unique<kxtest::Ser2net>(sim.devicePath(), kxtest::Ser2net::Mode::Raw, "9600o81", true));
        const char* names[] = {"ser2net raw (tcp://)", "ser2net RFC 2217 (rfc2217://)",
                               "ser2net raw, its default packing (chardelay on)"};
        for (std::size_t i = 0; i < servers.size(); ++i)
            lines.push_back(Line{names[i], servers[i]->url(), servers[i]->pid(), {}, {}, 0, 0, 0, 0, 0, 0, false});
        // The raw line once more, read per arrival as network lines were before they coalesced.
        Line perArrival{"ser2net raw (tcp://), rxBatchChars 0", servers[0]->url(), servers[0]->pid(), {}, {}, 0, 0, 0,
                        0, 0, 0, false};
        perArrival.rxBatchChars = 0;
        lines.push_back(perArrival);
    }

    CountingLog log;
    if (const char* trace = std::getenv("BENCH_NET_TRACE")) kxSetSerialTrace(trace);
    for (int r = 0; r < rounds; ++r)
        for (std::size_t i = 0; i < lines.size(); ++i) measure(lines[(i + r) % lines.size()], module, sim, log, seconds);

    const double pty = spreadOf(lines[0].perSecond).median;
    const double ptyCpu = spreadOf(lines[0].cpuPerWeight).median;
    Table t(fmt("Weights per second on a network line against the pty, %d round%s of %.0f s per line", rounds,
                rounds > 1 ? "s" : "", seconds));
    for (const Line& l : lines) {
        if (l.failed) {
            t.row(l.name, "no weight", "", "", "NOT MET");
            continue;
        }
        const Spread s = spreadOf(l.perSecond);
        const bool network = &l != &lines[0];
        const bool judged = &l == &lines[1] || &l == &lines[2];  // the others are shown, not judged
        t.row(fmt("%s: weights/s, median (min-max) of rounds", l.name.c_str()), showSpread(s, "%.2f"),
              network ? fmt("%.2f (pty)", pty) : "", network ? fmt("%.1f%%", 100 * s.median / pty) : "",
              judged ? (s.median >= 0.95 * pty ? ">= 95% met" : ">= 95% NOT MET") : "");
        const bool enough = l.exchanges >= 1000;
        t.row(fmt("%s: errors / exchanges", l.name.c_str()), fmt("%llu / %llu", l.errors, l.exchanges), "0", "",
              judged ? (l.errors == 0 && enough ? "0 over >= 1000 met"
                                                : l.errors == 0 ? "0 (fewer than 1000 exchanges)" : "NOT MET")
                      : "");
        if (&l == &lines[1])
            t.row(fmt("%s: weights/s against the pty", l.name.c_str()), fmt("%.2f", s.median), fmt("%.2f (pty)", pty),
                  fmt("%.1f%%", 100 * s.median / pty), s.median >= 0.99 * pty ? ">= 99% met" : ">= 99% NOT MET");
        t.row(fmt("%s: CPU of the driver's thread", l.name.c_str()),
              fmt("%.2f%% of a core", 100 * l.threadCpuSeconds / l.wallSeconds), "", "");
        const Spread c = spreadOf(l.cpuPerWeight);
        const bool raw = &l == &lines[1];
        t.row(fmt("%s: CPU of the driver's thread per weight", l.name.c_str()),
              fmt("%s us", showSpread(Spread{c.median * 1e6, c.min * 1e6, c.max * 1e6}, "%.0f").c_str()),
              network ? fmt("%.0f us (pty)", ptyCpu * 1e6) : "",
              network && ptyCpu > 0 ? fmt("%.2fx", c.median / ptyCpu) : "",
              raw ? (c.median <= 1.3 * ptyCpu ? "<= 1.3x met" : "<= 1.3x NOT MET") : "");
        if (l.server > 0)
            t.row(fmt("%s: CPU of ser2net", l.name.c_str()),
                  fmt("%.2f%% of a core", 100 * l.serverCpuSeconds / l.wallSeconds), "", "");
    }
    t.print();
    kxSetSerialDevice(kPort, "");
    return 0;
}
