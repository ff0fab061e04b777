#include "bus.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "failure.h"
#include "interrupt.h"
#include "kxexc.h"
#include "kxline.h"
#include "kxmodule.h"
#include "kxscale.h"
#include "kxserial.h"
#include "kxserialbackend.h"
#include "monitor.h"
#include "session.h"
#include "simulated_scale.h"

namespace scalectl {

namespace {

using Clock = std::chrono::steady_clock;

// Each driver gets a port number of its own, all naming the one device: one shared line, and the
// line's statistics tell the drivers' requests apart.
constexpr int kFirstPort = 1;
// Requests without a weight after which a scale number counts as absent: a whole command's three
// attempts, each with its reply window.
constexpr std::uint64_t kSilentRequests = 3;

Clock::time_point deadlineAfter(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string numberList(const std::vector<int>& numbers) {
    std::string text;
    for (int n : numbers) text += (text.empty() ? "" : ", ") + std::to_string(n);
    return text;
}

// Waits until `done` or the deadline, looking again at each change that `news` signals (and at
// least every kInterruptCheck, for Ctrl-C and for the line's counts, which signal nothing);
// Failure 130 on Ctrl-C. False at the deadline.
bool waitUntil(const KXChangeSignal& news, Clock::time_point deadline, const std::function<bool()>& done) {
    std::uint64_t seen = news.count();
    for (;;) {
        if (done()) return true;
        if (interrupted()) throw Failure(kExitInterrupted, "interrupted");
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        seen = news.waitForChange(seen, std::min(deadline, now + kInterruptCheck));
    }
}

// The drivers of one line, one per scale number, started together. Teardown in reverse order of
// construction: the drivers (their threads end, the line closes with the last), the module, the
// simulated line.
class BusSession {
public:
    // `simulated`: the addresses of the simulated line when there is no --device.
    BusSession(const GlobalOptions& o, const std::vector<int>& scales, const std::vector<int>& simulated,
               double timeoutSeconds);
    BusSession(const BusSession&) = delete;
    BusSession& operator=(const BusSession&) = delete;
    ~BusSession() { teardown(); }

    // Scale numbers that gave a weight.
    const std::vector<int>& answering() const { return answering_; }
    // Scale numbers whose requests bytes answered, but no weight: a scale in an error state, or
    // stray bytes on the line (another scale's reply split by a pause, noise).
    const std::vector<int>& replied() const { return replied_; }
    KXScaleDriver& driver(int scale) { return *drivers_.at(scale); }
    // Changes in any of the drivers' statuses.
    const KXChangeSignal& news() const { return *news_; }
    const std::string& device() const { return device_; }

private:
    void teardown() {
        // Together: a driver's thread ends once it has had its turn, and silent ones take long.
        std::vector<std::thread> stops;
        for (auto& entry : drivers_) stops.emplace_back([d = std::move(entry.second)]() mutable { d.reset(); });
        for (std::thread& t : stops) t.join();
        drivers_.clear();
        module_.reset();
        simulator_.reset();
    }

    std::unique_ptr<SimulatedScale> simulator_;
    std::unique_ptr<KXDriverModule> module_;
    std::shared_ptr<KXChangeSignal> news_ = std::make_shared<KXChangeSignal>();
    std::map<int, std::unique_ptr<KXScaleDriver>> drivers_;
    std::vector<int> answering_;
    std::vector<int> replied_;
    std::string device_;
};

BusSession::BusSession(const GlobalOptions& o, const std::vector<int>& scales, const std::vector<int>& simulated,
                       double timeoutSeconds)
    : device_(o.device) {
    if (device_.empty()) {
        simulator_ = startSimulatedLine(o, simulated);
        for (const std::string& command : o.simCommands) {
            const std::string answer = simulator_->execute(command);
            if (answer.rfind("error: ", 0) == 0) throw usageError("--sim '" + command + "': " + answer.substr(7));
        }
        device_ = simulator_->devicePath();
    }
    for (std::size_t i = 0; i < scales.size(); ++i) kxSetSerialDevice(kFirstPort + static_cast<int>(i), device_);
    const std::string path = resolveModulePath(o.module);
    std::string failure;
    try {
        module_ = std::make_unique<KXDriverModule>(path);
        for (std::size_t i = 0; i < scales.size(); ++i) {
            const int scale = scales[i];
            std::unique_ptr<KXScaleDriver> d = module_->create();
            if (!d) throw runFailure("driver module " + path + " returned no driver from create()");
            d->comPort(kFirstPort + static_cast<int>(i));
            d->scaleNo(RWCString(std::to_string(scale).c_str()));
            d->status_.useChangeSignal(news_);
            drivers_[scale] = std::move(d);
        }
        // Together: each start waits for its first weight while the others take their turns.
        std::mutex m;
        std::vector<std::thread> starts;
        for (auto& [scale, d] : drivers_)
            starts.emplace_back([&, drv = d.get()] {
                try {
                    startDriver(*drv);
                } catch (const KXScaleException&) {
                    // no weight yet: looked at below, with the whole time-out
                } catch (const KXException& e) {
                    std::lock_guard<std::mutex> lock(m);
                    if (failure.empty()) failure = e.what();  // copied before the module closes
                }
            });
        for (std::thread& t : starts) t.join();
    } catch (const KXException& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        teardown();
        throw runFailure(failure);
    }
    // A scale answered when bytes came back to its driver's requests (the line counts them per
    // port): a scale in an error state answers without giving a weight.
    std::shared_ptr<KXSharedLine> line = kxFindSharedLine(kxLineName(device_));
    const auto count = [](const std::map<int, std::uint64_t>& byPort, std::size_t i) -> std::uint64_t {
        auto it = byPort.find(kFirstPort + static_cast<int>(i));
        return it == byPort.end() ? 0 : it->second;
    };
    const auto answered = [&](const KXSharedLine::Stats& stats, std::size_t i) {
        KXWeighSample s;
        return drivers_.at(scales[i])->status_.weighSample(s) || count(stats.repliesByPort, i) > 0;
    };
    const auto stats = [&] { return line ? line->stats() : KXSharedLine::Stats{}; };
    // Decided: the scale answered, or a whole command's attempts went unanswered.
    const auto decided = [&] {
        const KXSharedLine::Stats now = stats();
        for (std::size_t i = 0; i < scales.size(); ++i)
            if (!answered(now, i) && count(now.exchangesByPort, i) < kSilentRequests) return false;
        return true;
    };
    try {
        waitUntil(*news_, deadlineAfter(timeoutSeconds), decided);
    } catch (...) {
        teardown();
        throw;
    }
    const KXSharedLine::Stats last = stats();
    for (std::size_t i = 0; i < scales.size(); ++i) {
        KXWeighSample s;
        if (drivers_.at(scales[i])->status_.weighSample(s))
            answering_.push_back(scales[i]);
        else if (count(last.repliesByPort, i) > 0)
            replied_.push_back(scales[i]);
    }
}

std::vector<int> simulatedScales(const GlobalOptions& g) {
    return g.scales.empty() ? std::vector<int>{1} : g.scales;
}

}  // namespace

int scanCommand(const CommandLine& cl, Output& out) {
    const GlobalOptions& g = cl.global;
    configureHost(g);
    std::vector<int> numbers;
    for (int n = cl.command.scanFrom; n <= cl.command.scanTo; ++n) numbers.push_back(n);
    // A silent number costs its reply window and the line's guard after it on every turn, so the
    // time grows with the range.
    const double timeout = g.timeoutSeconds.value_or(2.0 + 0.3 * static_cast<double>(numbers.size()));
    BusSession bus(g, numbers, simulatedScales(g), timeout);
    // A scale that answered without a weight counts when it gives its serial number, so that stray
    // bytes do not make a scale of a number nobody has.
    std::vector<int> candidates = bus.answering();
    candidates.insert(candidates.end(), bus.replied().begin(), bus.replied().end());
    std::sort(candidates.begin(), candidates.end());
    for (int scale : candidates) bus.driver(scale).serialNoRq();
    const auto deadline = deadlineAfter(timeout);
    std::map<int, std::string> serials;
    for (int scale : candidates) {
        RWCString serial;
        if (waitUntil(bus.news(), deadline, [&] { return bus.driver(scale).getSerialNo(serial); }))
            serials[scale] = serial.str();
    }
    std::vector<int> found;
    for (int scale : candidates)
        if (serials.count(scale) ||
            std::find(bus.answering().begin(), bus.answering().end(), scale) != bus.answering().end())
            found.push_back(scale);
    if (found.empty())
        throw runFailure("no scale answered on " + bus.device() + " (scale numbers " +
                         std::to_string(numbers.front()) + "-" + std::to_string(numbers.back()) + ", " +
                         secondsText(timeout) + "; check the cable, the termination, 9600 8O1 and --rs485)");
    for (int scale : found) out.scanned(scale, serials.count(scale) ? serials[scale] : "");
    return kExitDone;
}

int busMonitorCommand(const CommandLine& cl, Output& out) {
    const GlobalOptions& g = cl.global;
    const CommandOptions& o = cl.command;
    configureHost(g);
    const double timeout = g.timeoutSeconds.value_or(defaultTimeoutSeconds(Command::Monitor));
    BusSession bus(g, g.scales, g.scales, timeout);
    if (bus.answering().size() < g.scales.size()) {
        std::vector<int> silent;
        for (int scale : g.scales)
            if (std::find(bus.answering().begin(), bus.answering().end(), scale) == bus.answering().end())
                silent.push_back(scale);
        throw runFailure("no weight from scale " + numberList(silent) + " on " + bus.device() + " within " +
                         secondsText(timeout) + " (check its scale number, that it is on, and the line's wiring)");
    }
    out.monitorFormat(o.monitorFormat, o.timestamps);
    std::vector<MonitoredScale> scales;
    for (std::size_t i = 0; i < g.scales.size(); ++i)
        scales.push_back(MonitoredScale{&bus.driver(g.scales[i]), g.scales[i], kFirstPort + static_cast<int>(i)});
    monitorScales(scales, bus.device(), o, timeout, out);
    return kExitDone;
}

}  // namespace scalectl
