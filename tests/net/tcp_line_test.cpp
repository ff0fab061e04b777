// CBasisIO on a network line (tcp://, rfc2217://) against a loopback peer of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../host/test_support.h"
#include "kxconfig.h"
#include "kxexc.h"
#include "kxrsc.h"
#include "kxserial.h"
#include "kxserialbackend.h"
#include "rx_coalesce.h"
#include "serial_line.h"
#include "serial_tcp.h"
#include "tcp_peer.h"
#include "telnet.h"
#include "test_platform.h"

namespace {

using kxtest::Bytes;
using kxtest::TcpPeer;
using Clock = std::chrono::steady_clock;

CIOConfig lineConfig(int port) {
    CIOConfig c;
    c.setnComPort(port);
    c.setulBaudrate(9600);
    c.setnDataBits(8);
    c.setchParity('O');
    c.setnStopBits(1);
    c.setusReadTimeOut(10);
    c.setusWriteTimeOut(10);
    return c;
}

// Reads until a byte other than "nothing arrived" comes, at most 5 s.
int readByte(CBasisIO& io) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        const char c = io.readOneCharacter();
        if (c != 0) return static_cast<unsigned char>(c);
    }
    return -1;
}

// Reads (each read waits its 10 ms time-out) until the log has a line with `text`, at most 10 s.
bool readUntilLogged(CBasisIO& io, LogCapture& log, const std::string& text) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        if (log.count(text) > 0) return true;
        io.readOneCharacter();
    }
    return log.count(text) > 0;
}

class NetLine : public ::testing::Test {
protected:
    void SetUp() override { KXConfig::clear(); }
    void TearDown() override {
        for (int p = 60; p < 80; ++p) kxSetSerialDevice(p, "");
        KXConfig::clear();
    }
    std::unique_ptr<CBasisIO> open(int port, const std::string& line) {
        kxSetSerialDevice(port, line);
        CIOConfig c = lineConfig(port);
        return std::make_unique<CBasisIO>(&c);
    }
};

TEST_F(NetLine, RawBytesGoBothWaysUnchanged) {
    TcpPeer peer;
    for (const char* scheme : {"tcp", "socket"}) {
        auto io = open(60, peer.url(scheme));
        ASSERT_TRUE(peer.accept());
        const Bytes out{0x06, 0x01, 0x09, 0x30, 0xFF, 0x1E, 0x67};
        ASSERT_TRUE(io->write(out.data(), out.size()));
        EXPECT_EQ(peer.receive(out.size()), out) << scheme;
        peer.send({0x15, 0xFF, 0xFF, 0x00});
        EXPECT_EQ(readByte(*io), 0x15);
        EXPECT_EQ(readByte(*io), 0xFF);
        EXPECT_EQ(readByte(*io), 0xFF);
        EXPECT_EQ(io->readOneCharacter(), 0);  // the 0x00, or nothing: both read as 0
    }
}

TEST_F(NetLine, FlushDropsWhatIsBufferedAndWhatTheSocketHolds) {
    TcpPeer peer;
    auto io = open(61, peer.url());
    ASSERT_TRUE(peer.accept());
    peer.send(Bytes(3000, 0x55));  // more than the port's buffer: the rest stays in the socket
    EXPECT_EQ(readByte(*io), 0x55);
    io->flushInputBuffer();
    peer.send({0x42});
    EXPECT_EQ(readByte(*io), 0x42);
}

TEST_F(NetLine, ALostConnectionIsLoggedOnceRetriedAndLoggedBackOnceWithNothingStale) {
    LogCapture log("0,2230");
    TcpPeer peer;
    const std::string url = peer.url();
    auto io = open(62, url);
    ASSERT_TRUE(peer.accept());

    // The server goes away: the connection ends and new ones are refused for a while.
    peer.closeConnection();
    peer.stopListening();
    ASSERT_TRUE(readUntilLogged(*io, log, "serial port " + url + " gone: connection closed by the server; reconnecting"))
        << log.text();
    ASSERT_TRUE(readUntilLogged(*io, log, "connection attempt failed: Connection refused")) << log.text();
    const unsigned char request[] = {0x06, 0x01, 0x09, 0x30};
    EXPECT_FALSE(io->write(request, sizeof request));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(io->readOneCharacter(), 0);

    peer.listen();
    ASSERT_TRUE(readUntilLogged(*io, log, "serial port " + url + " back")) << log.text();
    ASSERT_TRUE(peer.accept());
    // What the server had kept from the serial line answers the old connection's requests.
    peer.send({0x77, 0x77});
    ASSERT_TRUE(readUntilLogged(*io, log, "dropped 2 bytes that came before the first request")) << log.text();
    ASSERT_TRUE(io->write(request, sizeof request));
    EXPECT_EQ(peer.receive(sizeof request), Bytes(request, request + sizeof request));
    peer.send({0x15});
    EXPECT_EQ(readByte(*io), 0x15);

    EXPECT_EQ(log.count(" gone: "), 1u) << log.text();
    EXPECT_EQ(log.count(" back"), 1u) << log.text();
}

TEST_F(NetLine, Rfc2217NegotiatesTheLineAndEscapesBothWays) {
    using namespace telnet;
    LogCapture log("0");
    TcpPeer peer;
    const std::string url = peer.url("rfc2217");
    auto io = open(63, url);
    ASSERT_TRUE(peer.accept());
    const Bytes purge{IAC, SB, COM_PORT_OPTION, PURGE_DATA, 1, IAC, SE};
    const Bytes opening = peer.receiveUntil(purge);
    for (const Bytes& part : {Bytes{IAC, WILL, COM_PORT_OPTION},
                              Bytes{IAC, SB, COM_PORT_OPTION, SET_BAUDRATE, 0, 0, 0x25, 0x80, IAC, SE},
                              Bytes{IAC, SB, COM_PORT_OPTION, SET_PARITY, 2, IAC, SE}, purge})
        EXPECT_NE(std::search(opening.begin(), opening.end(), part.begin(), part.end()), opening.end())
            << ::testing::PrintToString(part);

    const unsigned char request[] = {0x06, 0xFF, 0x09};
    ASSERT_TRUE(io->write(request, sizeof request));
    EXPECT_EQ(peer.receive(4), (Bytes{0x06, 0xFF, 0xFF, 0x09}));

    // The server's answers, a NOP and an escaped 0xFF in the middle of the reply.
    peer.send({IAC, DO, COM_PORT_OPTION, 0x15, IAC, IAC, IAC, NOP, 0x16, IAC, DONT, 24});
    EXPECT_EQ(readByte(*io), 0x15);
    EXPECT_EQ(readByte(*io), 0xFF);
    EXPECT_EQ(readByte(*io), 0x16);

    io->flushInputBuffer();
    const Bytes afterFlush = peer.receiveUntil(purge);
    EXPECT_NE(std::search(afterFlush.begin(), afterFlush.end(), purge.begin(), purge.end()), afterFlush.end());

    peer.send({IAC, DONT, COM_PORT_OPTION, 0x31});
    EXPECT_EQ(readByte(*io), 0x31);
    EXPECT_EQ(log.count("serial port " + url + ": the server refuses the COM port control option"), 1u) << log.text();
}

TEST_F(NetLine, TheWrongModeOnTheDeviceServerIsPointedOut) {
    LogCapture log("0");
    {
        TcpPeer telnetServer;
        auto io = open(64, telnetServer.url("tcp"));
        ASSERT_TRUE(telnetServer.accept());
        telnetServer.send({0xFF, 0xFD, 0x2C, 0x41});
        EXPECT_EQ(readByte(*io), 0xFF);  // raw: the bytes pass as they came
        EXPECT_EQ(log.count("the server speaks Telnet; if its port is in Telnet or RFC 2217 mode, use rfc2217://"), 1u)
            << log.text();
    }
    {
        TcpPeer rawServer;
        auto io = open(65, rawServer.url("rfc2217"));
        ASSERT_TRUE(rawServer.accept());
        rawServer.send(Bytes(20, 0x41));
        EXPECT_EQ(readByte(*io), 0x41);
        for (int i = 0; i < 19; ++i) readByte(*io);
        EXPECT_EQ(log.count("the server sends data but no Telnet negotiation; if its port is in raw mode, use tcp://"),
                  1u)
            << log.text();
    }
}

// The real clock, with a record of every wait the receive coalescing makes on it.
class RecordingClock : public kxhost::RxClock {
public:
    struct Wait {
        kxhost::RxTime at, until;
    };
    kxhost::RxTime now() const override { return Clock::now(); }
    void sleepUntil(kxhost::RxTime until) override {
        waits.push_back({Clock::now(), until});
        std::this_thread::sleep_until(until);
    }
    std::vector<Wait> waits;
};

struct CoalescedKind {
    const char* name;
    std::unique_ptr<KXSerialBackend> (*open)(const std::string&, const CIOConfig&, kxhost::RxClock&);
    const char* scheme;
};

class NetLineCoalescing : public NetLine, public ::testing::WithParamInterface<CoalescedKind> {};

// A scale's answer as a device server passes it on: its first byte alone, then (once the host has
// that byte) the rest in one segment per byte. Each read must hand over the first byte at once,
// wait no longer than its time-out (the reply window after a write included), and the answer must
// come whole and in order, also when it is shorter or longer than the one before it.
TEST_P(NetLineCoalescing, FirstByteAtOnceNothingHeldPastTheTimeOutBytesWholeAndInOrder) {
    const CoalescedKind& kind = GetParam();
    LogCapture log("0");  // the Telnet line notes that this peer does not negotiate
    TcpPeer peer;
    RecordingClock clock;
    const CIOConfig config = lineConfig(68);
    auto line = kind.open(peer.url(kind.scheme), config, clock);
    ASSERT_TRUE(peer.accept());
    const Bytes request{0x06, 0x01, 0x09, 0x30, 0x09, 0x1E, 0x67};
    constexpr int kTimeoutMs = 10;
    for (const std::size_t length : {21, 21, 21, 12, 21, 30}) {
        SCOPED_TRACE("an answer of " + std::to_string(length) + " bytes");
        Bytes answer(length);
        for (std::size_t i = 0; i < length; ++i) answer[i] = static_cast<unsigned char>(0x20 + i);
        ASSERT_TRUE(line->write(request.data(), request.size(), kTimeoutMs));
        const auto written = Clock::now();
        EXPECT_GE(peer.receiveUntil(request).size(), request.size());

        peer.send({answer[0]});
        unsigned char buffer[64];
        clock.waits.clear();
        std::size_t n = 0;
        for (int tries = 0; n == 0 && tries < 500; ++tries) n = line->read(buffer, sizeof buffer, kTimeoutMs);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(buffer[0], answer[0]);
        EXPECT_TRUE(clock.waits.empty()) << "the first byte after a write waited for more";

        for (std::size_t i = 1; i < length; ++i) peer.send({answer[i]});
        Bytes got{buffer[0]};
        for (int tries = 0; got.size() < length && tries < 500; ++tries) {
            clock.waits.clear();
            const auto start = Clock::now();
            const auto limit = std::max(start + std::chrono::milliseconds(kTimeoutMs),
                                        written + std::chrono::milliseconds(kxTcpReplyWindowMs));
            n = line->read(buffer, sizeof buffer, kTimeoutMs);
            got.insert(got.end(), buffer, buffer + n);
            for (const RecordingClock::Wait& w : clock.waits)
                EXPECT_LE(w.until, limit + std::chrono::milliseconds(1)) << "a wait past the read's time-out";
        }
        EXPECT_EQ(got, answer);
        // Nothing more came: the line is quiet again.
        EXPECT_EQ(line->read(buffer, sizeof buffer, kTimeoutMs), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NetLineCoalescing,
                         ::testing::Values(CoalescedKind{"raw", &kxOpenRawTcpLine, "tcp"},
                                           CoalescedKind{"rfc2217", &kxOpenRfc2217Line, "rfc2217"}),
                         [](const ::testing::TestParamInfo<CoalescedKind>& i) { return std::string(i.param.name); });

struct OpenFailure {
    const char* name;
    std::string line;
    std::string message;  // the whole text, or its beginning when it ends in "..."
    std::string ending;   // and then its end, if not ""
};

class NetLineOpenFailure : public NetLine, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(NetLineOpenFailure, FailsAtOnceNamingTheLine) {
    const OpenFailure& f = GetParam();
    try {
        open(66, f.line);
        FAIL() << "opened " << f.line;
    } catch (const KXExternalException& e) {
        EXPECT_EQ(e.type(), 3);
        const std::string text = e.what();
        if (f.message.size() > 3 && f.message.compare(f.message.size() - 3, 3, "...") == 0)
            EXPECT_EQ(text.rfind(f.message.substr(0, f.message.size() - 3), 0), 0u) << text;
        else
            EXPECT_EQ(text, f.message);
        EXPECT_GE(text.size(), f.ending.size());
        EXPECT_EQ(text.compare(text.size() - std::min(text.size(), f.ending.size()), f.ending.size(), f.ending), 0)
            << text;
    }
}

std::string refusedUrl(const std::string& scheme) {
    TcpPeer peer;  // a port that was free a moment ago and has no listener now
    const std::uint16_t port = peer.port();
    return scheme + "://127.0.0.1:" + std::to_string(port);
}

std::vector<OpenFailure> openFailures() {
    const std::string refused = refusedUrl("tcp");
    const std::string refused2217 = refusedUrl("rfc2217");
    return {
        {"refused", refused, "cannot open serial port 66 (" + refused + "): ...", kxtest::connectionRefusedReason()},
        {"refused_rfc2217", refused2217, "cannot open serial port 66 (" + refused2217 + "): ...",
         kxtest::connectionRefusedReason()},
        {"no_port", "tcp://127.0.0.1",
         "cannot open serial port 66 (tcp://127.0.0.1): malformed address: no port (write tcp://HOST:PORT)", ""},
        {"bad_ipv4", "rfc2217://10.0.0.256:4001",
         "cannot open serial port 66 (rfc2217://10.0.0.256:4001): malformed address: '10.0.0.256' is not an IPv4 "
         "address (write rfc2217://HOST:PORT)", ""},
        {"unbracketed_ipv6", "socket://::1:4001",
         "cannot open serial port 66 (socket://::1:4001): malformed address: an IPv6 address goes in brackets...", ""},
        {"unknown_kind", "telnet://127.0.0.1:23",
         "cannot open serial port 66 (telnet://127.0.0.1:23): unknown kind of line 'telnet://' (known: tcp://, "
         "socket://, rfc2217://, or a device path)", ""},
    };
}

INSTANTIATE_TEST_SUITE_P(Table, NetLineOpenFailure, ::testing::ValuesIn(openFailures()),
                         [](const ::testing::TestParamInfo<OpenFailure>& i) { return std::string(i.param.name); });

TEST_F(NetLine, IPv6LoopbackWorksWhereTheMachineHasIt) {
    std::unique_ptr<TcpPeer> peer;
    try {
        peer = std::make_unique<TcpPeer>(true);
    } catch (const std::runtime_error& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    auto io = open(67, peer->url());
    ASSERT_TRUE(peer->accept());
    peer->send({0x5A});
    EXPECT_EQ(readByte(*io), 0x5A);
}

}  // namespace
