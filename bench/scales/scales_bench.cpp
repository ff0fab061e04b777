// Many drivers in one process, each polling its own simulated scale at line rate: the CPU time
// they cost per scale, and whether each still gets its weights as fast as a single one does.
//
//   bench_scales [--quick] [--seconds S] [--max N]
//
// The simulated scales run in a child process forked before anything else starts, so that the
// CPU time of this process (CLOCK_PROCESS_CPUTIME_ID) is the drivers' alone: their
// communication threads, the host's serial port and status, and this program's sleeping main
// thread. The line is paced at 9600 8O1 in both directions (benchkit.h).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "benchkit.h"
#include "kxlog.h"
#include "kxserial.h"
#include "xbpisim.h"

using namespace benchkit;

namespace {

std::string linkPath(pid_t parent, int i) {
    return "/tmp/xbpi-bench-scales-" + std::to_string(parent) + "-" + std::to_string(i);
}

// The child: `count` paced scales, then waits for the parent to close the control pipe.
[[noreturn]] void serveScales(int count, pid_t parent, int readyFd, int controlFd) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::vector<std::unique_ptr<xbpisim::Simulator>> sims;
    for (int i = 0; i < count; ++i) {
        xbpisim::SimOptions o;
        o.pace = true;
        o.linkPath = linkPath(parent, i);
        o.recordLimit = 16;
        o.seed = static_cast<uint32_t>(i + 1);
        sims.push_back(std::make_unique<xbpisim::Simulator>(o));
        sims.back()->start();
        sims.back()->setSettleTime(Ms(0));
        sims.back()->setLoad(1.0 + i);
    }
    const char ok = 1;
    if (::write(readyFd, &ok, 1) != 1) ::_exit(1);
    char c;
    while (::read(controlFd, &c, 1) > 0) {
    }
    for (auto& s : sims) s->stop();
    ::_exit(0);
}

double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// The floor under any driver on this machine: a thread that only polls and reads a
// pseudo-terminal on which the bytes of a polled scale arrive (a 21-byte reply per poll cycle,
// one byte every 1.146 ms), in % of a core. No driver can read those bytes for less.
double readerFloorPercent(double seconds) {
    // (sim/ has a pty.h of its own, so no openpty here.)
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 0;
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) return 0;
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    std::atomic<bool> stop{false};
    std::thread scale([&] {
        const auto byte = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(kByteMs));
        const auto cycle = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, std::milli>(kAllExchangeMs + kReadTimeOutMs));
        auto start = Clock::now();
        const unsigned char b = 0x55;
        while (!stop) {
            for (int i = 1; i <= kAllReplyBytes && !stop; ++i) {
                std::this_thread::sleep_until(start + byte * i);
                if (::write(master, &b, 1) != 1) break;
            }
            start += cycle;
            std::this_thread::sleep_until(start);
        }
    });
    timespec c0{}, c1{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    unsigned char buffer[256];
    while (Clock::now() < end) {
        pollfd p{slave, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kReadTimeOutMs)) > 0 && ::read(slave, buffer, sizeof buffer) < 0) break;
    }
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    const double wall = msSince(t0) / 1000.0;
    stop = true;
    scale.join();
    ::close(master);
    ::close(slave);
    return 100 * ((c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) / 1e9) / wall;
}

struct Row {
    int drivers = 0;
    int started = 0;
    double cpuPercentPerScale = 0;
    double userPercent = 0, systemPercent = 0;  // of one core, all drivers together
    double ratePerScaleMean = 0, ratePerScaleMin = 0;
};

Row measure(const Module& module, int drivers, double seconds) {
    Row row;
    row.drivers = drivers;
    std::vector<std::unique_ptr<KXScaleDriver>> d(static_cast<std::size_t>(drivers));
    {
        // initInstance waits for a first weight; started side by side.
        std::vector<std::thread> starters;
        for (int i = 0; i < drivers; ++i)
            starters.emplace_back([&, i] { d[i] = startDriver(module, i + 1); });
        for (auto& t : starters) t.join();
    }
    for (auto& x : d)
        if (x && waitForWeight(*x, Ms(10000))) ++row.started;
    std::this_thread::sleep_for(Ms(1000));

    std::vector<unsigned long long> s0(d.size());
    for (std::size_t i = 0; i < d.size(); ++i) s0[i] = d[i] ? weightSequence(*d[i]) : 0;
    rusage u0{}, u1{};
    ::getrusage(RUSAGE_SELF, &u0);
    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wallS = msSince(t0) / 1000.0;
    const double cpuS = processCpuSeconds() - cpu0;
    ::getrusage(RUSAGE_SELF, &u1);
    auto tv = [](const timeval& a, const timeval& b) { return (b.tv_sec - a.tv_sec) + (b.tv_usec - a.tv_usec) / 1e6; };
    row.userPercent = 100 * tv(u0.ru_utime, u1.ru_utime) / wallS;
    row.systemPercent = 100 * tv(u0.ru_stime, u1.ru_stime) / wallS;
    row.cpuPercentPerScale = 100 * cpuS / wallS / drivers;
    double sum = 0, min = 1e9;
    for (std::size_t i = 0; i < d.size(); ++i) {
        const double rate = d[i] ? (weightSequence(*d[i]) - s0[i]) / wallS : 0;
        sum += rate;
        min = std::min(min, rate);
    }
    row.ratePerScaleMean = sum / drivers;
    row.ratePerScaleMin = min;
    d.clear();
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    const Args args(argc, argv);
    const double seconds = args.number("--seconds", args.quick ? 1 : 20);
    const int maxDrivers = static_cast<int>(args.number("--max", args.quick ? 8 : 64));

    int ready[2], control[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0) return 1;
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::close(ready[0]);
        ::close(control[1]);
        serveScales(maxDrivers, parent, ready[1], control[0]);
    }
    ::close(ready[1]);
    ::close(control[0]);
    char ok = 0;
    if (::read(ready[0], &ok, 1) != 1) {
        std::fprintf(stderr, "bench_scales: the simulated scales did not start\n");
        return 1;
    }

    kxlog__log = nullptr;
    for (int i = 0; i < maxDrivers; ++i) kxSetSerialDevice(i + 1, linkPath(parent, i));
    int status = 0;
    Module module;
    struct Receiver {
        std::size_t trigger;
        const char* name;
    };
    for (const Receiver& rx : {Receiver{1, "each byte wakes the reader (UART without FIFO, as the pty delivers)"},
                               Receiver{8, "16550A receive FIFO modelled: trigger 8, 4-character time-out"}}) {
        PacedLine paced(rx.trigger);
        // A FIFO hands over the end of every reply four character times late.
        const double fifoDelayMs = rx.trigger > 1 ? 4 * kByteMs : 0;
        const double loopCeiling = 1000.0 / (kAllExchangeMs + fifoDelayMs + kReadTimeOutMs);
        std::vector<Row> rows;
        for (int n : {1, 8, 64})
            if (n <= maxDrivers) rows.push_back(measure(module, n, seconds));

        Table t(fmt("Many drivers in one process, stable load, %.0f s window; %s (simulators in a separate "
                    "process; %u cores)", seconds, rx.name, std::thread::hardware_concurrency()));
        const double single = rows.empty() ? 0 : rows.front().ratePerScaleMean;
        for (const Row& r : rows) {
            t.row(fmt("%d driver%s (%d started): CPU per scale", r.drivers, r.drivers > 1 ? "s" : "", r.started),
                  fmt("%.3f%% of a core (user %.2f%%, system %.2f%% for all)", r.cpuPercentPerScale, r.userPercent,
                      r.systemPercent),
                  "1% of a core", fmt("%.0f%%", 100 * r.cpuPercentPerScale / 1.0),
                  r.cpuPercentPerScale <= 1.0 ? "<= 1% met" : "<= 1% NOT MET");
            const bool within = single > 0 && r.ratePerScaleMin >= 0.95 * single;
            t.row(fmt("%d driver%s: weights/s per scale, mean / slowest", r.drivers, r.drivers > 1 ? "s" : ""),
                  fmt("%.2f / %.2f /s", r.ratePerScaleMean, r.ratePerScaleMin), fmt("%.2f /s (loop)", loopCeiling),
                  fmt("%.1f%% of single", single > 0 ? 100 * r.ratePerScaleMin / single : 0),
                  r.drivers == 1 ? "" : (within ? "within 5% met" : "within 5% NOT MET"));
        }
        if (rx.trigger == 1) {
            const double floor = readerFloorPercent(std::max(1.0, seconds / 2));
            t.row("floor: a bare poll-and-read loop on the same byte stream", fmt("%.3f%% of a core", floor),
                  "1% of a core", fmt("%.0f%%", 100 * floor / 1.0), "what no driver can go below");
        }
        t.print();
    }
    ::close(control[1]);
    ::waitpid(child, &status, 0);
    return 0;
}
