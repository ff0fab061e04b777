// Receive coalescing against a fake clock and a scripted line: when bytes are handed over, in
// what pieces, and that time-outs stay what they were.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "kxconfig.h"
#include "kxrsc.h"
#include "kxserial.h"
#include "rx_coalesce.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using kxhost::RxCoalescer;
using kxhost::RxTime;
using Bytes = std::vector<unsigned char>;
using Duration = std::chrono::steady_clock::duration;

// 9600 8O1.
const std::chrono::nanoseconds kChar = 1145833ns;

class FakeClock : public kxhost::RxClock {
public:
    RxTime now() const override { return now_; }
    void sleepUntil(RxTime until) override {
        ++sleeps;
        if (until > now_) now_ = until;
    }
    void advance(Duration d) { now_ += d; }
    void set(RxTime t) { now_ = t; }
    int sleeps = 0;

private:
    RxTime now_ = RxTime() + 1000s;
};

// Bytes that arrive at given moments of the fake clock. A read that has to wait moves the clock to
// the next arrival or to its deadline, as a poll() would.
class ScriptedLine : public kxhost::RxByteSource {
public:
    explicit ScriptedLine(FakeClock& clock) : clock_(clock) {}

    // `bytes` arrive one character time apart, the first `after` from now.
    void send(const Bytes& bytes, Duration after = Duration::zero()) {
        RxTime at = clock_.now() + after;
        for (unsigned char b : bytes) {
            pending_.push_back({at, b});
            at += kChar;
        }
    }
    RxTime arrivalOfLast() const { return pending_.back().at; }

    std::size_t readUntil(unsigned char* buffer, std::size_t max, RxTime deadline) override {
        ++reads;
        if (pending_.empty() || pending_.front().at > clock_.now()) {
            if (pending_.empty() || pending_.front().at > deadline) {
                if (deadline > clock_.now()) clock_.set(deadline);
                return 0;
            }
            clock_.set(pending_.front().at);
        }
        std::size_t n = 0;
        while (n < max && !pending_.empty() && pending_.front().at <= clock_.now()) {
            buffer[n++] = pending_.front().byte;
            pending_.pop_front();
        }
        return n;
    }
    int reads = 0;

private:
    struct Arrival {
        RxTime at;
        unsigned char byte;
    };
    FakeClock& clock_;
    std::deque<Arrival> pending_;
};

// One read, what it gave and when it returned.
struct Piece {
    Bytes bytes;
    RxTime at;
};

Piece readOnce(RxCoalescer& rx, ScriptedLine& line, FakeClock& clock, int timeoutMs = 10, std::size_t max = 256) {
    unsigned char buffer[256];
    const std::size_t n = rx.read(line, buffer, max, timeoutMs);
    return {Bytes(buffer, buffer + n), clock.now()};
}

// Reads until a read times out, as the port does while a reply comes in.
std::vector<Piece> readReply(RxCoalescer& rx, ScriptedLine& line, FakeClock& clock, std::size_t max = 256) {
    std::vector<Piece> pieces;
    for (;;) {
        Piece p = readOnce(rx, line, clock, 10, max);
        if (p.bytes.empty()) break;
        pieces.push_back(p);
    }
    return pieces;
}

Bytes reply(std::size_t n) {
    Bytes b;
    for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(0x40 + i));
    return b;
}

Bytes joined(const std::vector<Piece>& pieces) {
    Bytes all;
    for (const Piece& p : pieces) all.insert(all.end(), p.bytes.begin(), p.bytes.end());
    return all;
}

TEST(RxCoalesceTest, FirstByteAfterAQuietLineIsHandedOverAtOnce) {
    for (int batch : {0, 1, 4, 8}) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        FakeClock clock;
        ScriptedLine line(clock);
        RxCoalescer rx(batch, kChar, clock);
        // Quiet from the start.
        line.send({0x15}, 3ms);
        RxTime expected = line.arrivalOfLast();
        Piece p = readOnce(rx, line, clock);
        EXPECT_EQ(p.bytes, Bytes{0x15});
        EXPECT_EQ(p.at, expected);
        // Quiet after a read that timed out.
        EXPECT_TRUE(readOnce(rx, line, clock).bytes.empty());
        line.send({0x16}, 2ms);
        expected = line.arrivalOfLast();
        p = readOnce(rx, line, clock);
        EXPECT_EQ(p.bytes, Bytes{0x16});
        EXPECT_EQ(p.at, expected);
        // The line turned around (a request written) right after bytes came.
        line.send({0x17});
        EXPECT_EQ(readOnce(rx, line, clock).bytes, Bytes{0x17});
        const unsigned char request = 0x05;
        rx.written(&request, 1);
        line.send({0x18}, kChar);
        expected = line.arrivalOfLast();
        p = readOnce(rx, line, clock);
        EXPECT_EQ(p.bytes, Bytes{0x18});
        EXPECT_EQ(p.at, expected);
    }
}

TEST(RxCoalesceTest, BurstIsDeliveredInOrderAndWholeInFewerReads) {
    struct Case {
        int batch;
        std::size_t bufferSize;
        std::size_t maxPieces;
    };
    for (const Case& c : {Case{0, 256, 21}, Case{1, 256, 21}, Case{2, 256, 11}, Case{4, 256, 6},
                          Case{8, 256, 4}, Case{4, 3, 12}}) {
        SCOPED_TRACE("batch " + std::to_string(c.batch) + ", buffer " + std::to_string(c.bufferSize));
        FakeClock clock;
        ScriptedLine line(clock);
        RxCoalescer rx(c.batch, kChar, clock);
        const Bytes sent = reply(21);
        line.send(sent, 1ms);
        const RxTime last = line.arrivalOfLast();
        const std::vector<Piece> pieces = readReply(rx, line, clock, c.bufferSize);
        EXPECT_EQ(joined(pieces), sent);
        EXPECT_LE(pieces.size(), c.maxPieces);
        // The last byte is held at most batch character times (one more for the read that
        // found the previous one).
        ASSERT_FALSE(pieces.empty());
        EXPECT_LE(pieces.back().at - last, kChar * c.batch);
    }
}

TEST(RxCoalesceTest, NothingIsHeldPastTheReadTimeOut) {
    // A batch longer than the time-out: the wait ends at the time-out, with what has come.
    for (int timeoutMs : {0, 1, 2, 5}) {
        SCOPED_TRACE("time-out " + std::to_string(timeoutMs) + " ms");
        FakeClock clock;
        ScriptedLine line(clock);
        RxCoalescer rx(8, kChar, clock);
        line.send({1, 2});
        EXPECT_EQ(readOnce(rx, line, clock).bytes, Bytes{1});
        const RxTime start = clock.now();
        const Piece p = readOnce(rx, line, clock, timeoutMs);
        EXPECT_LE(p.at - start, std::chrono::milliseconds(timeoutMs));
        if (timeoutMs >= 2) {
            EXPECT_EQ(p.bytes, Bytes{2});
        } else if (p.bytes.empty()) {
            // What had not come yet comes with a later read.
            EXPECT_EQ(readOnce(rx, line, clock).bytes, Bytes{2});
        }
    }
}

TEST(RxCoalesceTest, SilentLineTimesOutAfterExactlyTheReadTimeOut) {
    for (int batch : {0, 4, 8}) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        FakeClock clock;
        ScriptedLine line(clock);
        RxCoalescer rx(batch, kChar, clock);
        // Quiet line.
        RxTime start = clock.now();
        EXPECT_TRUE(readOnce(rx, line, clock).bytes.empty());
        EXPECT_EQ(clock.now() - start, 10ms);
        // Right after bytes came, then nothing: the wait for more ends at the same time-out.
        line.send({7, 8, 9});
        std::size_t got = 0;
        while (got < 3) got += readOnce(rx, line, clock).bytes.size();
        start = clock.now();
        EXPECT_TRUE(readOnce(rx, line, clock).bytes.empty());
        EXPECT_EQ(clock.now() - start, 10ms);
        // A time-out of 0 only looks.
        start = clock.now();
        EXPECT_TRUE(readOnce(rx, line, clock, 0).bytes.empty());
        EXPECT_EQ(clock.now(), start);
    }
}

TEST(RxCoalesceTest, BatchZeroReadsEveryArrivalAsItComes) {
    FakeClock clock;
    ScriptedLine line(clock);
    RxCoalescer rx(0, kChar, clock);
    line.send(reply(5), 2ms);
    std::vector<RxTime> arrivals;
    for (int i = 0; i < 5; ++i) arrivals.push_back(clock.now() + 2ms + kChar * i);
    const std::vector<Piece> pieces = readReply(rx, line, clock);
    ASSERT_EQ(pieces.size(), 5u);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(pieces[i].bytes, Bytes{static_cast<unsigned char>(0x40 + i)});
        EXPECT_EQ(pieces[i].at, arrivals[i]);
    }
    EXPECT_EQ(clock.sleeps, 0);
    EXPECT_EQ(line.reads, 6);  // one per byte and the time-out
}

TEST(RxCoalesceTest, CallerThatComesBackLateWaitsNoLonger) {
    FakeClock clock;
    ScriptedLine line(clock);
    RxCoalescer rx(4, kChar, clock);
    line.send(reply(6));
    EXPECT_EQ(readOnce(rx, line, clock).bytes.size(), 1u);
    clock.advance(kChar * 5);  // busy elsewhere; everything has come
    const RxTime back = clock.now();
    const Piece p = readOnce(rx, line, clock);
    EXPECT_EQ(p.bytes.size(), 5u);
    EXPECT_EQ(p.at, back);
    EXPECT_EQ(clock.sleeps, 0);
}

// A request written, an answer of `length` bytes 2 ms later, read until the line times out.
struct Exchange {
    std::vector<Piece> pieces;
    std::vector<RxTime> arrivals;  // of each byte sent
    int idleSleeps = 0;            // sleeps of the read that timed out at the end
    Duration idleWait{};           // and how long it waited
};

Exchange exchange(RxCoalescer& rx, ScriptedLine& line, FakeClock& clock, const Bytes& request, std::size_t length) {
    Exchange e;
    rx.written(request.data(), request.size());
    const Bytes answer = reply(length);
    line.send(answer, 2ms);
    for (std::size_t i = 0; i < length; ++i) e.arrivals.push_back(clock.now() + 2ms + kChar * static_cast<int>(i));
    for (;;) {
        const int sleeps = clock.sleeps;
        const RxTime start = clock.now();
        Piece p = readOnce(rx, line, clock);
        if (p.bytes.empty()) {
            e.idleSleeps = clock.sleeps - sleeps;
            e.idleWait = clock.now() - start;
            break;
        }
        e.pieces.push_back(p);
    }
    return e;
}

// The longest any byte of the answer waited between its arrival and its hand-over.
Duration longestHold(const Exchange& e) {
    Duration longest{};
    std::size_t i = 0;
    for (const Piece& p : e.pieces)
        for (std::size_t k = 0; k < p.bytes.size(); ++k, ++i) longest = std::max(longest, p.at - e.arrivals.at(i));
    return longest;
}

TEST(RxCoalesceTest, AnAnswerAsLongAsLastTimeIsHandedOverWhenItsLastByteArrives) {
    const Bytes weigh = {0x06, 0x01, 0x09}, tare = {0x04, 0x02};
    for (std::size_t length : {4u, 12u, 21u, 30u}) {
        SCOPED_TRACE("answer of " + std::to_string(length) + " bytes");
        FakeClock clock;
        ScriptedLine line(clock);
        RxCoalescer rx(4, kChar, clock);
        // The first time, the answer's end waits for its window; after it, one more window
        // passes before the wait for a next byte.
        const Exchange first = exchange(rx, line, clock, weigh, length);
        EXPECT_EQ(joined(first.pieces), reply(length));
        EXPECT_LE(longestHold(first), kChar * 4);
        // Another request in between has its own answer.
        EXPECT_EQ(joined(exchange(rx, line, clock, tare, 7).pieces), reply(7));
        for (int again = 0; again < 2; ++again) {
            const Exchange e = exchange(rx, line, clock, weigh, length);
            EXPECT_EQ(joined(e.pieces), reply(length));
            // The first byte at once, the rest in one wait to its last byte, cut in pieces only
            // by the read time-out of 10 ms ...
            const std::size_t timeOuts = static_cast<std::size_t>((kChar * static_cast<int>(length - 1)) / 10ms);
            EXPECT_LE(e.pieces.size(), 2 + timeOuts);
            EXPECT_EQ(e.pieces.front().at, e.arrivals.front());
            // ... the last byte handed over within an eighth of a character time of its arrival ...
            EXPECT_LE(e.pieces.back().at - e.arrivals.back(), kChar / 8);
            EXPECT_LE(longestHold(e), 10ms);
            // ... and the read after it waits for the next byte at once, for exactly the time-out.
            EXPECT_EQ(e.idleSleeps, 0);
            EXPECT_EQ(e.idleWait, 10ms);
        }
    }
}

TEST(RxCoalesceTest, AnAnswerOfAnotherLengthThanLastTimeIsWholeAndNotHeldPastTheTimeOut) {
    const Bytes request = {0x06, 0x01, 0x09};
    struct Step {
        std::size_t length;
        const char* what;
        Duration lastHeld;  // at most, for the answer's last byte
    };
    FakeClock clock;
    ScriptedLine line(clock);
    RxCoalescer rx(4, kChar, clock);
    for (const Step& s : {Step{12, "first", kChar * 4}, Step{20, "longer", kChar * 4},
                          Step{20, "as long", kChar / 8}, Step{6, "shorter", 10ms}, Step{6, "as short", kChar / 8},
                          Step{1, "one byte", 10ms}, Step{0, "none", {}}, Step{21, "after none", kChar * 4}}) {
        SCOPED_TRACE(s.what);
        const Exchange e = exchange(rx, line, clock, request, s.length);
        EXPECT_EQ(joined(e.pieces), reply(s.length));
        if (!e.pieces.empty()) {
            EXPECT_LE(e.pieces.back().at - e.arrivals.back(), s.lastHeld);
        }
        EXPECT_LE(longestHold(e), 10ms);
        EXPECT_EQ(e.idleWait, 10ms);  // a time-out stays exactly the time-out
    }
    // Bytes that come while nothing was asked answer no request: windows as before.
    line.send(reply(12), 1ms);
    const RxTime last = line.arrivalOfLast();
    const std::vector<Piece> pieces = readReply(rx, line, clock);
    EXPECT_EQ(joined(pieces), reply(12));
    EXPECT_LE(pieces.back().at - last, kChar * 4);
}

TEST(RxCoalesceTest, ALastByteLaterThanDueIsHandedOverAsItComes) {
    const Bytes request = {0x06, 0x01, 0x09};
    FakeClock clock;
    ScriptedLine line(clock);
    RxCoalescer rx(4, kChar, clock);
    ASSERT_EQ(joined(exchange(rx, line, clock, request, 12).pieces), reply(12));
    // The same answer again, but the sender pauses before its last byte.
    rx.written(request.data(), request.size());
    Bytes answer = reply(12);
    const unsigned char lastByte = answer.back();
    answer.pop_back();
    line.send(answer, 1ms);
    line.send({lastByte}, 1ms + kChar * 13);
    const RxTime lastArrival = line.arrivalOfLast();
    const std::vector<Piece> pieces = readReply(rx, line, clock);
    EXPECT_EQ(joined(pieces), reply(12));
    EXPECT_EQ(pieces.back().at, lastArrival);
}

TEST(RxCoalesceTest, CharacterTimeFollowsTheFrame) {
    struct Case {
        unsigned long baud;
        int dataBits;
        char parity;
        int stopBits;
        long long ns;
    };
    for (const Case& c : {Case{9600, 8, 'O', 1, 1145833}, Case{9600, 8, 'N', 1, 1041666},
                          Case{19200, 7, 'E', 2, 572916}, Case{1200, 8, 'N', 1, 8333333}}) {
        CIOConfig config;
        config.setulBaudrate(c.baud);
        config.setnDataBits(c.dataBits);
        config.setchParity(c.parity);
        config.setnStopBits(c.stopBits);
        EXPECT_EQ(kxhost::characterTime(config).count(), c.ns) << c.baud << " " << c.parity;
    }
}

class RxBatchSettingTest : public ::testing::Test {
protected:
    void SetUp() override { KXConfig::clear(); }
    void TearDown() override { KXConfig::clear(); }
};

TEST_F(RxBatchSettingTest, RangeAndBadValues) {
    EXPECT_EQ(kxhost::rxBatchCharsSetting(), kxhost::kRxBatchCharsDefault);
    struct Case {
        const char* text;
        int expected;
        const char* logged;  // nullptr: nothing logged
    };
    const std::string fallback = "using the default " + std::to_string(kxhost::kRxBatchCharsDefault);
    for (const Case& c : {Case{"0", 0, nullptr}, Case{"1", 1, nullptr}, Case{"8", 8, nullptr},
                          Case{"9", kxhost::kRxBatchCharsDefault, "rxBatchChars = '9' is outside 0-8"},
                          Case{"-1", kxhost::kRxBatchCharsDefault, "rxBatchChars = '-1' is outside 0-8"},
                          Case{"four", kxhost::kRxBatchCharsDefault, "rxBatchChars = 'four' is not a number"},
                          Case{"2.5", kxhost::kRxBatchCharsDefault, "rxBatchChars = '2.5' is not a whole number"}}) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        KXConfig::set("HOST", "SERIAL", "rxBatchChars", c.text);
        EXPECT_EQ(kxhost::rxBatchCharsSetting(), c.expected);
        if (c.logged) {
            EXPECT_EQ(log.count(c.logged), 1u) << log.text();
            EXPECT_EQ(log.count(fallback), 1u) << log.text();
        } else {
            EXPECT_TRUE(log.lines().empty()) << log.text();
        }
    }
}

}  // namespace
