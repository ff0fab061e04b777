// decode without a scale: frames cut from every input form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "decode.h"
#include "failure.h"

namespace scalectltest {
namespace {

using namespace scalectl::decode;

// One line per item: [time ]DIR kind: text, as a compact picture of what decode made of it.
std::string picture(const std::vector<Item>& items) {
    // Each item ends in a newline, so comparing the whole string also checks how many items came
    // out and in what order; no items give an empty string.
    std::string s;
    for (const Item& it : items) {
        if (!it.time.empty()) s += it.time + " ";
        // Tests the first character of the name: a direction with an empty name, as for plain hex
        // words, adds no prefix and no stray space.
        if (*directionName(it.direction)) s += std::string(directionName(it.direction)) + " ";
        switch (it.kind) {
        // A telegram is shown by decode's own text, the other kinds by their raw bytes, so a cut
        // at the wrong place shows up in the expected string.
        case ItemKind::Telegram: s += it.text; break;
        case ItemKind::BadCheck: s += "badcheck " + hexText(it.bytes); break;
        case ItemKind::Junk: s += "junk " + hexText(it.bytes); break;
        case ItemKind::Incomplete: s += "incomplete " + hexText(it.bytes); break;
        }
        s += "\n";
    }
    return s;
}

std::string decodeHex(const std::string& hex) { return picture(decodeChunks(parseHexWords({hex}))); }
// The way in for files: parseInput gets nothing but the stream and has to tell a wire trace, a
// driver log and a binary capture apart by their content.
std::string decodeText(const std::string& text) {
    std::istringstream in(text);
    return picture(decodeChunks(parseInput(in)));
}

struct HexCase {
    const char* legend;
    const char* hex;
    const char* expected;
};

// In the good frames the first byte counts the bytes after it and the last is the sum of those
// before it, modulo 256: 04+01+09+18 = 26, and 05+E0+01+09+18 = 107, of which 07 is kept. A new
// row needs its check byte worked out the same way. A length that runs past the end gives junk
// when a good frame follows (40 before 03 41 00 44) and incomplete when none does (06 with three
// bytes left).
const HexCase kHex[] = {
    {"zero request", "04 01 09 18 26", "request type 0x01 | function[1] 18\n"},
    {"addressed request", "05 C1 01 09 18 E8", "request address 1 | type 0x01 | function[1] 18\n"},
    {"address 16", "05 E0 01 09 18 07", "request address 16 | type 0x01 | function[1] 18\n"},
    {"preset tare value", "0C 01 09 1D 21 01 35 40 20 00 00 00 EA",
     "request type 0x01 | function[1] 1D | parameter[1] 01 | number[5] 40 20 00 00 00 = 2.5\n"},
    {"acknowledgement", "03 41 00 44", "reply type 0x41 | short[0] OK\n"},
    {"error reply with 01 second", "04 41 01 04 4A", "reply type 0x41 | short[1] 04 function number invalid\n"},
    {"glued and 0x forms", "0x4 0x1 0x9 0x18 0x26 03410044",
     "request type 0x01 | function[1] 18\nreply type 0x41 | short[0] OK\n"},
    {"bad check before a frame", "03 41 00 45 03 41 00 44", "badcheck 03 41 00 45\nreply type 0x41 | short[0] OK\n"},
    {"bad check at the end", "03 41 00 45", "badcheck 03 41 00 45\n"},
    {"leading garbage", "FF 00 04 01 09 18 26", "junk FF 00\nrequest type 0x01 | function[1] 18\n"},
    {"cut short", "06 01 09 30", "incomplete 06 01 09 30\n"},
    {"long length byte before a frame", "40 03 41 00 44", "junk 40\nreply type 0x41 | short[0] OK\n"},
};

TEST(Decode, HexTable) {
    for (const HexCase& c : kHex) EXPECT_EQ(decodeHex(c.hex), c.expected) << c.legend;
}

TEST(Decode, BadHexIsAUsageError) {
    try {
        parseHexWords({"06", "0x123"});
        // Reached only when nothing was thrown. 06 is a good word, so the message has to single
        // out the second one.
        FAIL();
    } catch (const scalectl::Failure& f) {
        EXPECT_EQ(f.code(), scalectl::kExitUsage);
        EXPECT_NE(std::string(f.what()).find("0x123"), std::string::npos);
    }
}

TEST(Decode, WireTraceWithFramesAcrossLinesAndPorts) {
    const std::string trace =
        "# 12.300120 port 1 open (9600 8O1)\n"
        "12.345678 TX 04 01 09 18 26\n"
        "12.350000 RX 03 41\n"  // one reply in two runs
        "12.351000 RX 00 44\n"
        "p2 12.360000 TX 04 01 09 18 26\n"
        "p2 12.361000 RX 03 41 00 44\n";
    // The reply cut into two runs is one item with the time of its first run, 12.350000. The port
    // prefix p2 stays part of the time, and the # line yields no item.
    EXPECT_EQ(decodeText(trace),
              "12.345678 TX request type 0x01 | function[1] 18\n"
              "12.350000 RX reply type 0x41 | short[0] OK\n"
              "p2 12.360000 TX request type 0x01 | function[1] 18\n"
              "p2 12.361000 RX reply type 0x41 | short[0] OK\n");
}

TEST(Decode, DriverLogWithSilentReadsAndSignExtendedBytes) {
    const std::string log =
        "2026-12-22 05:23:53.100 XBPI/xbpicomm.cpp-120 XBPIComm::sendRequest() 0x5 0xc1 0x1 0x9 0x18 0xe8 \n"
        "2026-12-22 05:23:53.101 XBPI/xbpicomm.cpp-140 XBPIComm::readChar() 0\n"  // nothing arrived
        "XBPI/xbpicomm.cpp-140 XBPIComm::readChar() 3\n"
        "XBPI/xbpicomm.cpp-140 XBPIComm::readChar() 41\n"
        "XBPI/xbpicomm.cpp-140 XBPIComm::readChar() 0\n"  // a real zero inside the frame
        "XBPI/xbpicomm.cpp-140 XBPIComm::readChar() 44\n"
        "XBPI/xbpicomm.cpp-200 XBPIComm::readTelegram(): bcc read = 68, bcc calc = 68\n"
        "XBPI/xbpicomm.cpp-140 XBPIComm::readChar() 4\n"
        "XBPI/xbpicomm.cpp-140 XBPIComm::readChar() ffffffe0\n"
        "XBPI/xbpicomm.cpp-140 XBPIComm::readChar() 1\n"
        "XBPI/xbpicomm.cpp-140 XBPIComm::readChar() 5\n";
    // The zero read between frames is dropped, while the one inside 03 41 00 44 counts. ffffffe0
    // is a negative char printed wide, so its low byte E0 is taken. The last frame announces four
    // bytes and gets three, hence incomplete. Lines without a date give items without a time.
    EXPECT_EQ(decodeText(log),
              "2026-12-22 05:23:53.100 TX request address 1 | type 0x01 | function[1] 18\n"
              "RX reply type 0x41 | short[0] OK\n"
              "RX incomplete 04 E0 01 05\n");
}

// A reply is read in the light of the request before it, port by port.
struct ContextCase {
    const char* name;
    const char* trace;
    std::vector<std::pair<std::string, std::string>> functionAndNote;  // per telegram
};

class DecodeContext : public ::testing::TestWithParam<ContextCase> {};

TEST_P(DecodeContext, RepliesAreNamedAndCheckedByTheirRequest) {
    std::istringstream in(GetParam().trace);
    std::vector<std::pair<std::string, std::string>> got;
    for (const Item& it : decodeChunks(parseInput(in)))
        if (it.kind == ItemKind::Telegram) got.emplace_back(it.function, it.note);
    EXPECT_EQ(got, GetParam().functionAndNote);
}

// The case names become part of the test names, where googletest takes only letters, digits and
// underscores. In EachPortPairsItsOwn the reply on p1 comes after a request on p2 and must still
// be named zero, not serial number.
INSTANTIATE_TEST_SUITE_P(
    Requests, DecodeContext,
    ::testing::Values(
        ContextCase{"WeighIsStatusThenWeight",
                    "1.0 TX 06 01 09 30 09 1E 67\n"
                    "1.1 RX 0B 61 48 00 00 00 00 00 00 00 00 B4\n",  // a status alone
                    {{"weigh (status and weight)", ""}, {"weigh (status and weight)", "the answer to weigh (status and weight) is status then weight"}}},
        ContextCase{"ARefusalNamesTheScalesError",
                    "1.0 TX 04 01 09 18 26\n"
                    "1.1 RX 04 41 01 03 49\n",
                    {{"zero", ""}, {"zero", "refused: error 3 (value underflow/overflow)"}}},
        ContextCase{"ACalibrationReadingIsAValue",
                    "1.0 TX 04 01 09 1E 2C\n"
                    "1.1 RX 0B 61 48 40 A0 00 00 00 30 03 01 C8\n",
                    {{"calibration reading", ""}, {"calibration reading", ""}}},
        ContextCase{"EachPortPairsItsOwn",
                    "p1 1.0 TX 04 01 09 18 26\n"
                    "p2 1.0 TX 04 01 09 01 0F\n"
                    "p1 1.1 RX 03 41 00 44\n",
                    {{"zero", ""}, {"serial number", ""}, {"zero", ""}}},
        ContextCase{"AReplyWithoutARequestStaysUnnamed", "1.1 RX 03 41 00 44\n", {{"", ""}}}),
    [](const ::testing::TestParamInfo<ContextCase>& i) { return std::string(i.param.name); });

TEST(Decode, ACalibrationReadingReadsAsAValue) {
    std::istringstream in("1.0 TX 04 01 09 1E 2C\n1.1 RX 0B 61 48 40 A0 00 00 00 30 03 01 C8\n");
    const std::vector<Item> items = decodeChunks(parseInput(in));
    // ASSERT, since items[1] is read next. The 5.000 in its text comes from the bytes 40 A0 00 00,
    // the single-precision float 5.0.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].text, "reply type 0x61 | value[8] 5.000 kg planned stable");
}

TEST(Decode, BinaryCapture) {
    // The length is given because the eighth byte is zero: built from the bare literal, the string
    // would end after seven bytes.
    const std::string capture("\x04\x01\x09\x18\x26\x03\x41\x00\x44", 9);
    EXPECT_EQ(decodeText(capture), "request type 0x01 | function[1] 18\nreply type 0x41 | short[0] OK\n");
}

}  // namespace
}  // namespace scalectltest
