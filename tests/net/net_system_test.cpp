// The real plug-in, loaded as a host loads it, on network lines: against the simulated scale
// behind xbpisim's own TCP port, and behind a real ser2net in raw and in RFC 2217 mode.
//
// Sleeps go through the recording sleep: the host thread's sleeps (initInstance's wait for the
// first weight) wait until the scale answered one more request, the driver thread's pauses
// return at once.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kxexc.h"
#include "kxmodule.h"
#include "kxscale.h"
#include "kxserial.h"
#include "kxserialbackend.h"
#include "scripted_peer.h"
#include "ser2net.h"
#include "tcp_peer.h"
#include "tcp_server.h"
#include "xbpisim.h"

namespace {

using Clock = std::chrono::steady_clock;
using kxtest::Ser2net;

constexpr int kPort = 71;

enum class Transport { SimulatorTcp, Ser2netRaw, Ser2netRfc2217 };

const char* transportName(Transport t) {
    switch (t) {
        case Transport::SimulatorTcp: return "xbpisim_tcp";
        case Transport::Ser2netRaw: return "ser2net_raw";
        case Transport::Ser2netRfc2217: return "ser2net_rfc2217";
    }
    return "?";
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

// Polls `done` (1 ms apart) until it holds or `guard` ran out; the guard only keeps a failing
// test from hanging.
bool eventually(const std::function<bool()>& done, std::chrono::seconds guard = std::chrono::seconds(20)) {
    const auto until = Clock::now() + guard;
    while (!done()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class NetworkScale : public ::testing::Test {
protected:
    // Starts the scale behind `transport` and creates the driver on it.
    void open(Transport transport) {
        if (transport != Transport::SimulatorTcp && Ser2net::program().empty())
            GTEST_SKIP() << "ser2net is not installed (scripts/install-deps.sh installs it)";
        sim.start();
        sim.setLoad(1.5);
        xbpisim::CalibrationConfig c;
        c.planned = 10.0;
        c.delta = -0.004;
        sim.setCalibration(c);
        switch (transport) {
            case Transport::SimulatorTcp:
                simTcp = std::make_unique<xbpisim::TcpServer>(sim.devicePath(), 0);
                url = simTcp->url();
                break;
            case Transport::Ser2netRaw:
                ser2net = std::make_unique<Ser2net>(sim.devicePath(), Ser2net::Mode::Raw, "9600o81");
                url = ser2net->url();
                break;
            case Transport::Ser2netRfc2217:
                ser2net = std::make_unique<Ser2net>(sim.devicePath(), Ser2net::Mode::Rfc2217, "19200n81");
                url = ser2net->url();
                break;
        }
        kxSetSerialDevice(kPort, url);
        const std::thread::id host = std::this_thread::get_id();
        sleeps.onSleep([this, host](unsigned long) {
            if (std::this_thread::get_id() == host)
                sim.waitForExchanges(sim.stats().exchanges + 1, std::chrono::seconds(2));
        });
        driver = module.create();
        ASSERT_NE(driver, nullptr);
        driver->comPort(kPort);
    }

    void TearDown() override {
        driver.reset();
        kxSetSerialDevice(kPort, "");
    }

    // The second weight the driver posts after the call: asked for after anything done before.
    std::optional<double> freshWeight() {
        KXWeighSample before;
        driver->status_.weighSample(before);
        KXWeighSample now;
        if (!eventually([&] { return driver->status_.weighSample(now) && now.sequence >= before.sequence + 2; }))
            return std::nullopt;
        return now.value.valueAsDouble();
    }

    xbpisim::Simulator sim;
    std::unique_ptr<xbpisim::TcpServer> simTcp;
    std::unique_ptr<Ser2net> ser2net;
    std::string url;
    xbpitest::SleepRecorder sleeps;
    KXDriverModule module{XBPI_MODULE_PATH};
    std::unique_ptr<KXScaleDriver> driver;
};

class AnyLine : public NetworkScale, public ::testing::WithParamInterface<Transport> {
protected:
    void SetUp() override { open(GetParam()); }
};

class Ser2netLine : public NetworkScale, public ::testing::WithParamInterface<Transport> {
protected:
    void SetUp() override { open(GetParam()); }
};

class Rfc2217Line : public NetworkScale {
protected:
    void SetUp() override { open(Transport::Ser2netRfc2217); }
};

TEST_P(AnyLine, WeighTareAndCalibrate) {
    driver->initInstance();
    EXPECT_EQ(freshWeight(), std::optional<double>(1.5));

    sim.setLoad(5.25);
    EXPECT_EQ(freshWeight(), std::optional<double>(5.25));
    driver->tareRq();
    VTValueAndUnit tare;
    KXAbstractScale::diTaraT kind;
    ASSERT_TRUE(eventually([&] { return driver->tare(tare, kind); }));
    EXPECT_NEAR(tare.valueAsDouble(), 5.25, 1e-6);
    EXPECT_EQ(kind, KXAbstractScale::ETara);
    EXPECT_EQ(freshWeight(), std::optional<double>(0.0));

    driver->calRq(0, VTValueAndUnit(0), true);
    ASSERT_TRUE(eventually([&] { return driver->cal(); }, std::chrono::seconds(30)));
    KXCalibrationStatus record;
    {
        IpcGuard guard(&driver->status_.calibrationMutex_);
        record = driver->status_.calibration_;
    }
    EXPECT_EQ(record.resultText.str(), "");
    EXPECT_EQ(record.plannedValue.asString().str(), "10.000 kg");
    EXPECT_EQ(record.deltaValue.asString().str(), "-0.004 kg");
    EXPECT_EQ(sim.model().calibration().lastAdjusted, std::optional<bool>(true));
}

TEST_P(AnyLine, AWeightWhoseBytesHoldFFComesThroughWhole) {
    driver->initInstance();
    for (double load : {0.499, 1.999, -0.499}) {
        sim.clearRecord();
        sim.setLoad(load);
        const std::optional<double> w = freshWeight();
        ASSERT_TRUE(w.has_value()) << load;
        EXPECT_NEAR(*w, load, 1e-9) << load;
        // The test means something only if the scale really sent an 0xFF byte. The simulator
        // records a reply once its last byte is out, which may be just after the driver read it.
        EXPECT_TRUE(eventually([&] {
            const auto record = sim.record();
            return std::any_of(record.begin(), record.end(), [](const xbpisim::FrameRecord& f) {
                return f.direction == xbpisim::Direction::Sent &&
                       std::find(f.bytes.begin(), f.bytes.end(), 0xFF) != f.bytes.end();
            });
        })) << load;
    }
}

TEST_P(Ser2netLine, KilledAndRestartedWhileWeighing_WeightsStopAndResumeWithNothingStale) {
    xbpitest::LogCapture log("0");
    driver->initInstance();
    ASSERT_EQ(freshWeight(), std::optional<double>(1.5));

    ser2net->kill();
    VTValueAndUnit v;
    ASSERT_TRUE(eventually([&] { return !driver->weigh(v, false); })) << "the weight stayed after the server died";
    sim.setLoad(4.0);

    ser2net->start(false);  // the driver's own reconnection is the readiness check
    KXWeighSample first;
    ASSERT_TRUE(eventually([&] { return driver->status_.weighSample(first); })) << joined(log.lines());
    EXPECT_DOUBLE_EQ(first.value.valueAsDouble(), 4.0) << "a weight from before the restart";
    EXPECT_EQ(freshWeight(), std::optional<double>(4.0));

    EXPECT_EQ(log.count("serial port " + url + " gone: "), 1u) << joined(log.lines());
    EXPECT_EQ(log.count("serial port " + url + " back"), 1u) << joined(log.lines());
}

TEST_F(Rfc2217Line, TheDriversLineSettingsReachTheDevice) {
    driver->initInstance();
    ASSERT_TRUE(freshWeight().has_value());
    // ser2net was started at 19200 baud, no parity: what the pty has now came from the driver.
    termios t{};
    ASSERT_TRUE(eventually([&] {
        int fd = ::open(sim.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return false;
        const bool got = tcgetattr(fd, &t) == 0;
        ::close(fd);
        return got && cfgetospeed(&t) == B9600;
    })) << "output speed " << cfgetospeed(&t);
    EXPECT_EQ(cfgetispeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
}

std::string nameOf(const ::testing::TestParamInfo<Transport>& i) { return transportName(i.param); }

INSTANTIATE_TEST_SUITE_P(Lines, AnyLine,
                         ::testing::Values(Transport::SimulatorTcp, Transport::Ser2netRaw, Transport::Ser2netRfc2217),
                         nameOf);
INSTANTIATE_TEST_SUITE_P(Lines, Ser2netLine, ::testing::Values(Transport::Ser2netRaw, Transport::Ser2netRfc2217),
                         nameOf);

TEST(NetworkLine, AServerThatAcceptsAndNeverAnswersFailsLikeASilentScale) {
    kxtest::TcpPeer mute;
    kxSetSerialDevice(kPort, mute.url());
    xbpitest::SleepRecorder sleeps;
    sleeps.onSleep([](unsigned long) {});
    KXDriverModule module{XBPI_MODULE_PATH};
    std::unique_ptr<KXScaleDriver> driver = module.create();
    driver->comPort(kPort);
    EXPECT_THROW(driver->initInstance(), KXScaleException);
    driver.reset();
    kxSetSerialDevice(kPort, "");
}

}  // namespace
