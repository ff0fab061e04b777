// The Telnet session with the COM port option, on byte strings.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "telnet.h"

namespace {

using telnet::Bytes;
using namespace telnet;

bool contains(const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The search goes on one byte after each hit, so overlapping matches count too.
std::size_t occurrences(const Bytes& hay, const Bytes& needle) {
    std::size_t n = 0;
    for (auto it = hay.begin(); (it = std::search(it, hay.end(), needle.begin(), needle.end())) != hay.end(); ++it) ++n;
    return n;
}

// The settings of the driver's line, as RFC 2217 writes them.
const Bytes kBaud9600{IAC, SB, COM_PORT_OPTION, SET_BAUDRATE, 0x00, 0x00, 0x25, 0x80, IAC, SE};
const Bytes kDataBits8{IAC, SB, COM_PORT_OPTION, SET_DATASIZE, 8, IAC, SE};
// The parity codes these tests rely on are 1 for none, 2 for odd and 3 for even.
const Bytes kParityOdd{IAC, SB, COM_PORT_OPTION, SET_PARITY, 2, IAC, SE};
const Bytes kStopBits1{IAC, SB, COM_PORT_OPTION, SET_STOPSIZE, 1, IAC, SE};
const Bytes kNoFlowControl{IAC, SB, COM_PORT_OPTION, SET_CONTROL, 1, IAC, SE};
const Bytes kPurgeReceived{IAC, SB, COM_PORT_OPTION, PURGE_DATA, 1, IAC, SE};

TEST(Telnet, TheOpeningOffersTheOptionAndSetsTheLineWithoutWaiting) {
    // Default settings stand for 9600 baud, 8 data bits, odd parity and 1 stop bit; the rate goes
    // out as four bytes, high byte first (9600 = 0x00002580). Each part is looked for on its own,
    // so their order is not checked here. Nothing is decoded first, which shows that the opening
    // does not depend on an answer from the server.
    Session s(LineSettings{});
    const Bytes open = s.start();
    for (const Bytes& part : {Bytes{IAC, WILL, COM_PORT_OPTION}, Bytes{IAC, WILL, BINARY}, Bytes{IAC, DO, BINARY},
                              Bytes{IAC, WILL, SGA}, Bytes{IAC, DO, SGA}, kBaud9600, kDataBits8, kParityOdd,
                              kStopBits1, kNoFlowControl, kPurgeReceived})
        EXPECT_TRUE(contains(open, part)) << ::testing::PrintToString(part);
}

TEST(Telnet, OtherSettingsAreWrittenAsAsked) {
    Session s(LineSettings{115200, 7, 'E', 2});
    const Bytes open = s.start();
    // 115200 is 0x0001C200.
    EXPECT_TRUE(contains(open, {IAC, SB, COM_PORT_OPTION, SET_BAUDRATE, 0x00, 0x01, 0xC2, 0x00, IAC, SE}));
    EXPECT_TRUE(contains(open, {IAC, SB, COM_PORT_OPTION, SET_DATASIZE, 7, IAC, SE}));
    EXPECT_TRUE(contains(open, {IAC, SB, COM_PORT_OPTION, SET_PARITY, 3, IAC, SE}));
    EXPECT_TRUE(contains(open, {IAC, SB, COM_PORT_OPTION, SET_STOPSIZE, 2, IAC, SE}));
}

TEST(Telnet, ABaudRateWithAnFFByteIsEscapedInsideTheSubnegotiation) {
    // 0xFF00 is picked for its third byte, which equals IAC. Sent singly, it would be read
    // together with the following 0x00 as a command and spoil the subnegotiation.
    Session s(LineSettings{0x0000FF00u, 8, 'N', 1});
    EXPECT_TRUE(contains(s.start(), {IAC, SB, COM_PORT_OPTION, SET_BAUDRATE, 0x00, 0x00, 0xFF, 0xFF, 0x00, IAC, SE}));
}

TEST(Telnet, EveryFFOfTheSerialBytesIsDoubled) {
    Session s(LineSettings{});
    Bytes out;
    const Bytes nan{0x15, 0x61, 0xFF, 0xFF, 0x00, 0x20, 0xFF};
    s.encode(nan.data(), nan.size(), out);
    EXPECT_EQ(out, (Bytes{0x15, 0x61, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x20, 0xFF, 0xFF}));
}

// A reply telegram with a not-a-number value (FF FF) and, in the middle of it, what a server may
// put there: a NOP, an option request and a line state notification.
const Bytes kTelegram{0x0D, 0x61, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x30, 0x03, 0x04, 0x00, 0x20, 0x40, 0x33};
// Of the five IACs in a row, the first four are the two 0xFF data bytes and the fifth starts the
// NOP. The 28 wire bytes lose 2 to escaping, 2 to the NOP, 3 to the DO and 7 to the notification,
// which leaves the 14 of kTelegram.
Bytes onTheWire() {
    Bytes w{0x0D, 0x61, IAC, IAC, IAC, IAC, IAC, NOP, 0x00, 0x00};
    w.insert(w.end(), {IAC, DO, COM_PORT_OPTION});
    w.insert(w.end(), {0x00, 0x30});
    w.insert(w.end(), {IAC, SB, COM_PORT_OPTION, SERVER_OFFSET + 6, 0x60, IAC, SE});
    w.insert(w.end(), {0x03, 0x04, 0x00, 0x20, 0x40, 0x33});
    return w;
}

TEST(Telnet, CommandsInTheMiddleOfATelegramAreTakenOutWhereverThePiecesEnd) {
    const Bytes wire = onTheWire();
    // Every way of cutting the stream in two, and byte by byte.
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        // Each cut needs a fresh session, because decoder state and agreed options carry over
        // between calls. A cut at 3 splits an escaped 0xFF and a cut at 7 parts IAC from NOP, so
        // the session has to remember a half-read sequence. At cuts 0 and 28 one piece is empty.
        Session s(LineSettings{});
        s.start();
        Bytes data, reply;
        s.decode(wire.data(), cut, data, reply);
        s.decode(wire.data() + cut, wire.size() - cut, data, reply);
        EXPECT_EQ(data, kTelegram) << "cut at " << cut;
        EXPECT_EQ(occurrences(reply, kBaud9600), 1u) << "cut at " << cut;  // the settings again, on DO
    }
    Session s(LineSettings{});
    s.start();
    Bytes data, reply;
    for (std::uint8_t b : wire) s.decode(&b, 1, data, reply);
    EXPECT_EQ(data, kTelegram);
    // The NOP, the DO and the subnegotiation count as commands; the escaped 0xFF bytes do not.
    EXPECT_EQ(s.commandsSeen(), 3u);
}

TEST(Telnet, UnknownOptionsAreRefusedOnceAndKnownOnesAgreedWithoutRepeating) {
    Session s(LineSettings{});
    s.start();
    Bytes data, reply;
    // A repeated request changes nothing and so gets no second answer. Answering it anyway could
    // set two Telnet ends replying to each other without end.
    const Bytes in{IAC, DO, 24, IAC, DO, 24, IAC, WILL, 1, IAC, WILL, 1, IAC, WILL, BINARY, IAC, DO, SGA};
    s.decode(in.data(), in.size(), data, reply);
    EXPECT_TRUE(data.empty());
    // WONT terminal type once, DONT echo once; BINARY and SGA were offered already: no answer.
    EXPECT_EQ(reply, (Bytes{IAC, WONT, 24, IAC, DONT, 1}));
}

TEST(Telnet, AnOptionTheServerAsksForFirstIsAgreedTo) {
    Session s(LineSettings{});
    s.start();
    Bytes data, reply;
    // start() has already offered BINARY, so a DO alone would merely accept that offer and get no
    // reply. The DONT first turns the option off, confirmed by WONT, which makes the DO a new
    // request that needs a WILL.
    const Bytes in{IAC, DONT, BINARY, IAC, DO, BINARY};
    s.decode(in.data(), in.size(), data, reply);
    EXPECT_EQ(reply, (Bytes{IAC, WONT, BINARY, IAC, WILL, BINARY}));
}

TEST(Telnet, AServerThatRefusesTheComPortOptionIsNoticedOnce) {
    Session s(LineSettings{});
    s.start();
    Bytes data, reply;
    // Unlike the refusal of BINARY above, this one draws no WONT. The data byte between the two
    // refusals must still come through.
    const Bytes in{IAC, DONT, COM_PORT_OPTION, 0x41, IAC, DONT, COM_PORT_OPTION};
    s.decode(in.data(), in.size(), data, reply);
    EXPECT_EQ(data, Bytes{0x41});
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(s.comPortRefused());
    const auto notices = s.takeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("refuses the COM port control option"), std::string::npos) << notices[0];
    // Taking the notices empties the list, so a caller that logs them after each read reports the
    // refusal once.
    EXPECT_TRUE(s.takeNotices().empty());
}

TEST(Telnet, AServerThatSetsTheLineOtherwiseIsNoticed) {
    Session s(LineSettings{});
    s.start();
    Bytes data, reply;
    // The server's answers carry the command code plus SERVER_OFFSET. 0x4B00 is 19200 and parity 1
    // is none, both different from what was asked; data size 8 matches, so three answers give two
    // notices.
    const Bytes in{IAC, SB, COM_PORT_OPTION, SERVER_OFFSET + SET_BAUDRATE, 0x00, 0x00, 0x4B, 0x00, IAC, SE,
                   IAC, SB, COM_PORT_OPTION, SERVER_OFFSET + SET_PARITY, 1, IAC, SE,
                   IAC, SB, COM_PORT_OPTION, SERVER_OFFSET + SET_DATASIZE, 8, IAC, SE};
    s.decode(in.data(), in.size(), data, reply);
    EXPECT_TRUE(data.empty());
    const auto notices = s.takeNotices();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0], "the server set the baud rate to 19200 instead of 9600");
    EXPECT_EQ(notices[1], "the server set the parity to none instead of odd");
}

TEST(Telnet, AnOverlongOrUnfinishedSubnegotiationLosesNoData) {
    Session s(LineSettings{});
    s.start();
    Bytes data, reply;
    Bytes in{IAC, SB, COM_PORT_OPTION, SERVER_OFFSET + SET_BAUDRATE};
    // A baud rate has four bytes, so 500 are far too many. They must be swallowed up to IAC SE
    // without leaking into the data or being reported as a rate, and decoding must pick up again
    // at 0x42.
    in.insert(in.end(), 500, 0x11);
    in.insert(in.end(), {IAC, SE, 0x42});
    // IAC followed by neither SE nor IAC ends a subnegotiation; the command counts on its own.
    in.insert(in.end(), {IAC, SB, COM_PORT_OPTION, 0x01, IAC, NOP, 0x43});
    s.decode(in.data(), in.size(), data, reply);
    EXPECT_EQ(data, (Bytes{0x42, 0x43}));
    EXPECT_TRUE(s.takeNotices().empty());
}

TEST(Telnet, StartForgetsThePreviousConnection) {
    Session s(LineSettings{});
    s.start();
    Bytes data, reply;
    const Bytes half{0x41, IAC};  // a connection that ended after an IAC
    s.decode(half.data(), half.size(), data, reply);
    s.start();
    // If the IAC left over from the first connection were still pending, this IAC would complete
    // an escaped 0xFF and 0x42 would pass as data.
    const Bytes next{IAC, 0x42};
    // Decoding appends to its output, and the 0x41 of the first connection is still in there.
    data.clear();
    s.decode(next.data(), next.size(), data, reply);
    EXPECT_TRUE(data.empty());  // IAC 0x42 is a command, not the rest of the old one
    EXPECT_EQ(s.commandsSeen(), 1u);
}

}  // namespace
