// How soon a host learns that the scale failed: one driver, loaded from the module as a host
// loads it, against the simulated scale on a pseudo-terminal paced at 9600 8O1 (both directions,
// see benchkit.h). For each fault, repeated at random phases of the polling: the time from the
// fault's start to the first weigh() that fails (polled every 0.2 ms), and from its end to the
// first weigh() that gives a weight again.
//
//   bench_faults [--quick] [--samples N]
//
// The ceiling: a fault that begins just after the scale has built a reply is seen by the reply
// after it. That is the exchange on the line, one read time-out of the idle pass, and the next
// exchange: 2 x EReqAll exchange + 1 read time-out. A silent scale is a different case: the
// weighing must first use up its three attempts of a request and three empty reads each.
#include <cstdio>
#include <functional>
#include <random>
#include <thread>

#include "benchkit.h"
#include "kxlog.h"
#include "kxserial.h"
#include "kxserialbackend.h"
#include "xbpisim.h"

using namespace benchkit;

namespace {

constexpr int kPort = 1;

struct Fault {
    const char* name;
    std::function<void(xbpisim::Simulator&)> begin;
    double ceilingMs;
};

bool hasWeight(KXScaleDriver& d) {
    VTValueAndUnit w;
    return d.weigh(w, false);
}

// Polls every 0.2 ms until weigh() gives `wanted`; milliseconds from `from`, or -1 after `limit`.
double until(KXScaleDriver& d, bool wanted, Clock::time_point from, Ms limit) {
    while (hasWeight(d) != wanted) {
        if (Clock::now() - from > limit) return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return msSince(from);
}

void endFault(xbpisim::Simulator& sim) {
    sim.execute("error none");
    sim.execute("fault off");
    sim.setReading(xbpisim::Reading::Normal);
    sim.setStatusLength(8);
}

}  // namespace

int main(int argc, char** argv) {
    const Args args(argc, argv);
    const int samples = static_cast<int>(args.number("--samples", args.quick ? 3 : 40));
    kxHostLog = nullptr;

    PacedLine paced;
    Module module;
    xbpisim::SimOptions options;
    options.pace = true;
    xbpisim::Simulator sim(options);
    sim.start();
    kxSetSerialDevice(kPort, sim.devicePath());
    sim.setLoad(1.0);

    const double seen = 2 * kAllExchangeMs + kReadTimeOutMs;
    // Behind the exchange in flight and the idle pass's read: three attempts, each a request and
    // three empty reads of one time-out.
    const double silence = kAllExchangeMs + kReadTimeOutMs + 3 * (kAllRequestBytes * kByteMs + 3 * kReadTimeOutMs);
    const Fault faults[] = {
        {"fatal error", [](xbpisim::Simulator& s) { s.execute("error fatal"); }, seen},
        {"temporary error that stays", [](xbpisim::Simulator& s) { s.execute("error temp-stays"); }, seen},
        {"not-a-number marker", [](xbpisim::Simulator& s) { s.setReading(xbpisim::Reading::NotANumberMarker); }, seen},
        {"NaN readings", [](xbpisim::Simulator& s) { s.setReading(xbpisim::Reading::NaN); }, seen},
        {"infinite readings", [](xbpisim::Simulator& s) { s.setReading(xbpisim::Reading::Infinity); }, seen},
        {"status block of 7 bytes", [](xbpisim::Simulator& s) { s.setStatusLength(7); }, seen},
        {"scale silent", [](xbpisim::Simulator& s) { s.injectFault(xbpisim::Fault::NoReply, 1.0); }, silence},
    };

    std::printf("9600 8O1: %.3f ms per byte; EReqAll exchange %.1f ms; read time-out %.0f ms; %d samples per fault\n",
                kByteMs, kAllExchangeMs, kReadTimeOutMs, samples);
    std::unique_ptr<KXScaleDriver> d = startDriver(module, kPort);
    if (!d || !waitForWeight(*d, Ms(20000))) {
        std::fprintf(stderr, "bench_faults: no weight from the simulated scale\n");
        return 1;
    }

    Table table("Time from a fault of the scale to the first failing weigh(), and back");
    std::mt19937 random(7);
    std::uniform_int_distribution<int> phaseUs(0, 40000);
    for (const Fault& f : faults) {
        std::vector<double> toFail, toWeight;
        int missed = 0;
        for (int i = 0; i < samples; ++i) {
            if (until(*d, true, Clock::now(), Ms(10000)) < 0) {
                ++missed;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(phaseUs(random)));
            const auto begin = Clock::now();
            f.begin(sim);
            const double failed = until(*d, false, begin, Ms(10000));
            const auto end = Clock::now();
            endFault(sim);
            if (failed < 0) {
                ++missed;
                continue;
            }
            toFail.push_back(failed);
            const double back = until(*d, true, end, Ms(10000));
            if (back >= 0) toWeight.push_back(back);
        }
        const Spread failSpread = spreadOf(toFail);
        table.row(std::string(f.name) + ": to the first failing weigh()",
                  showSpread(failSpread, "%.0f ms") + (missed ? fmt(", %d missed", missed) : std::string()),
                  fmt("%.0f ms", f.ceilingMs), failSpread.max > 0 ? fmt("%.0f %%", 100.0 * f.ceilingMs / failSpread.max) : "-",
                  "within 1 s");
        const Spread backSpread = spreadOf(toWeight);
        table.row(std::string(f.name) + ": from its end to a weight", showSpread(backSpread, "%.0f ms"),
                  fmt("%.0f ms", seen), backSpread.max > 0 ? fmt("%.0f %%", 100.0 * seen / backSpread.max) : "-");
    }
    table.print();
    std::printf("ratio: ceiling / slowest sample; below 100 %% the slowest sample took longer than the ceiling\n");
    return 0;
}
