// The hardening scenarios. Each builds a simulated scale (xbpisim) and a driver on it, talks to
// the driver only as a host does (requests, status queries, deletion), and watches the scale's
// side through the simulator's statistics and its frame trace. The frames are read with the
// simulator's own codec, never the driver's, so a fault in the driver cannot hide behind itself.
#include "scenarios.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kxdrvsta.h"
#include "kxexc.h"
#include "kxserial.h"
#include "kxserialbackend.h"
#include "wire.h"
#include "xbpicomm.h"
#include "xbpisim.h"
#include "xbpiterm.h"

namespace xbpihard {

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Port numbers of their own, so that scenarios never share a device mapping.
int nextPort() {
    static std::atomic<int> port{400};
    return port++;
}

// The simulator's record is left nearly empty: the scenarios watch frames through the trace
// sink, and a long record would only make the memory grow.
xbpisim::SimOptions simOptions(bool pace) {
    xbpisim::SimOptions so;
    so.pace = pace;
    so.recordLimit = 16;
    return so;
}

std::string uniqueLinkPath() {
    static std::atomic<int> n{0};
    return "/tmp/xbpi-hardening-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// Load values as whole grams, so that a value read back names the step that set it.
long long gramsOf(double kg) { return std::llround(kg * 1000.0); }

// The status-and-weight telegram on the wire: length 0x14, type 0x61, an 8-byte status block and
// an 8-byte value block. Returns the weight when the frame is one and its status has no error.
bool weightOfFrame(const std::vector<std::uint8_t>& f, double& kg) {
    if (f.size() != 21 || f[0] != 0x14 || f[1] != 0x61 || f[2] != 0x48 || f[11] != 0x48) return false;
    if (f[5] & 0x10) return false;  // the error bit of status byte 2
    const auto value = xbpisim::wire::decodeValue(&f[12]);
    if (!value) return false;
    kg = *value;
    return true;
}

}  // namespace

bool waitFor(const std::function<bool()>& done, Ms limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(Ms(1));
    }
    return true;
}

Rig::Rig(const xbpisim::SimOptions& options) : sim_(options), port_(nextPort()) {
    sim_.start();
    kxSetSerialDevice(port_, sim_.devicePath());
}

Rig::~Rig() {
    if (driver_) stopAndDelete();
    sim_.setTrace(nullptr);
    sim_.stop();
}

void Rig::setTrace(std::function<void(const xbpisim::FrameRecord&)> sink) { sim_.setTrace(std::move(sink)); }

bool Rig::startDriver() {
    driver_ = std::make_unique<XBPITerm>();
    driver_->comPort(port_);
    try {
        driver_->initInstance();
    } catch (const KXScaleException&) {
    }
    return waitFor([this] { return fresh(); }, Ms(10000));
}

bool Rig::fresh(KXWeighSample* out) {
    KXWeighSample s;
    if (!driver_->status_.weighSample(s) || s.sequence <= lastSequence_) return false;
    lastSequence_ = s.sequence;
    if (out) *out = s;
    return true;
}

bool Rig::hasWeight() {
    VTValueAndUnit v;
    return driver_->weigh(v, false);
}

bool Rig::stopLink() { return driver_->link() == nullptr || driver_->link()->stop(); }

bool Rig::stopAndDelete() {
    const bool ended = stopLink();
    driver_.reset();
    return ended;
}

ProcessSample sampleProcess() {
    ProcessSample s;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0) s.rssKb = std::stol(line.substr(6));
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++s.openFds;
        ::closedir(d);
        --s.openFds;  // the directory stream itself
    }
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    s.cpuSeconds = u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
    return s;
}

SoakResult runSoak(const SoakOptions& options) {
    SoakResult r;
    const auto begin = Clock::now();
    // A new load every step, one gram apart: a posted weight then tells which step it belongs to.
    constexpr auto kStep = Ms(10);
    // A weight is stale when the last intact frame that carried its value left this long before
    // the weight was posted: far more than an exchange with all its retries on an unpaced line.
    constexpr auto kStaleAfter = Ms(500);
    const std::size_t steps = static_cast<std::size_t>(options.timeLimit / kStep) + 16;

    // Per step: when an intact frame last carried its value. Sized up front so that the check
    // itself does not make the memory grow during the run.
    struct Sent {
        std::uint64_t good = 0, damaged = 0, unsolicited = 0;
        std::vector<Clock::time_point> lastCarried;
    };
    std::mutex sentMutex;
    Sent sent;
    sent.lastCarried.assign(steps, Clock::time_point{});
    struct Seen {
        long long grams;
        Clock::time_point postedAt;
    };
    // Filled in up front: pages that a reserve() leaves untouched would be counted as growth of
    // the driver's memory while the record fills them.
    std::vector<Seen> seen(std::min<std::size_t>(options.exchanges * 2 + 1024, 4u << 20));
    std::size_t seenCount = 0;

    xbpisim::SimOptions so = simOptions(false);
    so.seed = options.seed;
    Rig rig(so);
    rig.sim().setSettleTime(Ms(0));
    rig.sim().setDecimals(3);
    rig.sim().setUnit(xbpisim::Unit::kg);
    std::size_t step = 1;
    rig.sim().setLoad(step * 0.001);
    rig.setTrace([&](const xbpisim::FrameRecord& f) {
        if (f.direction != xbpisim::Direction::Sent) return;
        std::lock_guard<std::mutex> lock(sentMutex);
        if (f.corrupted || f.kind == xbpisim::FrameKind::Garbage) {
            ++sent.damaged;
            return;
        }
        double kg;
        if (!weightOfFrame(f.bytes, kg)) return;
        ++sent.good;
        if (f.kind == xbpisim::FrameKind::Unsolicited) ++sent.unsolicited;
        const long long g = gramsOf(kg);
        if (g >= 0 && static_cast<std::size_t>(g) < sent.lastCarried.size()) sent.lastCarried[g] = f.end;
    });
    if (!rig.startDriver()) return r;

    using F = xbpisim::Fault;
    for (F f : {F::NoReply, F::BadCheck, F::Garbage, F::Unsolicited, F::TempError})
        rig.sim().injectFault(f, options.faultProbability);
    const auto startStats = rig.sim().stats();
    const std::uint64_t startSequence = rig.lastSequence();
    {
        std::lock_guard<std::mutex> lock(sentMutex);
        sent.good = sent.damaged = sent.unsolicited = 0;
    }
    r.rssStartKb = sampleProcess().rssKb;

    auto nextStep = Clock::now() + kStep;
    auto nextStatsLook = Clock::now();
    const auto deadline = begin + options.timeLimit;
    while (Clock::now() < deadline) {
        KXWeighSample s;
        if (rig.fresh(&s) && seenCount < seen.size()) seen[seenCount++] = {gramsOf(s.value.valueAsDouble()), s.setAt};
        const auto now = Clock::now();
        if (now >= nextStep && step + 1 < steps) {
            rig.sim().setLoad(++step * 0.001);
            nextStep += kStep;
        }
        if (now >= nextStatsLook) {
            if (rig.sim().stats().exchanges - startStats.exchanges >= options.exchanges) break;
            nextStatsLook = now + Ms(50);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    rig.sim().clearFaults();
    r.rssEndKb = sampleProcess().rssKb;
    // Whatever is still on its way (a retry, an unsolicited telegram) lands before counting.
    waitFor([&] { return rig.fresh(); }, Ms(2000));
    r.threadEnded = rig.stopLink();
    // The thread has ended: no frame is read any more, so frames sent and weights posted can be
    // set side by side (a reply to the last request may still go out unread).
    rig.fresh();
    r.weightsPosted = rig.lastSequence() - startSequence;
    rig.setTrace(nullptr);
    const auto endStats = rig.sim().stats();
    r.exchanges = endStats.exchanges - startStats.exchanges;
    r.faultsInjected = endStats.faultsInjected - startStats.faultsInjected;
    rig.stopAndDelete();
    {
        std::lock_guard<std::mutex> lock(sentMutex);
        r.goodWeightFrames = sent.good;
        r.damagedFrames = sent.damaged;
        r.unsolicited = sent.unsolicited;
        r.weightsSeen = seenCount;
        for (std::size_t i = 0; i < seenCount; ++i) {
            const Seen& w = seen[i];
            const bool known = w.grams >= 0 && static_cast<std::size_t>(w.grams) < sent.lastCarried.size() &&
                               sent.lastCarried[w.grams] != Clock::time_point{};
            if (!known || w.postedAt - sent.lastCarried[w.grams] > kStaleAfter) ++r.staleSeen;
        }
    }
    r.seconds = msSince(begin) / 1000.0;
    return r;
}

UnplugResult runUnplug(const UnplugOptions& options) {
    UnplugResult r;
    const auto begin = Clock::now();
    xbpisim::SimOptions so = simOptions(options.pace);
    so.linkPath = uniqueLinkPath();
    Rig rig(so);
    rig.sim().setLoad(1.0);
    if (!rig.startDriver()) return r;

    std::mt19937 random(7);
    std::vector<double> resumeMs;
    double cpuPercentSum = 0;
    const ProcessSample start = sampleProcess();
    r.fdsStart = start.openFds;
    r.rssStartKb = start.rssKb;
    for (int cycle = 0; cycle < options.cycles; ++cycle) {
        // Somewhere in the poll cycle; on a paced line most moments fall inside a frame.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
        const auto gone = Clock::now();
        rig.sim().unplug(std::chrono::hours(1));  // it comes back when this loop says so
        const bool failed = waitFor([&] { return !rig.hasWeight(); }, options.failLimit);
        if (failed) r.failMsMax = std::max(r.failMsMax, msSince(gone));
        const ProcessSample before = sampleProcess();
        const auto windowStart = Clock::now();
        std::this_thread::sleep_for(options.cpuWindow);
        const double cpuPercent = (sampleProcess().cpuSeconds - before.cpuSeconds) * 1e5 / msSince(windowStart);
        r.goneCpuPercentMax = std::max(r.goneCpuPercentMax, cpuPercent);
        cpuPercentSum += cpuPercent;
        // A weight that appeared while the device was gone would be one that is not real.
        if (failed && !rig.hasWeight()) ++r.weighFailedWhileGone;

        rig.fresh();  // forget what was there before the return
        rig.sim().replug();
        const auto back = Clock::now();
        if (waitFor([&] { return rig.fresh(); }, options.resumeLimit)) {
            ++r.resumed;
            resumeMs.push_back(msSince(back));
        }
        ++r.cycles;
    }
    const ProcessSample end = sampleProcess();
    r.fdsEnd = end.openFds;
    r.rssEndKb = end.rssKb;
    r.threadEnded = rig.stopAndDelete();
    if (!resumeMs.empty()) {
        std::sort(resumeMs.begin(), resumeMs.end());
        r.resumeMsP50 = resumeMs[resumeMs.size() / 2];
        r.resumeMsMax = resumeMs.back();
    }
    if (r.cycles > 0) r.goneCpuPercentMean = cpuPercentSum / r.cycles;
    r.seconds = msSince(begin) / 1000.0;
    return r;
}

HammerResult runHammer(const HammerOptions& options) {
    HammerResult r;
    const auto begin = Clock::now();
    Rig rig(simOptions(false));
    rig.sim().setLoad(2.0);
    if (!rig.startDriver()) return r;
    const auto startStats = rig.sim().stats();
    const std::uint64_t startSequence = rig.lastSequence();
    r.rssStartKb = sampleProcess().rssKb;

    XBPITerm& d = rig.driver();
    const VTValueAndUnit preset(0.5, RWCString("kg"), 3);
    const VTValueAndUnit none(0.0, RWCString("kg"), 3);
    const VTValueAndUnit calWeight(5.0, RWCString("kg"), 3);
    // Every request and query of the driver interface. Calibrations are rare: one ties the
    // thread up for many polls, and a host does not start them back to back.
    const std::vector<std::function<void(int)>> requests = {
        [&](int) { d.weighRq(); },
        [&](int n) { d.weighPermanentRq(n % 2 == 0); },
        [&](int) { d.zeroRq(); },
        [&](int) { d.tareRq(); },
        [&](int) { d.tareRq(preset); },
        [&](int) { d.tareRq(none); },
        [&](int) { d.resetRq(); },
        [&](int) { d.errorResetRq(); },
        [&](int) { d.getTare(); },
        [&](int) { d.serialNoRq(); },
        [&](int) { d.KeysOn(); },
        [&](int) { d.KeysOff(); },
        [&](int) { d.switch2ScaleNo(); },
        [&](int) { d.getFromDeviceRq(RWCString("")); },
        [&](int) { d.noOpRequest(1, RWCString("x")); },
        [&](int n) { if (n % 64 == 0) d.calRq(n % 3, calWeight, n % 2 == 0); },
        [&](int) { VTValueAndUnit v; d.weigh(v, false); d.weigh(v, true); },
        [&](int) { d.zero(); d.reset(); d.cal(); },
        [&](int) { VTValueAndUnit v; KXAbstractScale::diTaraT k; d.tare(v, k); },
        [&](int) { RWCString s; d.getSerialNo(s); d.hasFeatureByName(RWCString("AUTOCAL")); },
    };

    std::atomic<std::uint64_t> requestCount{0}, refusals{0}, others{0};
    std::mutex firstMutex;
    const auto deadline = Clock::now() + options.duration;
    std::vector<std::thread> threads;
    for (int t = 0; t < options.threads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = t; Clock::now() < deadline; ++n) {
                try {
                    requests[static_cast<std::size_t>(n * 7 + t) % requests.size()](n);
                } catch (const VTADTException&) {
                    ++refusals;
                } catch (const std::exception& e) {
                    if (others++ == 0) {
                        std::lock_guard<std::mutex> lock(firstMutex);
                        r.firstOtherException = e.what();
                    }
                }
                ++requestCount;
            }
        });
    }
    for (auto& t : threads) t.join();

    r.requests = requestCount;
    r.refusals = refusals;
    r.otherExceptions = others;
    rig.fresh();
    r.weightsPosted = rig.lastSequence() - startSequence;
    r.exchanges = rig.sim().stats().exchanges - startStats.exchanges;
    r.rssEndKb = sampleProcess().rssKb;
    const auto stopAt = Clock::now();
    r.threadEnded = rig.stopAndDelete();
    r.deleteMs = msSince(stopAt);
    r.seconds = msSince(begin) / 1000.0;
    return r;
}

}  // namespace xbpihard
