// Framing on the wire: what sendRequest writes, what readTelegram accepts, how the idle link
// treats a bad frame.
#include <gtest/gtest.h>

#include "kxexc.h"
#include "step_driver.h"

using namespace xbpitest;

namespace {

struct FrameCase {
    const char* legend;
    const char* scaleNo;
    ERequestKind kind;
    double value;  // for the kinds that carry one
    // The complete frame as written, from the length byte to the check byte.
    Bytes wire;
};

class FramingTest : public ::testing::TestWithParam<FrameCase> {};

// sendRequest is called directly, past the command queue, so the port has received exactly one
// frame. switch2ScaleNo runs first because the address comes from the link, not from the telegram.
TEST_P(FramingTest, WritesLengthContentAndCheckByte) {
    const FrameCase& c = GetParam();
    StepDriver s;
    s.driver.scaleNo(c.scaleNo);
    s.driver.switch2ScaleNo();
    XBPITelegram request = c.kind == EReqTareValue ? XBPITelegram(c.kind, VTValueAndUnit(c.value, "kg", 3))
                                                   : XBPITelegram(c.kind);
    s.link->sendRequest(&request);
    EXPECT_EQ(s.peer.written(), c.wire) << c.legend;
}

// The length byte counts what follows it, check byte included: three content bytes give 0x04. The
// check byte is the sum of the length byte and the content, cut to eight bits: 04 + 01 + 09 + 18 =
// 26, and with address 16, 05 + E0 + 01 + 09 + 18 = 107, sent as 07. An address byte therefore
// changes both ends of the frame. The value 2.5 travels as a four-byte float, high byte first: 40
// 20 00 00.
INSTANTIATE_TEST_SUITE_P(
    Requests, FramingTest,
    ::testing::Values(
        FrameCase{"zero, no scale number", "", EReqZero, 0, {0x04, 0x01, 0x09, 0x18, 0x26}},
        FrameCase{"zero, scale number 0", "0", EReqZero, 0, {0x04, 0x01, 0x09, 0x18, 0x26}},
        FrameCase{"zero, scale number refused: no address stays", "abc", EReqZero, 0, {0x04, 0x01, 0x09, 0x18, 0x26}},
        FrameCase{"zero, address 1", "1", EReqZero, 0, {0x05, 0xC1, 0x01, 0x09, 0x18, 0xE8}},
        FrameCase{"zero, address 16", "16", EReqZero, 0, {0x05, 0xE0, 0x01, 0x09, 0x18, 0x07}},
        FrameCase{"zero, address 47", "47", EReqZero, 0, {0x05, 0xFF, 0x01, 0x09, 0x18, 0x26}},
        FrameCase{"zero, 257 refused: no address stays", "257", EReqZero, 0, {0x04, 0x01, 0x09, 0x18, 0x26}},
        FrameCase{"all", "", EReqAll, 0, {0x06, 0x01, 0x09, 0x30, 0x09, 0x1E, 0x67}},
        FrameCase{"keys on", "", EReqKeysOn, 0, {0x05, 0x01, 0x0A, 0x07, 0x0D, 0x24}},
        FrameCase{"tare value 2.5", "", EReqTareValue, 2.5,
                  {0x0C, 0x01, 0x09, 0x1D, 0x21, 0x01, 0x35, 0x40, 0x20, 0x00, 0x00, 0x00, 0xEA}}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return "case" + std::to_string(info.index); });

// calcBCC gets the content without the length byte and adds the length itself, as count + 1. No
// content gives 0x01; three bytes give 04 + 01 + 09 + 18 = 26.
TEST(Framing, CheckByteOfContent) {
    const unsigned char zero[] = {0x01, 0x09, 0x18};
    EXPECT_EQ(XBPIComm::calcBCC(nullptr, 0), 0x01);
    EXPECT_EQ(XBPIComm::calcBCC(zero, 3), 0x26);
}

// The trace holds the frame from length to check byte, in hex without leading zeros and with a
// blank after each byte. The injected 0x07 must still be waiting afterwards.
TEST(Framing, TracesEveryByteWrittenAndReadsNoEchoWithoutRs485) {
    StepDriver s;
    s.peer.inject({0x07});  // would be taken for an echo if one were read
    XBPITelegram request(EReqZero);
    s.link->sendRequest(&request);
    EXPECT_TRUE(s.log.has("XBPIComm::sendRequest() 0x4 0x1 0x9 0x18 0x26 "));
    EXPECT_EQ(s.link->readChar(), 0x07);
}

// The caller has already taken the length byte from the line and passes it in: 3 stands for two
// content bytes and the check byte. The sum 03 + 41 + 00 is 44, or 68 in decimal; the second frame
// ends in 45 and must be refused.
TEST(Framing, ReadTelegramChecksTheCheckByte) {
    StepDriver s;
    s.peer.inject({0x41, 0x00, 0x44});
    std::unique_ptr<XBPITelegram> good = s.link->readTelegram(3);
    EXPECT_EQ(good->teleType(), 0x41);
    EXPECT_TRUE(good->isAck());
    EXPECT_TRUE(s.log.has("XBPIComm::readTelegram(): bcc read = 68, bcc calc = 68"));

    s.peer.inject({0x41, 0x00, 0x45});
    try {
        s.link->readTelegram(3);
        FAIL() << "no exception";
    } catch (const KXCommExc& e) {
        EXPECT_EQ(e.type(), 1);
        EXPECT_STREQ(e.what(), "XBPIComm::readTelegram(): invalid bcc");
        EXPECT_STREQ(e.file(), "src/XBPI/xbpicomm.cpp");
    }
    EXPECT_EQ(s.driver.status_.lineFaults(ELineBadCheck), 1u) << "counted for the line's metrics";
    EXPECT_TRUE(s.log.has("XBPIComm::readTelegram(): invalid bcc"));
}

// Both numbers go through a signed byte, so values from 0x80 upwards print as negative: 0xEA would
// appear as -22. Anyone searching the log for a check byte has to convert it the same way.
TEST(Framing, CheckBytesAreTracedAsSignedNumbers) {
    StepDriver s;
    const Bytes f = frame(telegram(0x61, statusBlock(StatusBits{}) + valueBlock(2.5f, kKg, kGross)));
    s.peer.inject(Bytes(f.begin() + 1, f.end()));
    s.link->readTelegram(f[0]);
    const int check = static_cast<signed char>(f.back());
    EXPECT_TRUE(s.log.has("XBPIComm::readTelegram(): bcc read = " + std::to_string(check) +
                          ", bcc calc = " + std::to_string(check)));
}

// The check byte of an empty frame is 0x01, so the sum alone would let this one pass. It has to be
// refused separately because it has no type byte to dispatch on.
TEST(Framing, FrameWithoutContentIsRefusedLikeABadCheckByte) {
    StepDriver s;
    s.peer.inject({0x01});  // L = 1: the check byte alone, and it even checks
    try {
        s.link->readTelegram(1);
        FAIL() << "no exception";
    } catch (const KXCommExc& e) {
        EXPECT_EQ(e.type(), 1);
    }
}

// A length of 0 leaves no room even for the check byte, so nothing may be taken from the line: the
// 0x07 may belong to the next frame.
TEST(Framing, LengthZeroIsRefusedWithoutReading) {
    StepDriver s;
    s.peer.inject({0x07});
    try {
        s.link->readTelegram(0);
        FAIL() << "no exception";
    } catch (const KXCommExc& e) {
        EXPECT_EQ(e.type(), KXCommExc::EBadChecksum);
    }
    EXPECT_EQ(s.link->readChar(), 0x07);  // still there
}

// Zero is returned both for a received 00 and for no byte at all. lastReadTimedOut() tells them
// apart, but it speaks of the latest read, so it has to be asked before the next one.
TEST(Framing, PortTellsAZeroByteFromATimeOut) {
    ScriptedPeer peer;
    CIOConfig config;
    CBasisIO port(&config);
    peer.inject({0x00, 0x41});
    EXPECT_EQ(port.readOneCharacter(), 0);
    EXPECT_FALSE(port.lastReadTimedOut());
    EXPECT_EQ(port.readOneCharacter(), 0x41);
    EXPECT_FALSE(port.lastReadTimedOut());
    EXPECT_EQ(port.readOneCharacter(), 0);
    EXPECT_TRUE(port.lastReadTimedOut());
}

// If a zero byte were taken for a time-out, this frame would count as cut off. Both of its blocks
// must arrive.
TEST(Framing, ZeroBytesInsideAFrameAreData) {
    StepDriver s;
    const Bytes f = frame(allReply(0.0f));  // 0.0 kg: a run of 00 bytes in the value block
    s.peer.inject(Bytes(f.begin() + 1, f.end()));
    std::unique_ptr<XBPITelegram> t = s.link->readTelegram(f[0]);
    EXPECT_EQ(t->blockCount(), 2u);
}

// Reading stops at the first byte that does not come. For a lone FF that means one time-out
// instead of 255, which would block the link's thread for that whole time. The fault is counted as
// a cut frame and not as a bad check byte, since no check byte was compared.
TEST(Framing, FrameCutOffCostsOneTimeOutNotOnePerAnnouncedByte) {
    const struct {
        const char* legend;
        Bytes arrived;
        unsigned char length;
    } cases[] = {
        {"two of three bytes never come", {0x41}, 3},
        {"garbage that announces 164 bytes", {0x12, 0x34}, 0xA4},
        {"a lone FF", {}, 0xFF},
    };
    for (const auto& c : cases) {
        StepDriver s;
        s.peer.inject(c.arrived);
        try {
            s.link->readTelegram(c.length);
            FAIL() << c.legend << ": no exception";
        } catch (const KXCommExc& e) {
            EXPECT_EQ(e.type(), KXCommExc::ENoReply) << c.legend;
            EXPECT_EQ(std::string(e.what()), "XBPIComm::readTelegram(): frame cut off after " +
                                                 std::to_string(c.arrived.size()) + " of " +
                                                 std::to_string(c.length) + " bytes");
        }
        EXPECT_EQ(s.peer.emptyReads(), 1u) << c.legend << ": one time-out ends the frame";
        EXPECT_EQ(s.driver.status_.lineFaults(ELineCutFrame), 1u) << c.legend;
        EXPECT_EQ(s.driver.status_.lineFaults(ELineBadCheck), 0u) << c.legend;
    }
}

TEST(Framing, CutFrameWhileIdleIsALinkErrorAndTheNextFrameIsRead) {
    StepDriver s;
    s.peer.inject({0x41});
    // 0x30 announces 48 bytes and one arrives, so the frame is cut off; the exception from
    // readTelegram is turned into a link state here.
    EXPECT_EQ(s.link->handleXBPITelegram(0x30), XBPIComm::EError);
    const Bytes f = frame(allReply(1.5f));
    s.peer.inject(f);
    EXPECT_EQ(s.link->pass(XBPIComm::EError), XBPIComm::EOk);  // logs and flushes
    // Injected a second time because the flush in the error pass threw away everything waiting,
    // the good frame included.
    s.peer.inject(f);
    EXPECT_EQ(s.link->handleXBPITelegram(static_cast<unsigned char>(s.link->readChar())), XBPIComm::EOk);
    VTValueAndUnit w;
    EXPECT_TRUE(s.weight(w));
}

TEST(Framing, LengthByteIsLoggedAsHex) {
    // 0x0A written raw would split the log line.
    StepDriver s;
    // No input follows, so the frame itself fails; the result is ignored because the log line is
    // written in any case.
    s.link->handleXBPITelegram(0x0A);
    EXPECT_TRUE(s.log.has("XBPIComm::handleXBPITelegram(len = '0xa')"));
    for (const std::string& line : s.log.lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

TEST(Framing, BadFrameWhileIdleIsALinkErrorAndNothingIsDispatched) {
    StepDriver s;
    const Bytes f = badFrame(allReply(1.5f));
    // The length byte is left out of the input because it is passed as the argument, as if the
    // idle link had just read it.
    s.peer.inject(Bytes(f.begin() + 1, f.end()));
    EXPECT_EQ(s.link->handleXBPITelegram(f[0]), XBPIComm::EError);
    VTValueAndUnit w;
    EXPECT_FALSE(s.weight(w));
    EXPECT_EQ(s.link->pendingCommands(), 0u);

    // The next pass logs it, flushes the input and is back to normal.
    std::size_t flushes = s.peer.flushes();
    EXPECT_EQ(s.link->pass(XBPIComm::EError), XBPIComm::EOk);
    EXPECT_TRUE(s.log.has("XBPIComm::commThread(): EError"));
    EXPECT_EQ(s.peer.flushes(), flushes + 1);
    // Recovery consists of the log line and the flush; it must not queue a command of its own.
    EXPECT_EQ(s.link->pendingCommands(), 0u);
}

// No command is waiting for this frame, so it is the idle link that has to hand it on and post the
// weight. 1.5 is exact as a float, so the comparison as double holds without a tolerance.
TEST(Framing, GoodUnsolicitedFrameIsDispatched) {
    StepDriver s;
    const Bytes f = frame(allReply(1.5f, kGross, true));
    s.peer.inject(Bytes(f.begin() + 1, f.end()));
    EXPECT_EQ(s.link->handleXBPITelegram(f[0]), XBPIComm::EOk);
    VTValueAndUnit w;
    ASSERT_TRUE(s.weight(w));
    EXPECT_DOUBLE_EQ(w.valueAsDouble(), 1.5);
}

}  // namespace
