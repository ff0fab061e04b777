// Several drivers on one RS485 line, each for a scale address of its own, as an integrator wires
// them: the real plug-in, loaded as a host loads it, with every port naming the same device. The
// host's shared-line arbiter (host/line/line.cpp) makes them take turns; the driver does not know.
//
// Two fixtures:
// * Bus: the simulator with several scales on one pseudo-terminal (built twice: on a plain
//   line and, with KX_BUS_ECHO, on a two-wire line that echoes every byte, with the driver's
//   RS485 setting on).
// * Fairness: the scales' models behind a fake line whose time is the arbiter's fake clock, so that
//   10 s of line time pass in a fraction of that.
//
// Host-thread sleeps (initInstance's wait for the first weight) wait for the line instead of the
// clock; the drivers' threads never sleep while they only weigh. No test asserts a duration.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fake_line_clock.h"
#include "kxconfig.h"
#include "kxexc.h"
#include "kxline.h"
#include "kxmodule.h"
#include "kxrsc.h"
#include "kxscale.h"
#include "kxserial.h"
#include "kxserialbackend.h"
#include "scripted_peer.h"
#include "wire.h"
#include "xbpisim.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#ifdef KX_BUS_ECHO
constexpr bool kEcho = true;
#else
constexpr bool kEcho = false;
#endif

constexpr int kFirstPort = 200;

// Waits for `done`, looking every millisecond; the limit only keeps a failing test from hanging.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

double loadOf(int address) { return address + 0.125; }

std::string tempDir() {
    char tmpl[] = "/tmp/kxbus-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    return tmpl;
}

// The drivers of one line, started one after the other as a host starts them.
class Drivers {
public:
    explicit Drivers(const KXDriverModule& module) : module_(module) {}
    void clear() { drivers_.clear(); }

    void start(int count, const std::function<int(int address)>& portOf) {
        for (int a = 1; a <= count; ++a) {
            std::unique_ptr<KXScaleDriver> d = module_.create();
            d->comPort(portOf(a));
            d->scaleNo(RWCString(std::to_string(a).c_str()));
            try {
                d->initInstance();
            } catch (const KXScaleException&) {
                // initInstance gives up after ten polls and leaves the link running.
            }
            drivers_.push_back(std::move(d));
        }
        for (int a = 1; a <= count; ++a) {
            KXWeighSample s;
            ASSERT_TRUE(waitFor([&] { return at(a).status_.weighSample(s); })) << "no first weight from scale " << a;
        }
    }
    KXScaleDriver& at(int address) { return *drivers_.at(static_cast<std::size_t>(address - 1)); }
    void remove(int address) { drivers_.at(static_cast<std::size_t>(address - 1)).reset(); }
    std::size_t size() const { return drivers_.size(); }

    // A weight of the current load: the second one the driver posts after the call (the first
    // may come from an exchange that was on the line before).
    double freshWeight(int address) {
        KXWeighSample before, now;
        at(address).status_.weighSample(before);
        EXPECT_TRUE(waitFor([&] { return at(address).status_.weighSample(now) && now.sequence >= before.sequence + 2; }))
            << "no fresh weight from scale " << address;
        return now.value.valueAsDouble();
    }
    std::uint64_t sequence(int address) {
        KXWeighSample s;
        at(address).status_.weighSample(s);
        return s.sequence;
    }

private:
    const KXDriverModule& module_;
    std::vector<std::unique_ptr<KXScaleDriver>> drivers_;
};

// ---- several scales on the simulated line ----------------------------------------------------

class Bus : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        xbpisim::SimOptions o;
        for (int a = 1; a <= scales(); ++a) o.addresses.push_back(static_cast<std::uint8_t>(a));
        o.linkPath = dir + "/bus";
        // Unpaced: a reply leaves the simulator in one piece. A paced reply whose sending thread a
        // loaded machine holds up for longer than a read time-out arrives in two parts, which
        // breaks that frame for its driver and, on a shared line, the next driver's as well (the
        // line was released at the gap). A real scale sends a frame without gaps. The pace of the
        // line is the benchmark's business (bench_bus).
        o.pace = false;
        o.rs485Echo = kEcho;
        sim = std::make_unique<xbpisim::Simulator>(o);
        for (int a = 1; a <= scales(); ++a) sim->scale(static_cast<std::uint8_t>(a)).setLoad(loadOf(a));
        sim->start();
        if (kEcho) KXConfig::set("DRIVERS", "XBPI", "RS485", "true");
        // The driver gives a reply a few read time-outs, and the echo of each byte it sends one;
        // a loaded machine (or a sanitizer build) can take longer than 10 ms to pass bytes through
        // the pty and the simulator's thread, on a private line as much as on a shared one. 30 ms
        // reads, as for a slow adapter; 100 ms with the echo, whose first byte must come within
        // one read of the request (the simulator's thread held up for 30 ms broke a request now
        // and then under load: "different echo <0x0> received at index: 0").
        KXConfig::set("HOST", "SERIAL", "timeUnitMs", kEcho ? "10" : "3");
        // Every port names the one device: some through the link, some through the pty itself.
        for (int a = 1; a <= scales(); ++a)
            kxSetSerialDevice(kFirstPort + a, a % 2 ? sim->devicePath() : sim->slavePath());
        const std::thread::id host = std::this_thread::get_id();
        sleeps.onSleep([this, host](unsigned long) {
            if (std::this_thread::get_id() == host)
                sim->waitForExchanges(sim->stats().exchanges + static_cast<std::uint64_t>(scales()), 5s);
        });
        drivers.start(scales(), [](int a) { return kFirstPort + a; });
    }
    void TearDown() override {
        drivers.clear();
        sim->stop();
        [[maybe_unused]] const int rc = std::system(("rm -rf '" + dir + "'").c_str());
    }

    int scales() const { return GetParam(); }
    std::shared_ptr<KXSharedLine> line() { return kxFindSharedLine(kxLineName(sim->slavePath())); }
    void expectCleanLine() {
        const auto s = sim->stats();
        EXPECT_EQ(s.badCheck, 0u) << "a frame reached the scales corrupted";
        EXPECT_EQ(s.partial, 0u) << "a frame was cut short";
        EXPECT_EQ(s.malformed, 0u);
        EXPECT_EQ(s.notAddressed, 0u) << "every frame had an address of the line";
        for (const std::string& l : log.texts()) ADD_FAILURE() << "driver error: " << l;
    }

    std::string dir = tempDir();
    xbpitest::LogCapture log{"0"};
    std::unique_ptr<xbpisim::Simulator> sim;
    xbpitest::SleepRecorder sleeps;
    KXDriverModule module{XBPI_MODULE_PATH};
    Drivers drivers{module};
};

TEST_P(Bus, EachDriverSeesOnlyItsOwnScale) {
    ASSERT_NE(line(), nullptr);
    EXPECT_EQ(line()->clients(), scales()) << "one open line for all ports";
    for (int a = 1; a <= scales(); ++a) EXPECT_DOUBLE_EQ(drivers.freshWeight(a), loadOf(a)) << "scale " << a;
    for (int a = 1; a <= scales(); ++a) sim->scale(static_cast<std::uint8_t>(a)).setLoad(10.0 * a + 0.5);
    for (int round = 0; round < 3; ++round)
        for (int a = 1; a <= scales(); ++a)
            EXPECT_DOUBLE_EQ(drivers.freshWeight(a), 10.0 * a + 0.5) << "scale " << a << ", round " << round;
    expectCleanLine();
    EXPECT_EQ(line()->stats().releasedBound, 0u) << "weighing never needs the bound";
}

TEST_P(Bus, TareOnOneLeavesTheOthersTareAlone) {
    drivers.at(2).tareRq();
    VTValueAndUnit tare;
    KXAbstractScale::diTaraT kind{};
    ASSERT_TRUE(waitFor([&] { return drivers.at(2).tare(tare, kind); }));
    EXPECT_DOUBLE_EQ(tare.valueAsDouble(), loadOf(2));
    EXPECT_DOUBLE_EQ(drivers.freshWeight(2), 0.0) << "net after the tare";
    for (int a = 1; a <= scales(); ++a) {
        const double scaleTare = sim->scale(static_cast<std::uint8_t>(a)).model().tare(1);
        if (a == 2) {
            EXPECT_DOUBLE_EQ(scaleTare, loadOf(2));
            continue;
        }
        EXPECT_DOUBLE_EQ(scaleTare, 0.0) << "scale " << a;
        VTValueAndUnit other;
        EXPECT_TRUE(!drivers.at(a).tare(other, kind) || other.valueAsDouble() == 0.0) << "scale " << a;
        EXPECT_DOUBLE_EQ(drivers.freshWeight(a), loadOf(a)) << "scale " << a << " still gross";
    }
    expectCleanLine();
}

TEST_P(Bus, ASilentScaleCostsTheOthersOnlyItsTurn) {
    const int silent = scales();
    const std::uint64_t silentReleases = line()->stats().releasedSilent;
    ASSERT_EQ(sim->execute(std::to_string(silent) + " fault noreply 1"), "ok");
    const std::uint64_t silentBefore = drivers.sequence(silent) + 1;  // one may have been on the way
    for (int round = 0; round < 5; ++round)
        for (int a = 1; a < silent; ++a) EXPECT_DOUBLE_EQ(drivers.freshWeight(a), loadOf(a)) << "scale " << a;
    EXPECT_LE(drivers.sequence(silent), silentBefore) << "the silent scale posted weights";
    EXPECT_GT(line()->stats().releasedSilent, silentReleases);
    EXPECT_GT(sim->scale(static_cast<std::uint8_t>(silent)).exchanges(), 0u) << "it keeps being asked";
    log.clear();  // the silent scale's driver logs its time-outs
    expectCleanLine();
}

TEST_P(Bus, ADeletedDriverLeavesTheLineToTheOthers) {
    // Delete the first driver while it holds the line (or as close to it as its thread allows:
    // deletion waits for the exchange the thread is in).
    ASSERT_TRUE(waitFor([&] { return line()->holderPort() == kFirstPort + 1; }));
    drivers.remove(1);
    EXPECT_EQ(line()->clients(), scales() - 1);
    for (int a = 2; a <= scales(); ++a) EXPECT_DOUBLE_EQ(drivers.freshWeight(a), loadOf(a)) << "scale " << a;
    expectCleanLine();
}

INSTANTIATE_TEST_SUITE_P(Scales, Bus, ::testing::Values(2, 4),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "scales"; });

// ---- no scale is credited with another's weight ---------------------------------------------
// (on the plain line only: the guard's times grow with the echo line's longer reads)
//
// Replies carry no address: a reply that comes after its window, twice, or from a device that
// answers every request must never be taken for another scale's. Each scale has a load of its own;
// a watcher records every weight each driver posts while the fault lasts.
#ifndef KX_BUS_ECHO
struct Crossing {
    const char* name;
    const char* commands;   // simulator commands that make the fault, ';' apart
    bool twoAnswers;        // scale 2 still answers: it must post weights of its own
};

void PrintTo(const Crossing& c, std::ostream* os) { *os << c.name; }

class CleanTurns : public ::testing::TestWithParam<Crossing> {
protected:
    static constexpr double kBabble = 9.875;

    void SetUp() override {
        xbpisim::SimOptions o;
        o.addresses = {1, 2, 3};  // 3 has no driver: it only ever babbles
        o.linkPath = dir + "/bus";
        o.pace = false;
        sim = std::make_unique<xbpisim::Simulator>(o);
        for (int a = 1; a <= 2; ++a) sim->scale(static_cast<std::uint8_t>(a)).setLoad(loadOf(a));
        sim->scale(3).setLoad(kBabble);
        sim->start();
        // Reads of 30 ms, as in Bus: a reply window of 90 ms, a guard of 180 ms.
        KXConfig::set("HOST", "SERIAL", "timeUnitMs", "3");
        for (int a = 1; a <= 2; ++a) kxSetSerialDevice(kFirstPort + 10 + a, sim->devicePath());
        const std::thread::id host = std::this_thread::get_id();
        sleeps.onSleep([this, host](unsigned long) {
            if (std::this_thread::get_id() == host) sim->waitForExchanges(sim->stats().exchanges + 2, 5s);
        });
        drivers.start(2, [](int a) { return kFirstPort + 10 + a; });
    }
    void TearDown() override {
        drivers.clear();
        sim->stop();
        [[maybe_unused]] const int rc = std::system(("rm -rf '" + dir + "'").c_str());
    }

    // Every weight a driver posts until the simulator has seen `exchanges` more requests.
    std::map<int, std::vector<double>> watch(std::uint64_t exchanges) {
        std::map<int, std::vector<double>> seen;
        std::map<int, std::uint64_t> last;
        for (int a = 1; a <= 2; ++a) last[a] = drivers.sequence(a);
        const std::uint64_t target = sim->stats().exchanges + exchanges;
        waitFor([&] {
            for (int a = 1; a <= 2; ++a) {
                KXWeighSample s;
                if (drivers.at(a).status_.weighSample(s) && s.sequence != last[a]) {
                    last[a] = s.sequence;
                    seen[a].push_back(s.value.valueAsDouble());
                }
            }
            return sim->stats().exchanges >= target;
        }, 60s);
        return seen;
    }

    std::string dir = tempDir();
    xbpitest::LogCapture log{"0"};  // the late scale's driver logs its time-outs
    std::unique_ptr<xbpisim::Simulator> sim;
    xbpitest::SleepRecorder sleeps;
    KXDriverModule module{XBPI_MODULE_PATH};
    Drivers drivers{module};
};

TEST_P(CleanTurns, NoScaleIsCreditedWithAnothersWeight) {
    const Crossing& c = GetParam();
    std::string commands = c.commands;
    for (std::size_t b = 0, e; b < commands.size(); b = e + 1) {
        e = commands.find(';', b);
        if (e == std::string::npos) e = commands.size();
        ASSERT_EQ(sim->execute(commands.substr(b, e - b)), "ok") << commands.substr(b, e - b);
    }
    const auto seen = watch(12);
    for (const auto& [a, weights] : seen)
        for (double w : weights) EXPECT_DOUBLE_EQ(w, loadOf(a)) << "scale " << a << " posted another's weight";
    if (c.twoAnswers) {
        EXPECT_GE(seen.count(2) ? seen.at(2).size() : 0u, 3u) << "scale 2 went on weighing";
    }
    std::shared_ptr<KXSharedLine> line = kxFindSharedLine(kxLineName(sim->slavePath()));
    ASSERT_NE(line, nullptr);
    const auto s = line->stats();
    EXPECT_GT(s.uncleanTurns + s.secondTelegrams, 0u) << "the fault never reached the line";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CleanTurns,
    ::testing::Values(
        // Just past its window of three 30 ms reads, and later still (within window and guard, 270 ms).
        Crossing{"LateJustPastItsWindow", "1 delay 100", true},
        Crossing{"LateBy200ms", "1 delay 200", true},
        // The other scale switched off: its turns are silent, the late reply meets a quiet line.
        Crossing{"LateWhileTheOtherIsSilent", "1 delay 100;2 fault noreply 1", false},
        Crossing{"SilentAndLate", "1 delay 200;2 fault noreply 1", false},
        Crossing{"EveryReplyTwice", "1 fault twice 1", true},
        Crossing{"ABabblerAnswersEveryRequest", "3 babble on", true}),
    [](const ::testing::TestParamInfo<Crossing>& i) { return std::string(i.param.name); });
#endif

// ---- fairness, over 10 s of line time ----------------------------------------------------------
// (on the plain line only: the model line has no echo)
#ifndef KX_BUS_ECHO

// The scales' models behind a line whose time is the arbiter's clock: a request is answered at
// once, and every byte and every read that waits moves the clock as the real line would.
struct ModelLine {
    std::mutex m;
    std::map<std::uint8_t, xbpisim::ScaleModel> scales;  // by address byte
    std::map<std::uint8_t, std::uint64_t> answered;
    std::uint64_t exchanges = 0, badFrames = 0;
    std::string input;
    std::shared_ptr<xbpitest::FakeLineClock> clock;
    std::function<void()> onQuiet;

    void advanceBytes(std::size_t n) { clock->advance(std::chrono::microseconds(1146) * static_cast<long>(n)); }
};

class ModelLineBackend : public KXSerialBackend {
public:
    explicit ModelLineBackend(std::shared_ptr<ModelLine> l) : l_(std::move(l)) {}
    std::size_t read(unsigned char* buffer, std::size_t max, int timeoutMs) override {
        std::unique_lock<std::mutex> lock(l_->m);
        if (l_->input.empty()) {
            l_->clock->advance(std::chrono::milliseconds(timeoutMs));
            std::function<void()> hook = l_->onQuiet;
            lock.unlock();
            if (hook) hook();
            return 0;
        }
        const std::size_t n = std::min(max, l_->input.size());
        std::copy(l_->input.begin(), l_->input.begin() + static_cast<long>(n), buffer);
        l_->input.erase(0, n);
        l_->advanceBytes(n);
        return n;
    }
    bool write(const unsigned char* bytes, std::size_t count, int) override {
        std::lock_guard<std::mutex> lock(l_->m);
        l_->advanceBytes(count);
        if (count < 3 || bytes[0] != count - 1 ||
            xbpisim::wire::checkByte(bytes + 1, count - 2) != bytes[count - 1]) {
            ++l_->badFrames;
            return true;
        }
        const xbpisim::wire::Bytes content(bytes + 1, bytes + count - 1);
        const auto parsed = xbpisim::wire::parseRequest(content);
        if (parsed.error != xbpisim::wire::ParseError::None || !parsed.request.addressByte) return true;
        auto it = l_->scales.find(*parsed.request.addressByte);
        if (it == l_->scales.end()) return true;
        ++l_->exchanges;
        ++l_->answered[it->first];
        const auto reply = xbpisim::wire::frame(it->second.answer(parsed.request, Clock::now()));
        l_->input.append(reply.begin(), reply.end());
        return true;
    }
    void flushInput() override {
        std::lock_guard<std::mutex> lock(l_->m);
        l_->input.clear();
    }

private:
    std::shared_ptr<ModelLine> l_;
};

class Fairness : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        model->clock = clock;
        for (int a = 1; a <= GetParam(); ++a) {
            xbpisim::ScaleModel scale(static_cast<std::uint32_t>(a));
            scale.setLoad(loadOf(a), Clock::now());
            model->scales.emplace(*xbpisim::wire::addressByte(static_cast<std::uint8_t>(a)), scale);
            kxSetSerialDevice(kFirstPort + 100 + a, "model-line");
        }
        previousClock = kxSetLineClock(clock);
        previousFactory = kxSetSerialFactory([m = model](const CIOConfig&) -> std::unique_ptr<KXSerialBackend> {
            return std::make_unique<ModelLineBackend>(m);
        });
        const std::thread::id host = std::this_thread::get_id();
        sleeps.onSleep([this, host](unsigned long) {
            if (std::this_thread::get_id() != host) return;
            const std::uint64_t target = exchanges() + static_cast<std::uint64_t>(GetParam());
            waitFor([&] { return exchanges() >= target; }, 5s);
        });
        drivers.start(GetParam(), [](int a) { return kFirstPort + 100 + a; });
    }
    void TearDown() override {
        stop = true;
        drivers.clear();
        line.reset();
        kxSetSerialFactory(previousFactory);
        kxSetLineClock(previousClock);
    }
    std::uint64_t exchanges() {
        std::lock_guard<std::mutex> lock(model->m);
        return model->exchanges;
    }
    std::map<std::uint8_t, std::uint64_t> answered() {
        std::lock_guard<std::mutex> lock(model->m);
        return model->answered;
    }

    // On a real line an exchange takes tens of milliseconds, long enough for every other driver to
    // have asked for its turn; here line time is free, so the quiet read at the end of an exchange
    // waits until they have. It runs on the drivers' threads until TearDown has ended them, so it
    // uses only the fixture's members (a test body's locals are gone by then).
    void waitAtQuietReadsForTheOthers(std::shared_ptr<KXSharedLine> sharedLine) {
        line = std::move(sharedLine);
        std::lock_guard<std::mutex> lock(model->m);
        model->onQuiet = [this] {
            const auto others = static_cast<std::size_t>(GetParam() - 1);
            waitFor([this, others] { return stop || line->waiting() >= others; }, 5s);
        };
    }

    std::atomic<bool> stop{false};
    std::shared_ptr<KXSharedLine> line;
    std::shared_ptr<xbpitest::FakeLineClock> clock = std::make_shared<xbpitest::FakeLineClock>();
    std::shared_ptr<ModelLine> model = std::make_shared<ModelLine>();
    std::shared_ptr<KXLineClock> previousClock;
    KXSerialFactory previousFactory;
    xbpitest::SleepRecorder sleeps;
    KXDriverModule module{XBPI_MODULE_PATH};
    Drivers drivers{module};
};

TEST_P(Fairness, EachDriverGetsItsShareOfTheLine) {
    const int n = GetParam();
    std::shared_ptr<KXSharedLine> modelLine = kxFindSharedLine("model-line");
    ASSERT_NE(modelLine, nullptr);
    waitAtQuietReadsForTheOthers(modelLine);
    const auto start = clock->now();
    const auto before = answered();
    ASSERT_TRUE(waitFor([&] { return clock->now() - start >= 10s; }, 120s));
    const auto after = answered();
    std::uint64_t total = 0;
    for (const auto& [address, count] : after) total += count - before.at(address);
    ASSERT_GT(total, 100u);
    for (const auto& [address, count] : after) {
        const double share = static_cast<double>(count - before.at(address)) / static_cast<double>(total);
        EXPECT_NEAR(share, 1.0 / n, 0.1 / n) << "address byte " << std::hex << int(address) << ", " << total
                                              << " exchanges in all";
    }
    std::lock_guard<std::mutex> lock(model->m);
    EXPECT_EQ(model->badFrames, 0u);
}

INSTANTIATE_TEST_SUITE_P(Scales, Fairness, ::testing::Values(2, 4, 8),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "scales"; });
#endif

}  // namespace
