// scalectl end to end on network lines: the simulated scale behind a real ser2net, raw and
// RFC 2217, and the failures a user meets first.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "process.h"
#include "ser2net.h"
#include "tcp_peer.h"
#include "tcp_server.h"
#include "xbpisim.h"

namespace {

using kxtest::Ser2net;
using kxtest::run;

TEST(ScalectlNetwork, WeighThroughSer2netRawAndRfc2217) {
    if (Ser2net::program().empty()) GTEST_SKIP() << "ser2net is not installed (scripts/install-deps.sh installs it)";
    xbpisim::SimOptions o;
    o.pace = false;  // whole replies at once: a paced scale on this loaded machine may pause inside a reply
    xbpisim::Simulator sim(o);
    sim.start();
    sim.setLoad(2.5);
    for (Ser2net::Mode mode : {Ser2net::Mode::Raw, Ser2net::Mode::Rfc2217}) {
        Ser2net server(sim.devicePath(), mode, mode == Ser2net::Mode::Raw ? "9600o81" : "19200n81");
        const kxtest::Result r = run({SCALECTL_PROGRAM, "--device", server.url(), "weigh"});
        EXPECT_EQ(r.exitCode, 0) << server.url() << "\n" << r.err;
        EXPECT_EQ(r.out, "2.500 kg stable\n") << server.url() << "\n" << r.err;
    }
}

TEST(ScalectlNetwork, WeighOnTheSimulatorsOwnTcpPort) {
    xbpisim::Simulator sim;
    sim.start();
    sim.setLoad(0.499);  // FF in the value's bytes
    xbpisim::TcpServer tcp(sim.devicePath(), 0);
    const kxtest::Result r = run({SCALECTL_PROGRAM, "--device", tcp.url(), "weigh"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "0.499 kg stable\n") << r.err;
}

TEST(ScalectlNetwork, XbpisimTcpServesTheScaleOnALoopbackPort) {
    kxtest::Process sim({XBPISIM_PROGRAM, "--tcp", "0", "--load", "7.125", "--stay"});
    const std::string line = sim.readLine([](const std::string& l) { return l.rfind("device: ", 0) == 0; });
    ASSERT_EQ(line.rfind("device: tcp://127.0.0.1:", 0), 0u) << line;
    const std::string url = line.substr(8);
    for (int i = 0; i < 2; ++i) {  // a second client after the first one went
        const kxtest::Result r = run({SCALECTL_PROGRAM, "--device", url, "weigh"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "7.125 kg stable\n") << r.err;
    }
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.finish().exitCode, 0);
}

TEST(ScalectlNetwork, ARefusedConnectionAndAMalformedAddressFailAtOnceWithTheReason) {
    std::string refused;
    {
        kxtest::TcpPeer probe;  // free a moment ago, no listener now
        refused = probe.url();
    }
    struct Case {
        std::string device;
        std::string err;
    } cases[] = {
        {refused, "scalectl: cannot open " + refused + ": Connection refused\n"},
        {"tcp://127.0.0.1", "scalectl: cannot open tcp://127.0.0.1: malformed address: no port (write tcp://HOST:PORT)\n"},
        {"rfc2217://[::1:4001", "scalectl: cannot open rfc2217://[::1:4001: malformed address: '[' without ']' around "
                                "the IPv6 address (write rfc2217://HOST:PORT)\n"},
    };
    for (const Case& c : cases) {
        const kxtest::Result r = run({SCALECTL_PROGRAM, "--device", c.device, "weigh"});
        EXPECT_EQ(r.exitCode, 1) << c.device;
        EXPECT_EQ(r.err, c.err) << c.device;
        EXPECT_EQ(r.out, "") << c.device;
    }
}

}  // namespace
