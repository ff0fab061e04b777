// The simulator's codec: value format, check byte, address bytes, request parsing, and the frame
// assembler that finds frames in a byte stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "sim_test_util.h"
#include "wire.h"

using namespace xbpisim::wire;
using simtest::hex;
using simtest::show;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Turns the fixed-size result of the encoders into Bytes, which show() can print for comparison.
Bytes arr(const std::array<uint8_t, 5>& a) { return Bytes(a.begin(), a.end()); }

TEST(SimWireValue, EncodesKnownValues) {
  // The first four bytes follow the IEEE single layout and the fifth carries eight more mantissa
  // bits. 0.1 ends in CC CC because the rest is cut off; rounding would give CD.
  const struct {
    double v;
    const char* bytes;
  } cases[] = {
      {1.0, "3F 80 00 00 00"},    {2.5, "40 20 00 00 00"},   {100.0, "42 C8 00 00 00"},
      {5000.0, "45 9C 40 00 00"}, {0.1, "3D CC CC CC CC"},   {-12.345, "C1 45 85 1E B8"},
      {0.0, "00 00 00 00 00"},    {200.0, "43 48 00 00 00"}, {-1.25, "BF A0 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(show(arr(encodeValue(c.v))), c.bytes);
    // Pins the reference encoder to the same literals, so the random comparison in the next test
    // rests on known results.
    EXPECT_EQ(show(arr(simtest::referenceEncode(c.v))), c.bytes);
  }
}

TEST(SimWireValue, MatchesReferenceEncoderAcrossMagnitudes) {
  // The fixed seed makes a failing value come up again on the next run. The draws reach from about
  // 1e-6 to 1e9 in both signs.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> mant(1.0, 10.0);
  std::uniform_int_distribution<int> exp10(-6, 8), sign(0, 1);
  for (int i = 0; i < 2000; ++i) {
    const double v = (sign(rng) ? -1 : 1) * mant(rng) * std::pow(10.0, exp10(rng));
    ASSERT_EQ(show(arr(encodeValue(v))), show(arr(simtest::referenceEncode(v)))) << v;
  }
}

TEST(SimWireValue, DecodesKnownValuesAndRoundTrips) {
  // The bytes are a temporary that lives until the end of the full expression, long enough for
  // decodeValue to read through the pointer.
  EXPECT_EQ(*decodeValue(hex("41 20 00 00 00").data()), 10.0);
  EXPECT_EQ(*decodeValue(hex("43 48 00 00 00").data()), 200.0);
  // The nearest value below 12.345 that the format holds, so it compares exactly with the decoded
  // result.
  EXPECT_EQ(*decodeValue(hex("41 45 85 1E B8").data()), 12.344999998807907);
  EXPECT_EQ(*decodeValue(hex("00 00 00 00 00").data()), 0.0);
  EXPECT_FALSE(decodeValue(hex("7F 80 00 00 00").data()));  // infinity: no weight
  EXPECT_FALSE(decodeValue(hex("FF C0 00 00 00").data()));  // NaN
  for (double v : {0.001, 1.25, 2.5, 199.999, 0.1, -3.75, 123456.789}) {
    const auto b = encodeValue(v);
    const double back = *decodeValue(b.data());
    // Cutting after 31 mantissa bits loses less than 2^-31 of the value, so 2^-30 leaves a factor
    // of two to spare.
    EXPECT_LE(std::fabs(back - v), std::fabs(v) * std::ldexp(1.0, -30)) << v;
    EXPECT_LE(std::fabs(back), std::fabs(v)) << "cut off, never rounded up: " << v;
  }
}

TEST(SimWireFrame, CheckByteAndFraming) {
  // The check byte is the sum of the length byte and the content, modulo 256. With no content the
  // length byte is 1, for the check byte itself, so the sum is 1. The null pointer is fine because
  // no byte is read.
  EXPECT_EQ(checkByte(nullptr, 0), 0x01);
  // Worked through in hex: three content bytes plus the check byte give length 04, and 04 + 01 +
  // 09 + 18 = 26.
  EXPECT_EQ(show(frame(hex("01 09 18"))), "04 01 09 18 26");
  EXPECT_EQ(show(frame(hex("C1 01 09 18"))), "05 C1 01 09 18 E8");
  EXPECT_EQ(show(frame(hex("01 09 30 09 1E"))), "06 01 09 30 09 1E 67");
  EXPECT_EQ(show(frame(hex("41 00"))), "03 41 00 44");
  // 255 content bytes and the check byte would need a length of 256, which does not fit in the
  // length byte.
  EXPECT_THROW(frame(Bytes(255, 1)), std::length_error);
}

TEST(SimWireAddress, AddressBytes) {
  // The rows sit at the edges of the mapping: 15 is the last address counted from C0, 16 the first
  // counted from D0, 47 reaches FF, and 48 wraps round to 00.
  const struct {
    int address;
    int byte;  // -1: no address byte
  } cases[] = {{0, -1},    {1, 0xC1},  {15, 0xCF},  {16, 0xE0},  {31, 0xEF},
               {47, 0xFF}, {48, 0x00}, {49, 0x01},  {241, 0xC1}, {255, 0xCF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto b = addressByte(static_cast<uint8_t>(c.address));
    if (c.byte < 0) EXPECT_FALSE(b);
    else EXPECT_EQ(b.value_or(0x55), c.byte);
  }
}

TEST(SimWireRequest, ParsesAddressAndBlocks) {
  // A first byte is taken as an address when it is not 01 or when another 01 follows it, so "01 01
  // 09 18" has address 01 while "01 09 18" has none. Blocks read before an error are kept: with
  // the number cut short, the 09 49 block still counts.
  const struct {
    const char* legend;
    const char* content;
    ParseError error;
    int address;  // -1: none
    size_t blocks;
  } cases[] = {
      {"zero, no address", "01 09 18", ParseError::None, -1, 1},
      {"zero, address 1", "C1 01 09 18", ParseError::None, 0xC1, 1},
      {"address 48 is byte 00", "00 01 09 18", ParseError::None, 0x00, 1},
      {"address 49 is byte 01", "01 01 09 18", ParseError::None, 0x01, 1},
      {"clear tare", "01 09 13 21 02 09 13 21 01 09 13 21 00", ParseError::None, -1, 6},
      {"preset tare", "01 09 1D 21 01 35 40 20 00 00 00", ParseError::None, -1, 3},
      {"keys on", "01 0A 07 0D", ParseError::None, -1, 1},
      {"type only", "01", ParseError::None, -1, 0},
      {"empty", "", ParseError::Empty, -1, 0},
      {"a reply, not a request", "41 00", ParseError::NotARequest, 0x41, 0},
      {"address byte only", "C1", ParseError::NotARequest, 0xC1, 0},
      {"no block starts with 04", "01 09 18 04", ParseError::BadBlockType, -1, 1},
      {"no block starts with 80", "01 80", ParseError::BadBlockType, -1, 0},
      {"number cut short", "01 09 49 35 43 48", ParseError::Truncated, -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    const auto r = parseRequest(hex(c.content));
    EXPECT_EQ(r.error, c.error) << parseErrorText(r.error);
    if (c.address < 0) EXPECT_FALSE(r.request.addressByte);
    else EXPECT_EQ(r.request.addressByte.value_or(0x55), c.address);
    EXPECT_EQ(r.request.blocks.size(), c.blocks);
  }
  // A block starting with 0A carries two data bytes and is still a function block, like the
  // one-byte kind starting with 09.
  const auto keys = parseRequest(hex("01 0A 07 0C")).request.blocks.at(0);
  EXPECT_EQ(keys.kind, BlockKind::Function);
  EXPECT_EQ(show(keys.data), "07 0C");
}

TEST(SimWireReplyBlocks, SerialNumberAsPackedDigits) {
  // Two digits go in each byte, set to the right of five bytes and filled with zeros on the left.
  // An odd count such as 12345 therefore starts with 01.
  const struct {
    const char* digits;
    const char* block;
  } cases[] = {{"123456", "45 00 00 12 34 56"},
               {"5", "45 00 00 00 00 05"},
               {"0123456789", "45 01 23 45 67 89"},
               {"12345", "45 00 00 01 23 45"}};
  for (const auto& c : cases) EXPECT_EQ(show(bcdBlock(c.digits)), c.block) << c.digits;
}

// One step of feeding the assembler: bytes arriving at a time (ms after the start).
struct Chunk {
  int atMs;
  const char* bytes;
};

// The expected events must match in number, order and bytes. For a rejected or partial frame the
// bytes are those thrown away, which shows where the assembler picked up again.
struct AssemblerCase {
  const char* legend;
  std::vector<Chunk> chunks;
  int expireAtMs;  // a final call of expire(); -1: none
  std::vector<std::pair<FrameAssembler::EventKind, const char*>> events;
};

TEST(SimWireAssembler, FindsFramesAndResynchronises) {
  using K = FrameAssembler::EventKind;
  // A failed check does not throw away everything buffered. In "03 04 01 09 18 26" the 03 claims
  // 04 01 09, but 03 + 04 + 01 is 08, not 09; only the 03 is dropped and the frame behind it is
  // found. A length byte of 20 asks for 33 bytes in all, so the good frame inside it is lost when
  // silence ends the wait.
  const std::vector<AssemblerCase> cases = {
      {"one frame", {{0, "04 01 09 18 26"}}, -1, {{K::Frame, "04 01 09 18 26"}}},
      {"back to back",
       {{0, "04 01 09 18 26 06 01 09 30 09 1E 67"}},
       -1,
       {{K::Frame, "04 01 09 18 26"}, {K::Frame, "06 01 09 30 09 1E 67"}}},
      {"split over reads", {{0, "06 01 09"}, {5, "30 09 1E 67"}}, -1,
       {{K::Frame, "06 01 09 30 09 1E 67"}}},
      {"zeros between frames are skipped", {{0, "00 00 04 01 09 18 26 00"}}, -1,
       {{K::Frame, "04 01 09 18 26"}}},
      {"wrong check byte, then the repetition",
       {{0, "04 01 09 18 27"}, {30, "04 01 09 18 26"}},
       -1,
       {{K::BadCheck, "04 01 09 18 27"}, {K::Frame, "04 01 09 18 26"}}},
      {"a garbage byte before a good frame in one burst",
       {{0, "03 04 01 09 18 26"}},
       -1,
       {{K::BadCheck, "03"}, {K::Frame, "04 01 09 18 26"}}},
      {"a frame cut short, its repetition right behind it",
       {{0, "06 01 09 30"}, {30, "06 01 09 30 09 1E 67"}},
       -1,
       {{K::BadCheck, "06 01 09 30"}, {K::Frame, "06 01 09 30 09 1E 67"}}},
      {"length 1 frame with no content", {{0, "01 01"}}, -1, {{K::Frame, "01 01"}}},
      {"cut short by silence, then the next frame",
       {{0, "06 01 09 30"}, {100, "04 01 09 18 26"}},
       -1,
       {{K::Partial, "06 01 09 30"}, {K::Frame, "04 01 09 18 26"}}},
      {"silence shorter than the time-out keeps the frame", {{0, "06 01 09"}, {49, "30 09 1E 67"}},
       -1, {{K::Frame, "06 01 09 30 09 1E 67"}}},
      {"expire() drops a pending start", {{0, "05 C1 01"}}, 50, {{K::Partial, "05 C1 01"}}},
      {"expire() before the time-out keeps it", {{0, "05 C1 01"}}, 49, {}},
      {"garbage that swallows a frame is dropped whole after silence",
       {{0, "20 04 01 09 18 26"}, {60, "04 01 09 18 26"}},
       -1,
       {{K::Partial, "20 04 01 09 18 26"}, {K::Frame, "04 01 09 18 26"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    // Each row gets a fresh assembler with a 50 ms time-out. A gap of 49 ms keeps a started frame
    // and 50 ms drops it.
    FrameAssembler a(milliseconds(50));
    const auto t0 = Clock::now();
    std::vector<FrameAssembler::Event> got;
    for (const auto& ch : c.chunks) {
      const Bytes b = hex(ch.bytes);
      // Times are passed in, not measured, so gaps of up to 100 ms need no sleeping. A feed after
      // too long a gap reports the old partial first and then handles the new bytes.
      auto ev = a.feed(b.data(), b.size(), t0 + milliseconds(ch.atMs));
      got.insert(got.end(), ev.begin(), ev.end());
    }
    if (c.expireAtMs >= 0)
      if (auto e = a.expire(t0 + milliseconds(c.expireAtMs))) got.push_back(*e);
    // Must stop the test on a mismatch, because the loop below indexes both lists by the same
    // count.
    ASSERT_EQ(got.size(), c.events.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.events[i].first) << i;
      EXPECT_EQ(show(got[i].bytes), c.events[i].second) << i;
    }
  }
}

TEST(SimWireAssembler, DeadlineFollowsTheLastByte) {
  FrameAssembler a(milliseconds(50));
  const auto t0 = Clock::now();
  // With nothing started there is nothing to time out, so there is no deadline.
  EXPECT_FALSE(a.deadline());
  const Bytes part = hex("06 01");
  a.feed(part.data(), 1, t0);
  a.feed(part.data() + 1, 1, t0 + milliseconds(30));
  ASSERT_TRUE(a.deadline());
  // Counted from the second byte: 30 + 50 = 80 ms. Counting from the first would give 50 and cut
  // off slow but steady senders.
  EXPECT_EQ(*a.deadline(), t0 + milliseconds(80));
}

}  // namespace

namespace {

// Any byte stream: every frame the assembler hands out is whole and checks, every byte fed in
// comes out again (as a frame, a rejected frame, a partial) or is a skipped zero, and nothing is
// left pending after the silence.
TEST(SimWireAssembler, RandomStreamsAreAccountedFor) {
  std::mt19937 rng(5);
  // Gaps run from 0 to 80 ms around the 50 ms time-out, so some streams go on across reads and
  // others are cut by silence.
  std::uniform_int_distribution<int> byte(0, 255), chunk(1, 30), gapMs(0, 80);
  for (int run = 0; run < 200; ++run) {
    FrameAssembler a(milliseconds(50));
    auto t = Clock::now();
    size_t fed = 0, zeros = 0, out = 0;
    auto account = [&](const FrameAssembler::Event& e) {
      out += e.bytes.size();
      if (e.kind == FrameAssembler::EventKind::Frame) {
        // The length byte counts all that follows it, so a whole frame is one byte longer than its
        // value.
        ASSERT_EQ(e.bytes.size(), static_cast<size_t>(e.bytes[0]) + 1);
        // The size less two leaves out the length byte at the front and the check byte at the end.
        ASSERT_EQ(e.bytes.back(), checkByte(e.bytes.data() + 1, e.bytes.size() - 2));
      }
      ASSERT_FALSE(e.bytes.empty());
      // Zeros between frames are skipped, so no event may begin with one, whichever kind it is.
      ASSERT_NE(e.bytes[0], 0);
    };
    for (int c = 0; c < 40; ++c) {
      Bytes b(static_cast<size_t>(chunk(rng)));
      // About one byte in six is forced to 04. Purely random lengths would mostly ask for long
      // frames; short ones finish, and so get checked, much more often.
      for (auto& x : b) x = static_cast<uint8_t>(byte(rng) < 40 ? 0x04 : byte(rng));
      fed += b.size();
      zeros += static_cast<size_t>(std::count(b.begin(), b.end(), 0));
      t += milliseconds(gapMs(rng));
      for (const auto& e : a.feed(b.data(), b.size(), t)) account(e);
    }
    // Exactly one time-out after the last feed, which is enough for whatever is still pending to
    // come out as a partial.
    if (auto e = a.expire(t + milliseconds(50))) account(*e);
    EXPECT_FALSE(a.pending());
    // Zeros inside frames come out with them; only zeros between frames are skipped.
    EXPECT_LE(fed - out, zeros);
  }
}

}  // namespace
