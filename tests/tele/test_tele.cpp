// The telegram model against tables of bytes: requests as they go on the wire, the 40-bit
// number, parsing of received content and the meaning of value, status and short blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hex_bytes.h"
#include "kxlog.h"
#include "xbpitele.h"

namespace {

using xbpitest::Bytes;
using xbpitest::hex;

// The first byte gets no leading space, so the result compares equal to the tables' strings. The
// longest piece is a space and two digits, which with the terminator fills the four chars of the
// buffer.
std::string hexText(const unsigned char* bytes, std::size_t n) {
    std::string text;
    char two[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, i ? " %02X" : "%02X", bytes[i]);
        text += two;
    }
    return text;
}

// " piece piece ..." n times
std::string repeat(const std::string& piece, int n) {
    // Each piece gets its space in front, so the result can be appended directly to a type byte:
    // "41" + repeat("00", 2) is "41 00 00".
    std::string s;
    for (int i = 0; i < n; ++i) s += " " + piece;
    return s;
}

// Received content; the vector is exactly as long as the content, so that a read past it is
// caught by AddressSanitizer.
XBPITelegram received(const Bytes& content) {
    // The length is passed as an unsigned char, so content may have at most 255 bytes. The longest
    // table row, a type byte and 254 short blocks, just reaches that.
    return XBPITelegram(content.data(), static_cast<unsigned char>(content.size()));
}

// One block parsed alone, so the kind is the one its type byte names (no reclassification).
XBPITeleBlock blockFrom(const Bytes& wire) {
    // parse() moves the cursor and lowers the remaining count through references. Both are local
    // copies here, so bytes behind the first block are simply left unread.
    XBPITeleBlock block;
    const unsigned char* cursor = wire.data();
    unsigned char remaining = static_cast<unsigned char>(wire.size());
    block.parse(cursor, remaining);
    return block;
}

// 0x48 is a value block of 8 bytes when parsed alone. The same block at the start of a telegram
// can be turned into a status block, which is why the value tests don't go through received().
XBPITeleBlock valueBlock(const std::string& eightBytes) { return blockFrom(hex("48 " + eightBytes)); }

std::string serialized(XBPITelegram& t) {
    unsigned char out[255];
    const unsigned char n = t.serialize(out);
    return hexText(out, n);
}

// Collects the host log's records of every level while it lives.
class LogCapture {
public:
    // The global log pointer is remembered first and redirected last, when the stream and levels
    // are set up. Nested captures work if they end in the reverse order of their creation.
    LogCapture() : previous_(kxHostLog) {
        log_.toStream(text_);
        log_.setAllActive(true);
        log_.collapseRepeats(false);  // every record, repeats too
        kxHostLog = &log_;
    }
    // The pointer is put back before the members are destroyed, so it never refers to a log that
    // is gone.
    ~LogCapture() { kxHostLog = previous_; }
    std::string text() const { return text_.str(); }

private:
    KXLog* previous_;
    std::ostringstream text_;
    KXLog log_;
};

// ---------------------------------------------------------------------------------------------
// Requests

struct RequestCase {
    // withValue chooses the constructor, so a row can leave out a value that its kind needs or
    // give one that its kind doesn't take. Address 0 means that no address byte is written.
    const char* legend;
    ERequestKind kind;
    bool withValue;
    double value;
    unsigned char address;
    const char* bytes;
};

TEST(TelegramRequest, SerializesEveryKindByteForByte) {
    // Each block is a type byte followed by its data. Tare value 2.5 is the function 09 1D, the
    // parameter 21 01 and the number 35 with the five bytes 40 20 00 00 00. A kind without a table
    // entry, or a value missing or given where it doesn't belong, leaves just the type byte 01.
    const RequestCase cases[] = {
        {"zero", EReqZero, false, 0, 0, "01 09 18"},
        {"tare", EReqTare, false, 0, 0, "01 09 1A 21 01"},
        {"tare value 2.5", EReqTareValue, true, 2.5, 0, "01 09 1D 21 01 35 40 20 00 00 00"},
        {"tare value -12.345 at 16", EReqTareValue, true, -12.345, 16, "E0 01 09 1D 21 01 35 C1 45 85 1E B8"},
        {"tare value without a value", EReqTareValue, false, 0, 0, "01"},
        {"all", EReqAll, false, 0, 0, "01 09 30 09 1E"},
        {"clear tare", EReqClearTare, false, 0, 0, "01 09 13 21 02 09 13 21 01 09 13 21 00"},
        {"get tare", EReqGetTare, false, 0, 0, "01 09 22 09 1C 21 01 09 1C 21 02"},
        {"reset", EReqReset, false, 0, 0, "01 09 58 21 01"},
        {"error reset", EReqErrorReset, false, 0, 0, "01 09 41"},
        {"status", EReqStatus, false, 0, 0, "01 09 30"},
        {"calib finish", EReqCalibFinish, false, 0, 0, "01 09 28 21 72"},
        {"calib stop", EReqCalibStop, false, 0, 0, "01 09 29"},
        {"calib internal", EReqCalibInternal, false, 0, 0, "01 09 28 21 78"},
        {"calib external user", EReqCalibExternalUser, false, 0, 0, "01 09 28 21 75"},
        {"calib external", EReqCalibExternal, false, 0, 0, "01 09 28 21 77"},
        {"calib weight 200", EReqCalibWeight, true, 200.0, 0, "01 09 49 35 43 48 00 00 00"},
        {"calib weight without a value", EReqCalibWeight, false, 0, 0, "01"},
        {"calib messwert", EReqCalibMesswert, false, 0, 0, "01 09 1E"},
        {"serial number", EReqSerialNo, false, 0, 0, "01 09 01"},
        {"keys off", EReqKeysOff, false, 0, 0, "01 0A 07 0C"},
        {"keys on", EReqKeysOn, false, 0, 0, "01 0A 07 0D"},
        {"zero with a value", EReqZero, true, 5.0, 0, "01"},
        {"kind 9 (not in the table)", static_cast<ERequestKind>(9), false, 0, 0, "01"},
        {"kind 12 (not in the table)", static_cast<ERequestKind>(12), false, 0, 0, "01"},
        {"kind 16 (not in the table)", static_cast<ERequestKind>(16), false, 0, 0, "01"},
        {"kind 22 (not in the table)", static_cast<ERequestKind>(22), false, 0, 0, "01"},
        {"kind 9 with a value", static_cast<ERequestKind>(9), true, 1.0, 0, "01"},
        {"kind 9 at 1", static_cast<ERequestKind>(9), false, 0, 1, "C1 01"},
        {"zero at 1", EReqZero, false, 0, 1, "C1 01 09 18"},
        {"zero at 15", EReqZero, false, 0, 15, "CF 01 09 18"},
        {"zero at 16", EReqZero, false, 0, 16, "E0 01 09 18"},
        {"zero at 31", EReqZero, false, 0, 31, "EF 01 09 18"},
        {"zero at 47", EReqZero, false, 0, 47, "FF 01 09 18"},
        {"zero at 48", EReqZero, false, 0, 48, "00 01 09 18"},
        {"zero at 255", EReqZero, false, 0, 255, "CF 01 09 18"},
        {"keys on at 2", EReqKeysOn, false, 0, 2, "C2 01 0A 07 0D"},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.legend);
        // The two decimals given here don't round what is sent: -12.345 goes out as C1 45 85 1E
        // B8, with its full mantissa. The unit isn't in the request bytes either.
        XBPITelegram t = c.withValue ? XBPITelegram(c.kind, VTValueAndUnit(c.value, "kg", 2)) : XBPITelegram(c.kind);
        t.setAddress(c.address);
        EXPECT_EQ(serialized(t), c.bytes);
        // The address byte goes in front on the wire but doesn't count as the telegram's type,
        // which remains 1 for every address.
        EXPECT_EQ(t.teleType(), 1);
        EXPECT_EQ(t.rawType(), 0x01);
        EXPECT_FALSE(t.truncated());
    }
}

TEST(TelegramRequest, AddressBytesSkipTheD0Row) {
    for (unsigned int a = 1; a <= 255; ++a) {
        const unsigned char b = XBPITelegram::addressByte(static_cast<unsigned char>(a));
        EXPECT_FALSE(b >= 0xD0 && b <= 0xDF) << "address " << a;
        // Addresses 1 to 15 give C1 to CF. From 16 the offset is 16 larger, which jumps over the
        // D0 row: 15 - 64 gives CF, 16 - 48 gives E0. The 256 keeps the subtraction from going
        // below zero, and the modulo wraps, so 48 becomes 00.
        const unsigned int expected = a < 16 ? (a + 256 - 64) % 256 : (a + 256 - 48) % 256;
        EXPECT_EQ(b, expected) << "address " << a;
    }
}

TEST(TelegramRequest, AddressOfByteUndoesOnlyTheOneToOneAddresses) {
    for (unsigned int a = 1; a <= XBPITelegram::kMaxAddress; ++a)
        EXPECT_EQ(XBPITelegram::addressOfByte(XBPITelegram::addressByte(static_cast<unsigned char>(a))),
                  static_cast<int>(a));
    // 48 and up reach the bytes of type bytes (0x00, 0x01) and, from 241, of scales 1-15 again.
    for (unsigned int a = XBPITelegram::kMaxAddress + 1; a <= 255; ++a) {
        // The byte no longer identifies the address here: 241 - 48 is 193, or C1, which reads back
        // as scale 1.
        const int back = XBPITelegram::addressOfByte(XBPITelegram::addressByte(static_cast<unsigned char>(a)));
        EXPECT_NE(back, static_cast<int>(a)) << "address " << a;
    }
    // -1 means that the byte names no address. 0x00 is what address 48 would produce, and 0xD5
    // lies in the skipped row.
    EXPECT_EQ(XBPITelegram::addressOfByte(0x00), -1);
    EXPECT_EQ(XBPITelegram::addressOfByte(0xD5), -1);
    EXPECT_EQ(XBPITelegram::addressOfByte(0xC1), 1);
    EXPECT_EQ(XBPITelegram::addressOfByte(0xFF), 47);
}

TEST(TelegramRequest, AddBlockStopsAtTwentyBlocks) {
    // A kind that isn't in the request table starts with no blocks, so the count below comes from
    // the calls in this test alone.
    XBPITelegram t(static_cast<ERequestKind>(9));
    for (int i = 0; i < 25; ++i) t.addFunction(0x18);
    // The telegram is already full, so the number block must be dropped as well.
    t.addValue(EBlockNumber, VTValueAndUnit(1.0, "kg", 0));
    EXPECT_EQ(t.blockCount(), XBPITelegram::kMaxBlocks);
    unsigned char out[255];
    // One type byte plus 20 function blocks of two bytes each, 41 in all. Any further block that
    // got in would make it longer.
    EXPECT_EQ(t.serialize(out), 1 + 20 * 2);
}

// ---------------------------------------------------------------------------------------------
// The 40-bit number

std::string encoded(double x) {
    unsigned char out[5];
    XBPITeleBlock::encodeValue(x, out);
    return hexText(out, 5);
}

TEST(ValueCodec, EncodesTheExamples) {
    // 0.1 shows that the mantissa is cut off and not rounded: its bytes end in CC, where rounding
    // to a single would give 3D CC CC CD. The sign of -0.0 is kept as the top bit.
    const struct {
        double value;
        const char* bytes;
    } cases[] = {
        {1.0, "3F 80 00 00 00"},     {2.5, "40 20 00 00 00"},      {100.0, "42 C8 00 00 00"},
        {5000.0, "45 9C 40 00 00"},  {0.1, "3D CC CC CC CC"},      {-12.345, "C1 45 85 1E B8"},
        {0.0, "00 00 00 00 00"},     {-0.0, "80 00 00 00 00"},     {200.0, "43 48 00 00 00"},
        {10.0, "41 20 00 00 00"},
    };
    for (const auto& c : cases) EXPECT_EQ(encoded(c.value), c.bytes) << c.value;
}

TEST(ValueCodec, DecodesTheExamples) {
    const XBPITeleBlock block;
    // The fifth byte continues the mantissa just below the single's 23 bits, which is bit 21
    // upwards in a double. B8 shifted left by 21 is 17000000 in hex and turns ...C0000000 into
    // ...D7000000.
    const struct {
        const char* bytes;
        std::uint64_t doubleBits;
    } cases[] = {
        {"41 20 00 00 00", 0x4024000000000000},  // 10.0
        {"43 48 00 00 00", 0x4069000000000000},  // 200.0
        {"41 45 85 1E B8", 0x4028B0A3D7000000},  // 12.344999998807907
        {"41 45 85 1E 00", 0x4028B0A3C0000000},  // the single alone: 12.344999313354492
        {"C1 45 85 1E B8", 0xC028B0A3D7000000},
        {"00 00 00 00 00", 0x0000000000000000},
        {"00 00 00 00 80", 0x0000000010000000},  // the fifth byte is OR-ed in for zero too
        {"80 00 00 00 00", 0x8000000000000000},
        {"FF FE 00 00 00", 0xFFFFC00000000000},  // a NaN single, not the marker
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        double value = 0;
        ASSERT_TRUE(block.decodeValue(hex(c.bytes).data(), value));
        std::uint64_t bits;
        // The bits are compared because == can't do it: it takes 0.0 and -0.0 as equal, and a NaN
        // is unequal even to itself.
        std::memcpy(&bits, &value, sizeof bits);
        EXPECT_EQ(bits, c.doubleBits);
    }
    double value = 0;
    ASSERT_TRUE(block.decodeValue(hex("41 45 85 1E B8").data(), value));
    EXPECT_EQ(value, 12.344999998807907);
}

TEST(ValueCodec, NotANumberMarkerLeavesTheValue) {
    const XBPITeleBlock block;
    // The first two bytes FF FF make the marker, whatever the other three hold. FF FE, in the
    // table above, is still decoded.
    for (const char* bytes : {"FF FF 00 00 00", "FF FF 12 34 56", "FF FF FF FF FF"}) {
        // The preset 42 shows that a refused decode leaves the caller's variable untouched.
        double value = 42.0;
        EXPECT_FALSE(block.decodeValue(hex(bytes).data(), value)) << bytes;
        EXPECT_EQ(value, 42.0);
    }
}

// The 40-bit pattern from its definition, by arithmetic: |x| = 1.f * 2^(e-1) with
// frexp's m = (1.f)/2; exponent biased by 127; the first 31 bits of f, cut off.
std::uint64_t reference40(double x) {
    // The sign is taken with signbit() before the zero case, since -0.0 == 0.0 holds and a
    // comparison would lose it.
    const std::uint64_t sign = std::signbit(x) ? 1 : 0;
    if (x == 0.0) return sign << 39;
    int e = 0;
    // frexp() gives m from 0.5 up to but not including 1. For 2.5 that is 0.625 with e = 2, so the
    // exponent field is 128 and the fraction 0.25 * 2^31, or 20000000 in hex. Packed together they
    // make 40 20 00 00 00.
    const double m = std::frexp(std::fabs(x), &e);
    const std::uint64_t exponent = static_cast<std::uint64_t>(e - 1 + 127);
    const std::uint64_t fraction31 = static_cast<std::uint64_t>(std::floor(std::ldexp(2.0 * m - 1.0, 31)));
    return (sign << 39) | (exponent << 31) | fraction31;
}

// x with its significand cut to 32 significant bits (the leading one and 31 more).
double truncatedTo31(double x) {
    // Zero is returned as it came, which keeps the sign of -0.0.
    if (x == 0.0) return x;
    int e = 0;
    const double m = std::frexp(std::fabs(x), &e);
    // m * 2^32 has its 32 leading bits in front of the point, so floor() drops the rest and e - 32
    // scales the result back. The magnitude is cut and the sign put back afterwards; floor() on a
    // negative number would move it away from zero.
    return std::copysign(std::ldexp(std::floor(std::ldexp(m, 32)), e - 32), x);
}

TEST(ValueCodec, MatchesTheDefinitionOverManyDoubles) {
    // The fixed seed makes the same build test the same numbers on every run, so a failure can be
    // repeated.
    std::mt19937_64 random(20240611);
    std::uniform_int_distribution<int> exponent(-126, 127);  // the single's normal range
    std::uniform_int_distribution<std::uint64_t> fraction(0, (std::uint64_t{1} << 52) - 1);
    // The edges of the range and both zeros come first. The value just below 2^128 matters most:
    // rounding it would carry into the exponent reserved for infinity, while cutting leaves it
    // finite.
    std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.1, -0.1, 1.0 / 3.0, 12.345, -12.345,
                                  std::ldexp(1.0, -126), std::ldexp(1.0, 127),
                                  std::nextafter(std::ldexp(1.0, 128), 0.0),  // all 52 fraction bits set
                                  -std::nextafter(std::ldexp(1.0, -125), 0.0)};
    for (int i = 0; i < 20000; ++i) {
        // A random 52-bit fraction below the leading one, scaled by a power of two. Both steps are
        // exact in a double, so fractions with bits beyond the 31 that are kept do occur.
        const double magnitude = std::ldexp(1.0 + std::ldexp(static_cast<double>(fraction(random)), -52),
                                            exponent(random));
        values.push_back(i % 2 ? -magnitude : magnitude);
    }
    const XBPITeleBlock block;
    for (double x : values) {
        SCOPED_TRACE(testing::Message() << std::hexfloat << x);
        unsigned char out[5];
        XBPITeleBlock::encodeValue(x, out);
        // The bytes are joined with the first as the highest, the order in which reference40()
        // builds its pattern.
        std::uint64_t packed = 0;
        for (unsigned char b : out) packed = (packed << 8) | b;
        // ASSERT ends the test at the first wrong value, so one codec mistake doesn't report
        // thousands of failures.
        ASSERT_EQ(packed, reference40(x));

        double back = 0;
        ASSERT_TRUE(block.decodeValue(out, back));
        // The round trip can't return x itself when x has more than 32 significant bits, so the
        // expected value is x after the same cut.
        ASSERT_EQ(back, truncatedTo31(x));
        // Needed in addition to the comparison above, which can't tell 0.0 from -0.0.
        ASSERT_EQ(std::signbit(back), std::signbit(x));
    }
}

// ---------------------------------------------------------------------------------------------
// Parsing

TEST(TelegramParse, EveryBlockTypeByte) {
    struct Range {
        unsigned int from, to;
        int kind;
        unsigned int base;  // type byte minus length
    };
    // The eight ranges cover all 256 type bytes without a gap. The length is the distance from the
    // range's base: 0x35 - 0x30 is a number of 5 bytes, 0x7F - 0x40 a status of 63.
    const Range ranges[] = {
        {0x00, 0x03, EBlockShort, 0x00},     {0x04, 0x07, EBlockInvalid, 0},
        {0x08, 0x0F, EBlockFunction, 0x08},  {0x10, 0x1F, EBlockData, 0x10},
        {0x20, 0x2F, EBlockParameter, 0x20}, {0x30, 0x3F, EBlockNumber, 0x30},
        {0x40, 0x7F, EBlockStatus, 0x40},    {0x80, 0xFF, EBlockInvalid, 0},
    };
    for (const Range& r : ranges) {
        for (unsigned int t = r.from; t <= r.to; ++t) {
            SCOPED_TRACE(testing::Message() << "type byte 0x" << std::hex << t);
            // An invalid type byte announces no data, so parsing goes on with the very next byte.
            const unsigned int length = r.kind == EBlockInvalid ? 0 : t - r.base;
            const int kind = t == 0x48 ? EBlockValue : r.kind;
            Bytes wire = {static_cast<unsigned char>(t)};
            // 70 data bytes are more than the longest block takes, so parse() has to stop by the
            // announced length and not by the end of the input. The bytes all differ, so a shifted
            // copy would show.
            for (unsigned int i = 0; i < 70; ++i) wire.push_back(static_cast<unsigned char>(0xA0 + i));

            XBPITeleBlock block;
            const unsigned char* cursor = wire.data();
            unsigned char remaining = static_cast<unsigned char>(wire.size());
            EXPECT_EQ(block.parse(cursor, remaining), static_cast<int>(length));
            EXPECT_EQ(block.kind(), kind);
            EXPECT_EQ(block.length(), length);
            EXPECT_EQ(XBPITeleBlock::announcedLength(static_cast<unsigned char>(t)), length);
            // The cursor must stand on the next block's type byte; parsing a whole telegram
            // depends on this.
            EXPECT_EQ(cursor, wire.data() + 1 + length);
            EXPECT_EQ(remaining, wire.size() - 1 - length);
            EXPECT_EQ(Bytes(block.data(), block.data() + length), Bytes(wire.begin() + 1, wire.begin() + 1 + length));

            // Written back: the same bytes; an invalid block writes nothing.
            unsigned char out[70];
            const unsigned char n = block.serialize(out);
            const Bytes expected = r.kind == EBlockInvalid ? Bytes() : Bytes(wire.begin(), wire.begin() + 1 + length);
            EXPECT_EQ(Bytes(out, out + n), expected);
        }
    }
}

TEST(TelegramParse, TelegramTypes) {
    // Type bytes outside this set report 255 as teleType(), while rawType() still gives the byte
    // received.
    const std::set<unsigned int> recognised = {0x00, 0x01, 0x21, 0x40, 0x41, 0x61,
                                               0x90, 0x91, 0x93, 0x94, 0x96, 0xD0};
    for (unsigned int t = 0; t <= 0xFF; ++t) {
        const XBPITelegram telegram = received({static_cast<unsigned char>(t), 0x00});
        EXPECT_EQ(telegram.teleType(), recognised.count(t) ? static_cast<int>(t) : 255) << t;
        EXPECT_EQ(telegram.rawType(), t);
        // Received content is read without an address: 0xC1 in first place is an unrecognised type
        // here, not scale 1.
        EXPECT_EQ(telegram.address(), 0);
    }
}

TEST(TelegramParse, BlockSequencesAndReclassification) {
    const std::string s8 = "00 00 00 00 00 00 00 00";
    const struct {
        const char* legend;
        std::string content;
        std::vector<int> kinds;
        std::vector<unsigned int> lengths;
    } cases[] = {
        {"type byte alone", "41", {}, {}},
        {"ack", "41 00", {EBlockShort}, {0}},
        {"error code", "41 01 07", {EBlockShort}, {1}},
        {"one 8-byte block is a status", "61 48 " + s8, {EBlockStatus}, {8}},
        {"two: status then value", "61 48 " + s8 + " 48 " + s8, {EBlockStatus, EBlockValue}, {8, 8}},
        {"three: values", "61 48 " + s8 + " 48 " + s8 + " 48 " + s8, {EBlockValue, EBlockValue, EBlockValue}, {8, 8, 8}},
        {"four: values", "61 48 " + s8 + " 48 " + s8 + " 48 " + s8 + " 48 " + s8,
         {EBlockValue, EBlockValue, EBlockValue, EBlockValue}, {8, 8, 8, 8}},
        {"value after a short block stays", "61 00 48 " + s8, {EBlockShort, EBlockValue}, {0, 8}},
        {"status of another length first", "61 45 00 01 23 45 67 48 " + s8, {EBlockStatus, EBlockValue}, {5, 8}},
        {"0x40 is an empty status", "61 40", {EBlockStatus}, {0}},
        {"0x7F carries 63 bytes", "61 7F" + repeat("11", 63), {EBlockStatus}, {63}},
        {"0x04 is invalid, next byte is the next type byte", "41 04 00", {EBlockInvalid, EBlockShort}, {0, 0}},
        {"0x80 is invalid, next byte is the next type byte", "41 80 09 18", {EBlockInvalid, EBlockFunction}, {0, 1}},
        {"request content", "01 09 1D 21 01 35 40 20 00 00 00", {EBlockFunction, EBlockParameter, EBlockNumber}, {1, 1, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const XBPITelegram t = received(hex(c.content));
        // ASSERT, because the loop uses the block index on the expected kinds and lengths.
        ASSERT_EQ(t.blockCount(), c.kinds.size());
        for (unsigned int i = 0; i < t.blockCount(); ++i) {
            EXPECT_EQ(t.block(i)->kind(), c.kinds[i]) << "block " << i;
            EXPECT_EQ(t.block(i)->length(), c.lengths[i]) << "block " << i;
        }
        EXPECT_FALSE(t.truncated());
    }
}

TEST(TelegramParse, IsAck) {
    const struct {
        const char* content;
        bool ack;
    } cases[] = {
        {"41 00", true},
        {"41", false},
        {"41 01 07", false},
        {"41 00 01 04", true},  // only block 0 counts
        {"41 01 04 00", false},
        {"41 02 00 00", false},
        {"41 04 00", false},  // block 0 is invalid
        {"42 00", true},      // the type is the link's concern
        {"61 48 00 00 00 00 00 00 00 00", false},
    };
    for (const auto& c : cases) EXPECT_EQ(received(hex(c.content)).isAck(), c.ack) << c.content;
}

TEST(TelegramParse, LimitBreakingTelegramsKeepWhatFits) {
    const struct {
        const char* legend;
        std::string content;
        unsigned int blocks;
        bool truncated;
        int lastKind;
        unsigned int lastLength;
    } cases[] = {
        {"20 blocks fit", "41" + repeat("00", 20), 20, false, EBlockShort, 0},
        {"21st block dropped", "41" + repeat("00", 21), 20, true, EBlockShort, 0},
        {"254 bytes of short blocks", "41" + repeat("00", 254), 20, true, EBlockShort, 0},
        {"21 functions", "01" + repeat("09 18", 21), 20, true, EBlockFunction, 1},
        {"lone 8-byte block cut to 3", "61 48 01 02 03", 1, true, EBlockStatus, 3},
        {"third value cut to 7", "61" + repeat("48 00 00 00 00 00 00 00 00", 2) + " 48 41 20 00 00 00 20 03", 3, true,
         EBlockValue, 7},
        {"long status cut", "61 7F" + repeat("AA", 10), 1, true, EBlockStatus, 10},
        {"type byte without its data", "41 09", 1, true, EBlockFunction, 0},
        {"short block cut", "41 03 04", 1, true, EBlockShort, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // The content is held in a variable so that its bytes stay alive for as long as the
        // telegram is examined.
        const Bytes content = hex(c.content);
        const XBPITelegram t = received(content);
        ASSERT_EQ(t.blockCount(), c.blocks);
        EXPECT_EQ(t.truncated(), c.truncated);
        // Every row expects at least one block, and the ASSERT above has confirmed the count, so
        // the index can't go below zero.
        const XBPITeleBlock& last = *t.block(t.blockCount() - 1);
        EXPECT_EQ(last.kind(), c.lastKind);
        EXPECT_EQ(last.length(), c.lastLength);
        EXPECT_EQ(t.describe().find("| truncated") != std::string::npos, c.truncated);
    }
}

TEST(TelegramParse, CutBlockMissingBytesReadAsZero) {
    // Only 4 of the buffer's bytes belong to the telegram.
    const Bytes buffer = hex("61 48 AA BB CC DD EE FF 11 22");
    // The length 4 takes in the type byte, 48 and the two bytes AA BB. CC and the bytes after it
    // lie in the buffer but must not be read.
    const XBPITelegram t(buffer.data(), 4);
    ASSERT_EQ(t.blockCount(), 1u);
    EXPECT_TRUE(t.truncated());
    EXPECT_EQ(t.block(0)->length(), 2u);
    // All eight bytes can be looked at although length() is 2; the missing six must be zero and
    // not left over from the buffer.
    EXPECT_EQ(Bytes(t.block(0)->data(), t.block(0)->data() + 8), hex("AA BB 00 00 00 00 00 00"));
}

TEST(TelegramParse, NoContentIsUnrecognisedAndTruncated) {
    // A null pointer is allowed with length 0. Even the type byte is missing, which is why the
    // telegram counts as truncated.
    const XBPITelegram t(nullptr, 0);
    EXPECT_EQ(t.teleType(), XBPITelegram::kTypeUnrecognised);
    EXPECT_EQ(t.blockCount(), 0u);
    EXPECT_TRUE(t.truncated());
    EXPECT_FALSE(t.isAck());
}

TEST(TelegramParse, ParseWithNothingRemainingLeavesAFreshBlock) {
    // The block starts out filled, so the checks show that parse() clears the old kind, length and
    // data even when there is nothing to read.
    XBPITeleBlock block = blockFrom(hex("43 01 02 03"));
    const Bytes none = {0x09};
    const unsigned char* cursor = none.data();
    unsigned char remaining = 0;
    EXPECT_EQ(block.parse(cursor, remaining), 0);
    EXPECT_EQ(block.kind(), EBlockInvalid);
    EXPECT_EQ(block.length(), 0u);
    // The 0x09 must stay unread: the remaining count decides, not what the cursor points at.
    EXPECT_EQ(cursor, none.data());
    EXPECT_EQ(block.data()[0], 0);
}

// ---------------------------------------------------------------------------------------------
// Value blocks

TEST(ValueBlock, ValueUnitAndDecimals) {
    // Bytes 0 to 4 are the number. The high nibble of byte 5 gives the decimals, the low five bits
    // of byte 6 the unit, and byte 7 the value code. So 20 03 04 means two decimals, kg and gross;
    // E3 cut to five bits is 03, again kg.
    const struct {
        const char* data;
        double value;
        const char* unit;
        int decimals;
    } cases[] = {
        {"41 20 00 00 00 20 03 04", 10.0, "kg", 2},
        {"41 20 00 00 00 20 E3 04", 10.0, "kg", 2},  // bits 5-7 of the unit byte are not read
        {"43 48 00 00 00 F7 02 04", 200.0, "g", 15},  // the low nibble of byte 5 is not read
        {"C1 45 85 1E B8 30 03 05", -12.344999998807907, "kg", 3},
        {"00 00 00 00 00 00 15 04", 0.0, "t", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        VTValueAndUnit v;
        ASSERT_TRUE(valueBlock(c.data).getValueAndUnit(v));
        EXPECT_EQ(v.valueAsDouble(), c.value);
        EXPECT_EQ(v.unit(), c.unit);
        EXPECT_EQ(v.decimals(), c.decimals);
    }
}

TEST(ValueBlock, EveryUnitCode) {
    // The position in the list is the unit code. xxx stands for every code without a unit of its
    // own.
    const char* const units[32] = {"xxx", "xxx", "g",   "kg",  "ct",  "lb",  "oz",  "ozt", "tlh", "tls", "tlt",
                                   "gr",  "dwt", "mg",  "/lb", "tlc", "mom", "Kt",  "tol", "bat", "MS",  "t",
                                   "xxx", "xxx", "xxx", "xxx", "xxx", "xxx", "xxx", "xxx", "xxx", "xxx"};
    for (unsigned int code = 0; code < 32; ++code) {
        char data[32];
        std::snprintf(data, sizeof data, "3F 80 00 00 00 10 %02X 04", code);
        VTValueAndUnit v;
        ASSERT_TRUE(valueBlock(data).getValueAndUnit(v));
        EXPECT_EQ(v.unit(), units[code]) << "unit code " << code;
    }
}

TEST(ValueBlock, UnitCodeIsTheUnitTextsInverse) {
    for (unsigned int code = 0; code < kUnitCodes; ++code) {
        const char* text = XBPITeleBlock::unitText(static_cast<unsigned char>(code));
        // Several codes share xxx, so the text can't lead back to one code and unitCode() gives
        // -1.
        if (std::string(text) == "xxx")
            EXPECT_EQ(XBPITeleBlock::unitCode(text), -1) << code;
        else
            EXPECT_EQ(XBPITeleBlock::unitCode(text), static_cast<int>(code)) << text;
    }
    // unitText() looks at the low five bits alone, so E3 reads like 03. unitCode() distinguishes
    // upper and lower case.
    EXPECT_EQ(XBPITeleBlock::unitText(0xE3), std::string("kg"));
    EXPECT_EQ(XBPITeleBlock::unitCode("KG"), -1);
    EXPECT_EQ(XBPITeleBlock::unitCode(""), -1);
}

TEST(ValueBlock, NoValueLeavesTheCallersValue) {
    // Value, unit and decimals all differ from those in the blocks below, so a partial overwrite
    // would show in one of the three checks.
    const VTValueAndUnit before(7.5, "lb", 1);
    const XBPITeleBlock notANumber = valueBlock("FF FF 12 34 56 20 03 04");
    // Bytes that decode to a NaN or an infinity carry no quantity either.
    const XBPITeleBlock quietNaN = valueBlock("7F C0 00 00 00 20 03 04");
    const XBPITeleBlock otherNaN = valueBlock("FF FE 00 00 00 00 03 04");
    const XBPITeleBlock infinity = valueBlock("7F 80 00 00 00 20 03 04");
    const XBPITeleBlock minusInfinity = valueBlock("FF 80 00 00 00 20 03 04");
    // These bytes hold a proper 10.00 kg, yet a lone 8-byte block is labelled a status, and the
    // label alone makes the read fail.
    const XBPITelegram lone = received(hex("61 48 41 20 00 00 00 20 03 04"));  // read as a status
    const XBPITeleBlock shortBlock = blockFrom(hex("00"));
    for (const XBPITeleBlock* b :
         {&notANumber, &quietNaN, &otherNaN, &infinity, &minusInfinity, lone.block(0), &shortBlock}) {
        VTValueAndUnit v = before;
        EXPECT_FALSE(b->getValueAndUnit(v));
        EXPECT_EQ(v.valueAsDouble(), 7.5);
        EXPECT_EQ(v.unit(), "lb");
        EXPECT_EQ(v.decimals(), 1);
    }
    // Set back to a value block, the lone block reads as one.
    XBPITelegram relabelled = received(hex("61 48 41 20 00 00 00 20 03 04"));
    // setKind() changes the label and leaves the data alone, so the same bytes now give 10.0 and
    // pass the gross test.
    relabelled.block(0)->setKind(EBlockValue);
    VTValueAndUnit v;
    EXPECT_TRUE(relabelled.block(0)->getValueAndUnit(v));
    EXPECT_EQ(v.valueAsDouble(), 10.0);
    EXPECT_TRUE(relabelled.block(0)->valueIsGross());
}

// The order must match the list in valueTests(), because these names index its result. kTests
// comes last and is the number of tests.
enum ValueTest { kUndefined, kPlanned, kDelta, kGross, kNet, kTara, kAppl1, kAppl2, kPreset, kUnstable, kTests };

std::vector<bool> valueTests(const XBPITeleBlock& b) {
    return {b.valueIsUndefined(), b.valueIsCalibPlanned(), b.valueIsCalibDelta(), b.valueIsGross(),
            b.valueIsNet(),       b.valueIsTara(),         b.valueIsAppl1Tara(),  b.valueIsAppl2Tara(),
            b.valueIsPresetTara(), b.valueIsUnstable()};
}

TEST(ValueBlock, ValueCodesAndUnstableFlag) {
    // The low four bits hold the value code and 0x40 marks an unstable value. Codes 5, 6 and 7 all
    // mean net. A preset satisfies two tests at once: 0x0A is application-1 tare and preset. 3 and
    // 13 to 15 satisfy none.
    const struct {
        unsigned int statusByte;
        std::vector<int> trueTests;
    } cases[] = {
        {0x00, {kUndefined}}, {0x01, {kPlanned}},        {0x02, {kDelta}},         {0x03, {}},
        {0x04, {kGross}},     {0x05, {kNet}},            {0x06, {kNet}},           {0x07, {kNet}},
        {0x08, {kTara}},      {0x09, {kAppl1}},          {0x0A, {kAppl1, kPreset}}, {0x0B, {kAppl2}},
        {0x0C, {kAppl2, kPreset}}, {0x0D, {}},           {0x0E, {}},               {0x0F, {}},
        {0x44, {kGross, kUnstable}}, {0x40, {kUndefined, kUnstable}},
        {0xB8, {kTara}},  // bits 4, 5 and 7 are not read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "status byte 0x" << std::hex << c.statusByte);
        char data[32];
        std::snprintf(data, sizeof data, "41 20 00 00 00 20 03 %02X", c.statusByte);
        std::vector<bool> expected(kTests, false);
        for (int t : c.trueTests) expected[t] = true;
        // All ten answers are compared together, so a test that is true without being expected
        // fails the row too.
        EXPECT_EQ(valueTests(valueBlock(data)), expected);
        // The same bytes in a status block satisfy none of the value tests.
        EXPECT_EQ(valueTests(blockFrom(hex(std::string("47 ") + data))), std::vector<bool>(kTests, false));
    }
}

TEST(ValueBlock, TareTestsTraceOnlyForValueBlocks) {
    // The capture has to exist before the tests are called, since they write their trace at the
    // moment of the call.
    LogCapture log;
    const XBPITeleBlock tare = valueBlock("41 20 00 00 00 20 03 08");
    const XBPITeleBlock appl2Preset = valueBlock("41 20 00 00 00 20 03 0C");
    // Type byte 47 makes this a status block of seven bytes, so its three tare tests must answer
    // false without leaving a line in the log.
    const XBPITeleBlock status = blockFrom(hex("47 41 20 00 00 00 20 08"));
    EXPECT_TRUE(tare.valueIsTara());
    EXPECT_FALSE(tare.valueIsAppl1Tara());
    EXPECT_TRUE(appl2Preset.valueIsAppl2Tara());
    EXPECT_FALSE(status.valueIsTara());
    EXPECT_FALSE(status.valueIsAppl1Tara());
    EXPECT_FALSE(status.valueIsAppl2Tara());
    (void)tare.valueIsGross();  // untraced

    std::vector<std::string> texts;
    std::istringstream lines(log.text());
    // The text up to the first space of each record is cut off, and the message that remains is
    // compared.
    for (std::string line; std::getline(lines, line);) texts.push_back(line.substr(line.find(' ') + 1));
    // A value block is traced for a false answer as well (=0). Three lines for seven calls show
    // that the status block and valueIsGross() add none.
    const std::vector<std::string> expected = {"XBPITeleBlock::valueIsTara() =1", "XBPITeleBlock::valueIsAppl1Tara() =0",
                                               "XBPITeleBlock::valueIsAppl2Tara() =1"};
    EXPECT_EQ(texts, expected);
}

// ---------------------------------------------------------------------------------------------
// Status blocks

TEST(StatusBlock, EachBitOnlyInAnEightByteStatusBlock) {
    using Test = bool (XBPITeleBlock::*)() const;
    // byte counts from the first data byte, after the type byte. Two tests share byte 2 and three
    // share byte 3, so the mask has to tell them apart.
    const struct {
        const char* name;
        Test test;
        unsigned int byte, mask;
    } bits[] = {
        {"busy", &XBPITeleBlock::statusIsBusy, 3, 0x40},
        {"error", &XBPITeleBlock::statusIsError, 2, 0x10},
        {"temp error", &XBPITeleBlock::statusIsTempError, 1, 0x04},
        {"error2", &XBPITeleBlock::statusIsError2, 3, 0x04},
        {"error1", &XBPITeleBlock::statusIsError1, 3, 0x02},
        {"calib", &XBPITeleBlock::statusIsCalib, 2, 0x08},
        {"calib diff", &XBPITeleBlock::statusCalibDiff, 5, 0x01},
    };
    for (const auto& bit : bits) {
        SCOPED_TRACE(bit.name);
        Bytes data(8, 0x00);
        data[bit.byte] = static_cast<unsigned char>(bit.mask);
        const auto block = [&](unsigned char type, unsigned int n) {
            Bytes wire = {type};
            // The seven-byte form loses byte 7 and the nine-byte form gains a zero. The tested
            // bits lie in bytes 1 to 5, so the bit under test is present in every variant, and a
            // false answer can't come from its absence.
            for (unsigned int i = 0; i < n; ++i) wire.push_back(i < data.size() ? data[i] : 0);
            return blockFrom(wire);
        };
        XBPITeleBlock status = block(0x48, 8);
        // Parsed alone, 0x48 gives a value block. The kind is set by hand to what a status reply
        // would have.
        status.setKind(EBlockStatus);
        // Each set bit is tried against all seven tests, so a test that reads a neighbouring bit
        // is caught as well.
        for (const auto& other : bits) EXPECT_EQ((status.*other.test)(), other.test == bit.test) << other.name;

        // Everything else is false, whatever the bit.
        const XBPITeleBlock value = block(0x48, 8);
        const XBPITeleBlock status7 = block(0x47, 7);
        const XBPITeleBlock status9 = block(0x49, 9);
        const XBPITeleBlock data8 = block(0x18, 8);
        for (const XBPITeleBlock* b : {&value, &status7, &status9, &data8}) EXPECT_FALSE((b->*bit.test)());
    }
    // A status reply read whole: block 0 of one 8-byte block.
    const XBPITelegram reply = received(hex("61 48 00 00 10 40 00 00 00 00"));
    // Here the telegram itself labels the block a status. Data byte 2 is 10, the error bit, and
    // byte 3 is 40, the busy bit.
    EXPECT_TRUE(reply.block(0)->statusIsBusy());
    EXPECT_TRUE(reply.block(0)->statusIsError());
    EXPECT_FALSE(reply.block(0)->statusIsTempError());
}

// ---------------------------------------------------------------------------------------------
// Short blocks and the serial number

TEST(ShortBlock, ErrorTexts) {
    // A short block without data means OK, while an explicit code 00 is an unknown error. The
    // first data byte alone is the code, so 03 04 00 00 reads as 4. Blocks of other kinds give an
    // empty text.
    const struct {
        const char* wire;
        const char* text;
    } cases[] = {
        {"00", "OK"},
        {"01 00", "unknown error"},
        {"01 01", "function not ready"},
        {"01 02", "function not active"},
        {"01 03", "value underflow/overflow"},
        {"01 04", "function number invalid"},
        {"01 05", "unsupported data type"},
        {"01 06", "function call not allowed (now)"},
        {"01 07", "wrong data type"},
        {"01 08", "unexpected end of telegram"},
        {"01 09", "intern error"},
        {"01 0A", "wrong length"},
        {"01 0B", "intern error"},
        {"01 0C", "unknown error"},
        {"01 FF", "unknown error"},
        {"03 04 00 00", "function number invalid"},
        {"48 41 20 00 00 00 20 03 04", ""},
        {"09 18", ""},
        {"80", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(blockFrom(hex(c.wire)).errorText(), c.text) << c.wire;
}

TEST(SerialNumber, PackedDigitsWithoutLeadingZeroPairs) {
    // Zero bytes at the front are dropped as whole pairs, so 00 01 23 45 67 gives 01234567 and
    // keeps the zero inside its first pair. Zero bytes after the first other byte remain, and five
    // zero bytes give an empty text.
    const struct {
        const char* data;
        const char* text;
    } cases[] = {
        {"00 00 12 34 56", "123456"}, {"00 01 23 45 67", "01234567"}, {"00 12 00 34 00", "12003400"},
        {"00 00 00 00 00", ""},       {"00 00 00 00 05", "05"},       {"12 34 56 78 90", "1234567890"},
        {"00 AB 00 00 00", ":;000000"},
    };
    for (const auto& c : cases) {
        // The old text must be replaced, not added to, which matters most in the all-zero row,
        // where nothing is written in its place.
        RWCString text("stale");
        EXPECT_TRUE(blockFrom(hex(std::string("45 ") + c.data)).serialNumberText(text));
        EXPECT_EQ(text, c.text) << c.data;
    }
    // Kind and length are the caller's to check.
    RWCString text;
    // A short block without data is accepted too: it returns true with an empty text, so a true
    // result doesn't prove that a serial number was there.
    EXPECT_TRUE(blockFrom(hex("00")).serialNumberText(text));
    EXPECT_EQ(text, "");
}

TEST(SerialNumber, BcdByteText) {
    // Each half of the byte is added to the character 0 without a range check, so the halves A to
    // F give the characters that follow 9: AB becomes :; and F0 becomes ?0.
    const struct {
        unsigned char byte;
        const char* text;
    } cases[] = {{0x00, "00"}, {0x09, "09"}, {0x42, "42"}, {0x99, "99"}, {0xAB, ":;"}, {0xCD, "<="}, {0xEF, ">?"},
                 {0xF0, "?0"}};
    for (const auto& c : cases) EXPECT_EQ(XBPITeleBlock::bcdByteText(c.byte), c.text) << int(c.byte);
}

// ---------------------------------------------------------------------------------------------
// Readable form

TEST(TelegramDescribe, OneLinePerTelegram) {
    const std::string z8 = "00 00 00 00 00 00 00 00";
    // Status flags are named in a fixed order, not by position: in 00 04 18 46 00 01, 04 is
    // temp-error, 18 is error and calib, 46 is busy, error1 and error2, and the last 01
    // calib-diff. Numbers are printed with the block's own decimals. The not-a-number marker
    // replaces the number but keeps unit, code and stability. A status of another length shows its
    // bytes without flags.
    const struct {
        std::string content;
        const char* text;
    } cases[] = {
        {"41 00", "type 0x41 | short[0] OK"},
        {"41 01 04", "type 0x41 | short[1] 04 function number invalid"},
        {"61 48 " + z8 + " 48 41 20 00 00 00 20 03 04",
         "type 0x61 | status[8] 00 00 00 00 00 00 00 00 | value[8] 10.00 kg gross stable"},
        {"61 48 00 04 18 46 00 01 00 00",
         "type 0x61 | status[8] 00 04 18 46 00 01 00 00 busy error temp-error error1 error2 calib calib-diff"},
        {"61 48 " + z8 + " 48 C1 45 85 1E B8 30 03 45",
         "type 0x61 | status[8] 00 00 00 00 00 00 00 00 | value[8] -12.345 kg net unstable"},
        {"61 48 42 C8 00 00 00 10 03 08 48 40 20 00 00 00 10 02 0A 48 00 00 00 00 00 00 05 0C",
         "type 0x61 | value[8] 100.0 kg tare stable | value[8] 2.5 g appl1-preset stable"
         " | value[8] 0 lb appl2-preset stable"},
        {"61 48 " + z8 + " 48 FF FF 00 00 00 20 03 04",
         "type 0x61 | status[8] 00 00 00 00 00 00 00 00 | value[8] not-a-number kg gross stable"},
        {"41 45 00 01 23 45 67", "type 0x41 | status[5] 00 01 23 45 67"},
        {"42 80 09 18", "type 0x42 (unrecognised) | invalid[0] | function[1] 18"},
        {"61 48 01 02", "type 0x61 | status[2] 01 02 | truncated"},
        {"41", "type 0x41"},
    };
    for (const auto& c : cases) EXPECT_EQ(received(hex(c.content)).describe(), c.text) << c.content;
}

TEST(TelegramDescribe, Requests) {
    XBPITelegram tare(EReqTareValue, VTValueAndUnit(2.5, "kg", 1));
    tare.setAddress(1);
    // The address leads the line when one is set. The number block shows its raw bytes and the
    // value decoded from them, without a unit, since the request doesn't carry one.
    EXPECT_EQ(tare.describe(),
              "address 1 | type 0x01 | function[1] 1D | parameter[1] 01 | number[5] 40 20 00 00 00 = 2.5");
    // The keys request is a single function block with two data bytes, and without an address the
    // line starts with the type.
    EXPECT_EQ(XBPITelegram(EReqKeysOn).describe(), "type 0x01 | function[2] 07 0D");
}

}  // namespace
