// The framing unit against tables of bytes: frames as they go on the wire, a frame read byte by
// byte with every outcome, and recorded streams cut into pieces (leading junk, a bad check byte,
// back-to-back frames, a frame the recording cut).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex_bytes.h"
#include "xbpiframe.h"
#include "xbpitele.h"

namespace {

using xbpitest::Bytes;
using xbpitest::hex;

// content is the telegram before framing, frame the same bytes as they go on the wire. The length
// byte counts the content and the check byte but not itself, so three content bytes give 04.
struct EncodeCase {
    const char* legend;
    const char* content;
    const char* frame;
};

TEST(FrameEncoder, WritesLengthContentAndCheckByte) {
    // In each row the check byte is the sum of the length byte and the content bytes. Zero without
    // an address: 04 + 01 + 09 + 18 = 26 in hex. Without content the length byte 01 is the whole
    // sum, which gives 01 01.
    const EncodeCase cases[] = {
        {"zero, no address", "01 09 18", "04 01 09 18 26"},
        {"zero, address 1", "C1 01 09 18", "05 C1 01 09 18 E8"},
        {"weigh, no address", "01 09 30 09 1E", "06 01 09 30 09 1E 67"},
        {"keys on", "01 0A 07 0D", "05 01 0A 07 0D 24"},
        {"preset tare 2.5", "01 09 1D 21 01 35 40 20 00 00 00", "0C 01 09 1D 21 01 35 40 20 00 00 00 EA"},
        {"positive reply", "41 00", "03 41 00 44"},
        {"no content", "", "01 01"},
    };
    for (const EncodeCase& c : cases) {
        const Bytes content = hex(c.content);
        unsigned char out[258];
        const std::size_t n = xbpiEncodeFrame(content.data(), content.size(), out);
        EXPECT_EQ(Bytes(out, out + n), hex(c.frame)) << c.legend;
    }
    EXPECT_EQ(xbpiCheckByte(nullptr, 0), 0x01);
    // One byte above the limit. The encoder must refuse it by returning 0, not write a shortened
    // frame.
    const Bytes tooLong(kFrameMaxContent + 1, 0x20);
    unsigned char out[260];
    EXPECT_EQ(xbpiEncodeFrame(tooLong.data(), tooLong.size(), out), 0u);
}

// received counts the bytes taken after the length byte, the check byte among them: 03 41 00 44
// gives 3, and 03 41 followed by a cut gives 1.
struct ReadCase {
    const char* legend;
    const char* bytes;  // the length byte first
    bool cutAfter;      // the next byte did not come
    EFrameOutcome outcome;
    unsigned received;
};

TEST(FrameReader, NamesTheOutcomeOfEveryFrame) {
    const ReadCase cases[] = {
        {"positive reply", "03 41 00 44", false, EFrameComplete, 3},
        {"bad check byte", "03 41 00 45", false, EFrameBadCheck, 3},
        {"L 0: nothing follows", "00", false, EFrameEmpty, 0},
        {"L 1 with the check byte of no content", "01 01", false, EFrameEmpty, 1},
        {"L 1 with another check byte", "01 02", false, EFrameBadCheck, 1},
        {"cut off after the type byte", "03 41", true, EFrameCutOff, 1},
        {"cut off before any byte", "05", true, EFrameCutOff, 0},
        {"a byte after the check byte changes nothing", "03 41 00 44 77", false, EFrameComplete, 3},
        {"a cut after the frame changes nothing", "03 41 00 44", true, EFrameComplete, 3},
    };
    for (const ReadCase& c : cases) {
        const Bytes b = hex(c.bytes);
        XBPIFrameReader reader;
        // The length byte alone can settle the outcome, as 00 does, so begin() returns one too.
        // Once a frame has ended, neither push() nor cutOff() may change its outcome or count.
        EFrameOutcome outcome = reader.begin(b[0]);
        for (std::size_t i = 1; i < b.size(); ++i) outcome = reader.push(b[i]);
        if (c.cutAfter) outcome = reader.cutOff();
        EXPECT_EQ(outcome, c.outcome) << c.legend;
        EXPECT_EQ(reader.outcome(), c.outcome) << c.legend;
        EXPECT_EQ(reader.received(), c.received) << c.legend;
    }
    XBPIFrameReader reader;
    reader.begin(0x03);
    reader.push(0x41);
    reader.push(0x00);
    ASSERT_EQ(reader.push(0x44), EFrameComplete);
    EXPECT_EQ(Bytes(reader.content(), reader.content() + reader.contentLength()), hex("41 00"));
    // checkRead() is the byte that came in, checkComputed() the sum over the frame: 03 + 41 + 00 =
    // 44. They agree here because the frame is complete.
    EXPECT_EQ(reader.checkRead(), 0x44);
    EXPECT_EQ(reader.checkComputed(), 0x44);
    EXPECT_STREQ(xbpiFrameOutcomeName(EFrameBadCheck), "bad check byte");
    EXPECT_STREQ(xbpiFrameOutcomeName(EFrameJunkSkipped), "junk skipped");
}

// A stream's pieces in order, as "outcome:first-last" with joined junk.
std::string pieces(const Bytes& s) {
    std::string text;
    std::size_t at = 0;
    while (at < s.size()) {
        XBPIFramePiece p = xbpiFramePieceAt(s.data(), s.size(), at);
        // at moves on to p.end, so the loop depends on every piece holding at least one byte.
        EXPECT_GT(p.end, p.begin);
        EXPECT_LE(p.end, s.size());
        // Junk can come as several neighbouring pieces. They are joined here so that the expected
        // text doesn't depend on how the junk is split.
        if (p.outcome == EFrameJunkSkipped)
            while (p.end < s.size() && xbpiFramePieceAt(s.data(), s.size(), p.end).outcome == EFrameJunkSkipped)
                ++p.end;
        // end is one past the piece, so the last index printed is end - 1.
        text += std::string(text.empty() ? "" : " ") + xbpiFrameOutcomeName(p.outcome) + ":" + std::to_string(p.begin) +
                "-" + std::to_string(p.end - 1);
        at = p.end;
    }
    return text;
}

struct StreamCase {
    const char* legend;
    const char* bytes;
    const char* pieces;
};

TEST(FramePieces, CutARecordedStream) {
    // In 09 03 41 00 44 the first byte announces nine more bytes and four are left, but a good
    // frame starts at index 1, so 09 counts as junk. In the tail 06 61 48 no frame follows, so the
    // same shortage is reported as cut off.
    const StreamCase cases[] = {
        {"one frame", "03 41 00 44", "frame:0-3"},
        {"back to back", "03 41 00 44 03 41 00 44", "frame:0-3 frame:4-7"},
        {"leading junk", "00 FF 03 41 00 44", "junk skipped:0-1 frame:2-5"},
        {"bad check byte, then a frame", "03 41 00 45 03 41 00 44", "bad check byte:0-3 frame:4-7"},
        {"bad check byte at the end", "03 41 00 45", "bad check byte:0-3"},
        {"bad check byte, then noise: its length byte was noise, and 41 announces more than is left",
         "03 41 00 45 77", "junk skipped:0-0 cut off:1-4"},
        {"cut at the end", "03 41 00 44 06 61 48", "frame:0-3 cut off:4-6"},
        {"a frame behind a long length byte: the length byte was noise", "09 03 41 00 44",
         "junk skipped:0-0 frame:1-4"},
        {"an empty frame", "01 01 03 41 00 44", "frame:0-1 frame:2-5"},
    };
    for (const StreamCase& c : cases) EXPECT_EQ(pieces(hex(c.bytes)), c.pieces) << c.legend;
}

}  // namespace

namespace {

TEST(ScaleErrorCodes, HaveTheirTextsInTheCodec) {
    // Codes 3 and 10 have texts of their own; 200 shows the fallback.
    EXPECT_STREQ(XBPITeleBlock::errorCodeText(3), "value underflow/overflow");
    EXPECT_STREQ(XBPITeleBlock::errorCodeText(10), "wrong length");
    EXPECT_STREQ(XBPITeleBlock::errorCodeText(200), "unknown error");
}

}  // namespace
