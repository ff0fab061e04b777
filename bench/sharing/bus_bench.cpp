// Drivers for 1, 2, 4 and 8 scales on one RS485 line: the simulator's scales on one pseudo-terminal
// paced at 9600 8O1 in both directions (benchkit.h), every driver's port naming that device, the
// host's shared-line arbiter between them. Prints two tables:
//
//   1. weights per second of each scale with N scales on the line, against 1/N of the lone scale's
//      figure measured in the same run (goal: each at least 90% of its share);
//   2. the arbiter's own cost: its bookkeeping per exchange of a lone port (no line behind it), and
//      the time from one driver's release of the line to the next driver's request (thread
//      wake-up), against the exchange it precedes.
//
//   bench_bus [--quick] [--seconds S]
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <thread>

#include "benchkit.h"
#include "kxline.h"
#include "kxlog.h"
#include "kxserial.h"
#include "kxserialbackend.h"
#include "xbpisim.h"

using namespace benchkit;

namespace {

constexpr int kFirstPort = 1;
constexpr int kMaxScales = 8;

struct Run {
    std::vector<double> perSecond;  // by scale, address order
    KXSharedLine::Stats stats;
};

// N drivers for the addresses 1..N on `device`, weighing for `seconds` after all have a weight.
Run runLine(const Module& module, xbpisim::Simulator& sim, int scales, double seconds) {
    std::vector<std::unique_ptr<KXScaleDriver>> drivers;
    for (int a = 1; a <= scales; ++a) {
        kxSetSerialDevice(kFirstPort + a, sim.devicePath());
        std::unique_ptr<KXScaleDriver> d = startDriver(module, kFirstPort + a, std::to_string(a));
        if (!d) return Run{};
        drivers.push_back(std::move(d));
    }
    Run run;
    for (auto& d : drivers)
        if (!waitForWeight(*d, Ms(20000))) {
            std::fprintf(stderr, "bench_bus: a scale of %d gave no weight\n", scales);
            return run;
        }
    std::shared_ptr<KXSharedLine> line = kxFindSharedLine(kxLineName(sim.devicePath()));
    std::vector<unsigned long long> first;
    for (auto& d : drivers) first.push_back(weightSequence(*d));
    const KXSharedLine::Stats before = line ? line->stats() : KXSharedLine::Stats{};
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double elapsed = msSince(start) / 1000.0;
    for (std::size_t i = 0; i < drivers.size(); ++i)
        run.perSecond.push_back(static_cast<double>(weightSequence(*drivers[i]) - first[i]) / elapsed);
    if (line) {
        run.stats = line->stats();
        run.stats.handovers -= before.handovers;
        run.stats.handoverWait -= before.handoverWait;
        run.stats.exchanges -= before.exchanges;
    }
    drivers.clear();
    return run;
}

// A backend that answers nothing at once: what remains is the arbiter's own work.
// A line that answers every request at once with a few bytes and is silent otherwise: a healthy
// line without its time, so that every turn ends clean and no guard is waited for.
class NullLine : public KXSerialBackend {
public:
    std::size_t read(unsigned char* buffer, std::size_t max, int) override {
        if (!answer_ || max < sizeof kReply) return 0;
        answer_ = false;
        std::copy(std::begin(kReply), std::end(kReply), buffer);
        return sizeof kReply;
    }
    bool write(const unsigned char*, std::size_t, int) override {
        answer_ = true;
        return true;
    }
    void flushInput() override { answer_ = false; }

private:
    static constexpr unsigned char kReply[4] = {0x02, 0x41, 0x00, 0x43};
    bool answer_ = false;
};
constexpr unsigned char NullLine::kReply[4];

// Nanoseconds of one exchange (a write and the reads of the reply window) through a lone port of
// the arbiter, minus the same calls on the backend itself.
double bookkeepingNs(int exchanges) {
    const unsigned char request[7] = {0x06, 0xC1, 0x01, 0x09, 0x30, 0x09, 0x1E};
    unsigned char buffer[256];
    const auto time = [&](KXSerialBackend& port) {
        const auto start = Clock::now();
        for (int i = 0; i < exchanges; ++i) {
            port.write(request, sizeof request, 10);
            for (int r = 0; r < 3; ++r) port.read(buffer, sizeof buffer, 10);
        }
        return msSince(start) * 1e6 / exchanges;
    };
    NullLine direct;
    auto line = std::make_shared<KXSharedLine>("null", std::make_unique<NullLine>());
    std::unique_ptr<KXSerialBackend> port = line->attach(1);
    const double bare = time(direct);
    return time(*port) - bare;
}

}  // namespace

int main(int argc, char** argv) {
    Args args(argc, argv);
    const double seconds = args.number("--seconds", args.quick ? 1.5 : 20);
    kxHostLog = nullptr;

    xbpisim::SimOptions options;
    options.pace = true;
    for (int a = 1; a <= kMaxScales; ++a) options.addresses.push_back(static_cast<std::uint8_t>(a));
    xbpisim::Simulator sim(options);
    for (int a = 1; a <= kMaxScales; ++a) sim.scale(static_cast<std::uint8_t>(a)).setLoad(a + 0.25);
    sim.start();
    PacedLine paced;
    Module module;

    std::printf("9600 8O1: %.3f ms per byte; EReqAll exchange %.1f ms; read time-out %.0f ms; %.0f s per line\n",
                kByteMs, kAllExchangeMs, kReadTimeOutMs, seconds);
    const Run lone = runLine(module, sim, 1, seconds);
    if (lone.perSecond.empty()) return 1;
    const double w1 = lone.perSecond[0];

    Table share(fmt("Weights per second per scale, N scales on one line, against 1/N of the lone scale's %.2f /s",
                    w1));
    KXSharedLine::Stats handover;
    int status = 0;
    for (int n : {1, 2, 4, 8}) {
        const Run run = n == 1 ? lone : runLine(module, sim, n, seconds);
        if (run.perSecond.size() != static_cast<std::size_t>(n)) return 1;
        const double ceiling = w1 / n;
        const double lowest = *std::min_element(run.perSecond.begin(), run.perSecond.end());
        double sum = 0;
        for (double w : run.perSecond) sum += w;
        std::string each;
        for (double w : run.perSecond) each += fmt("%s%.2f", each.empty() ? "" : " ", w);
        share.row(fmt("%d scale%s: lowest of each (%s)", n, n > 1 ? "s" : "", each.c_str()), fmt("%.2f /s", lowest),
                  fmt("%.2f /s", ceiling), fmt("%.1f%%", 100 * lowest / ceiling), ">= 90%");
        share.row(fmt("%d scale%s: the line in all", n, n > 1 ? "s" : ""), fmt("%.2f /s", sum), fmt("%.2f /s", w1),
                  fmt("%.1f%%", 100 * sum / w1));
        if (!args.quick && lowest < 0.9 * ceiling) status = 1;
        if (n > 1) {
            handover.handovers += run.stats.handovers;
            handover.handoverWait += run.stats.handoverWait;
        }
    }
    share.print();

    Table cost("The arbiter's cost per exchange");
    const double ns = bookkeepingNs(args.quick ? 20000 : 200000);
    cost.row("bookkeeping of a lone port (write + 3 reads, no line)", fmt("%.0f ns", ns),
             fmt("%.1f ms (the exchange)", kAllExchangeMs), fmt("%.4f%%", 100 * ns / 1e6 / kAllExchangeMs));
    const double waitUs = handover.handovers
                              ? std::chrono::duration<double, std::micro>(handover.handoverWait).count() / handover.handovers
                              : 0;
    cost.row(fmt("release to the next driver's request (%llu handovers)",
                 static_cast<unsigned long long>(handover.handovers)),
             fmt("%.0f us", waitUs), fmt("%.1f ms (the exchange)", kAllExchangeMs),
             fmt("%.2f%%", 100 * waitUs / 1000 / kAllExchangeMs));
    cost.print();
    return status;
}
