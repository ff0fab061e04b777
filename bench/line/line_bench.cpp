// One driver, loaded from the module as a host loads it, against the simulated scale on a
// pseudo-terminal paced at 9600 8O1 (both directions, see benchkit.h). Prints three tables:
//
//   1. weights per second with a stable and with a moving load, against the ceiling of the
//      communication thread's loop as built and against the bare line;
//   2. latency from tareRq() to the posted tare and from zeroRq() to zero() true, against the
//      line time of the exchanges they need plus the wait for the pass in progress;
//   3. initInstance, and deleting the driver while idle, during a zero and during a calibration.
//
//   bench_line [--quick] [--seconds S] [--samples N]
//
// The ceiling of the loop: with no command pending, a pass queues a weighing and then waits one
// read time-out for a telegram nobody asked for; the next pass runs the weighing (one EReqAll
// exchange) and waits once more. A stable weight has the dispatcher queue the next weighing at
// once, so that pass is skipped: per weight, one exchange plus one read time-out when stable,
// plus two when moving.
#include <cstdio>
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

const std::vector<uint8_t> kAllRequest = {0x06, 0x01, 0x09, 0x30, 0x09, 0x1E, 0x67};

// The bytes on the line that a request needed, from the simulator's record of its run: every
// frame but the weighings (EReqAll and its reply), which belong to the polling around it.
std::size_t requestBytes(const std::vector<xbpisim::FrameRecord>& record) {
    std::size_t bytes = 0;
    bool inWeighing = true;  // a reply before any request answers the weighing already under way
    for (const auto& f : record) {
        if (f.direction == xbpisim::Direction::Received) {
            inWeighing = f.bytes == kAllRequest;
            if (!inWeighing) bytes += f.bytes.size();
        } else if (!inWeighing && f.kind == xbpisim::FrameKind::Reply) {
            bytes += f.bytes.size();
        }
    }
    return bytes;
}

struct Latency {
    std::vector<double> ms;
    std::vector<double> lineMs;  // line time of the exchanges each sample needed
    int missed = 0;
};

template <class Request, class Done>
Latency measureLatency(KXScaleDriver& d, xbpisim::Simulator& sim, int samples, Request request, Done done) {
    Latency l;
    std::mt19937 random(3);
    for (int i = 0; i < samples; ++i) {
        // Requests come at any moment of the poll cycle.
        std::this_thread::sleep_for(std::chrono::microseconds(20000 + random() % 60000));
        sim.clearRecord();
        const auto start = Clock::now();
        request(d);
        while (!done(d) && msSince(start) < 5000) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double ms = msSince(start);
        if (!done(d)) {
            ++l.missed;
            continue;
        }
        l.ms.push_back(ms);
        l.lineMs.push_back(requestBytes(sim.record()) * kByteMs);
    }
    return l;
}

void latencyRows(Table& t, const char* name, const Latency& l) {
    const double cycle = kAllExchangeMs + kReadTimeOutMs;  // the pass a request may have to wait for
    const double line = percentile(l.lineMs, 0.5);
    const double p50 = percentile(l.ms, 0.5), p99 = percentile(l.ms, 0.99), max = percentile(l.ms, 1.0);
    t.row(fmt("%s p50 (%zu samples, %d missed)", name, l.ms.size(), l.missed), fmt("%.1f ms", p50),
          fmt("%.1f ms (line %.1f + half a pass %.1f)", line + cycle / 2, line, cycle / 2),
          fmt("%.0f%%", 100 * (line + cycle / 2) / p50));
    t.row(fmt("%s p99", name), fmt("%.1f ms", p99), fmt("%.1f ms (line + a whole pass)", line + cycle),
          fmt("%.0f%%", 100 * (line + cycle) / p99));
    t.row(fmt("%s max", name), fmt("%.1f ms", max), fmt("%.1f ms (line + a whole pass)", line + cycle),
          fmt("%.0f%%", 100 * (line + cycle) / max));
}

// Deleting a running driver; `during` starts what should be running at that moment.
template <class During>
std::vector<double> deletionMs(const Module& module, int samples, During during, Ms after = Ms(150),
                               Ms spread = Ms(200)) {
    std::vector<double> ms;
    std::mt19937 random(5);
    for (int i = 0; i < samples; ++i) {
        std::unique_ptr<KXScaleDriver> d = startDriver(module, kPort);
        if (!d || !waitForWeight(*d, Ms(5000))) continue;
        during(*d);
        // Anywhere in a pass, or in a pause of the command's polls.
        std::this_thread::sleep_for(after + std::chrono::microseconds(random() % (spread.count() * 1000)));
        const auto start = Clock::now();
        d.reset();
        ms.push_back(msSince(start));
    }
    return ms;
}

void timeRow(Table& t, const char* name, const std::vector<double>& ms, double goalMs) {
    const double max = percentile(ms, 1.0);
    t.row(fmt("%s (%zu runs) p50 / max", name, ms.size()),
          fmt("%.1f / %.1f ms", percentile(ms, 0.5), max), goalMs > 0 ? fmt("%.0f ms", goalMs) : "",
          goalMs > 0 ? fmt("%.0f%%", 100 * max / goalMs) : "",
          goalMs > 0 ? (ms.size() > 0 && max <= goalMs ? "met" : "NOT MET") : "");
}

}  // namespace

int main(int argc, char** argv) {
    const Args args(argc, argv);
    const double seconds = args.number("--seconds", args.quick ? 2 : 30);
    const int samples = static_cast<int>(args.number("--samples", args.quick ? 4 : 200));
    const int runs = args.quick ? 2 : 10;
    kxHostLog = nullptr;  // the deletions below log their interrupted commands

    PacedLine paced;
    Module module;
    const std::unique_ptr<xbpisim::Simulator> scale = startPacedScale();
    xbpisim::Simulator& sim = *scale;
    kxSetSerialDevice(kPort, sim.devicePath());
    sim.setDecimals(3);
    sim.setLoad(1.0);

    std::printf("9600 8O1: %.3f ms per byte; EReqAll exchange %d + %d bytes = %.1f ms; read time-out %.0f ms\n",
                kByteMs, kAllRequestBytes, kAllReplyBytes, kAllExchangeMs, kReadTimeOutMs);

    // --- 1. weights per second
    Table rate(fmt("Weights per second, one driver, %.0f s per load", seconds));
    {
        std::unique_ptr<KXScaleDriver> d = startDriver(module, kPort);
        if (!d || !waitForWeight(*d, Ms(20000))) {
            std::fprintf(stderr, "bench_line: no weight from the simulated scale\n");
            return 1;
        }
        const double lineLimit = 1000.0 / kAllExchangeMs;
        struct Load {
            const char* name;
            double noise;  // more than the display's five digits reads unstable
            int idleReads;
        };
        for (const Load& load : {Load{"stable", 0.0, 1}, Load{"moving", 0.05, 2}}) {
            sim.setNoise(load.noise);
            std::this_thread::sleep_for(Ms(500));
            const unsigned long long s0 = weightSequence(*d);
            const auto t0 = Clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            const double perSecond = (weightSequence(*d) - s0) * 1000.0 / msSince(t0);
            const double loopCeiling = 1000.0 / (kAllExchangeMs + load.idleReads * kReadTimeOutMs);
            rate.row(fmt("%s load vs loop ceiling (exchange + %d read time-out%s)", load.name, load.idleReads,
                         load.idleReads > 1 ? "s" : ""),
                     fmt("%.2f /s", perSecond), fmt("%.2f /s", loopCeiling),
                     fmt("%.1f%%", 100 * perSecond / loopCeiling),
                     perSecond >= 0.97 * loopCeiling ? ">= 97% met" : ">= 97% NOT MET");
            rate.row(fmt("%s load vs bare line", load.name), fmt("%.2f /s", perSecond), fmt("%.2f /s", lineLimit),
                     fmt("%.1f%%", 100 * perSecond / lineLimit));
        }
        sim.setNoise(0);

        // --- 2. latency
        sim.setLoad(0.0);
        sim.setBusyAfterCommand(0);
        std::this_thread::sleep_for(Ms(300));
        const Latency tare = measureLatency(*d, sim, samples, [](KXScaleDriver& x) { x.tareRq(); },
                                            [](KXScaleDriver& x) {
                                                VTValueAndUnit v;
                                                KXAbstractScale::diTaraT k;
                                                return x.tare(v, k);
                                            });
        const Latency zero = measureLatency(*d, sim, samples, [](KXScaleDriver& x) { x.zeroRq(); },
                                            [](KXScaleDriver& x) { return x.zero(); });
        Table latency("Request latency (scale not busy after the command; request at a random moment)");
        latencyRows(latency, "tareRq() to posted tare", tare);
        latencyRows(latency, "zeroRq() to zero() true", zero);
        rate.print();
        latency.print();
        sim.setLoad(1.0);
    }

    // --- 3. start and deletion
    Table life("Start and deletion of a driver");
    std::vector<double> init;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        std::unique_ptr<KXScaleDriver> d = startDriver(module, kPort);
        init.push_back(msSince(start));
    }
    // initInstance polls weigh 100 ms apart: the first weight needs the scale switch and one
    // weighing on the line, then the poll that sees it.
    timeRow(life, "initInstance", init, 0);
    timeRow(life, "deletion, idle (polling)", deletionMs(module, runs * 2, [](KXScaleDriver&) {}), 50);
    timeRow(life, "deletion during a zero (scale stays busy)", deletionMs(module, runs, [&](KXScaleDriver& d) {
                sim.setBusyForever(true);
                d.zeroRq();
            }), 1000);
    sim.setBusyForever(false);
    const xbpisim::CalibrationConfig quickCalibration = sim.calibration();
    xbpisim::CalibrationConfig calibration = quickCalibration;
    calibration.plannedReadings = 1000000;  // measures until stopped
    sim.setCalibration(calibration);
    auto calibrate = [](KXScaleDriver& d) { d.calRq(0, VTValueAndUnit(5.0, RWCString("kg"), 3), true); };
    timeRow(life, "deletion during an internal calibration, measuring", deletionMs(module, runs, calibrate), 1000);
    // A calibration that measures and adjusts in about a second, then shows its closing prompt
    // for two seconds before it reports the outcome.
    sim.setCalibration(quickCalibration);
    timeRow(life, "deletion during an internal calibration, closing prompt",
            deletionMs(module, runs, calibrate, Ms(1600), Ms(1200)), 1000);
    life.print();
    return 0;
}
