// The shared-line arbiter (host/line/line.cpp) against a fake line and a clock of the test's own, so that
// holds, time-outs and the bound pass without real waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_line_clock.h"
#include "kxexc.h"
#include "kxline.h"
#include "kxserialbackend.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

using FakeClock = xbpitest::FakeLineClock;

// One line with whatever is on it: bytes that have arrived, and an answer for each write.
struct FakeWire {
    std::mutex m;
    std::string input;          // arrived, not yet read
    std::vector<std::string> written;
    std::function<std::string(const std::string&)> answer;  // reply to a write ("" : none)
    bool echo = false;
    bool babble = false;        // every read brings a byte
    int flushes = 0;
    std::shared_ptr<FakeClock> clock;
    std::function<void()> onQuiet;  // called when a read finds nothing (outside the wire's lock)
    // Bytes that arrive at a time of the fake clock: a read that waits reaches them.
    std::multimap<KXLineClock::TimePoint, std::string> later;

    void arrive(const std::string& bytes) {
        std::lock_guard<std::mutex> lock(m);
        input += bytes;
    }
    void arriveIn(std::chrono::milliseconds after, const std::string& bytes) {
        std::lock_guard<std::mutex> lock(m);
        later.emplace(clock->now() + after, bytes);
    }
    std::vector<std::string> writes() {
        std::lock_guard<std::mutex> lock(m);
        return written;
    }
    int flushCount() {
        std::lock_guard<std::mutex> lock(m);
        return flushes;
    }
};

class FakeBackend : public KXSerialBackend {
public:
    explicit FakeBackend(std::shared_ptr<FakeWire> w) : w_(std::move(w)) {}
    std::size_t read(unsigned char* buffer, std::size_t max, int timeoutMs) override {
        std::unique_lock<std::mutex> lock(w_->m);
        if (w_->babble) w_->input += 'x';
        if (w_->input.empty() && !w_->later.empty() &&
            w_->later.begin()->first <= w_->clock->now() + std::chrono::milliseconds(timeoutMs)) {
            const auto due = w_->later.begin();
            if (due->first > w_->clock->now()) w_->clock->advance(due->first - w_->clock->now());
            w_->input += due->second;
            w_->later.erase(due);
        }
        if (w_->input.empty()) {
            w_->clock->advance(std::chrono::milliseconds(timeoutMs));
            std::function<void()> hook = w_->onQuiet;
            lock.unlock();
            if (hook) hook();
            return 0;
        }
        const std::size_t n = std::min(max, w_->input.size());
        std::copy(w_->input.begin(), w_->input.begin() + static_cast<long>(n), buffer);
        w_->input.erase(0, n);
        w_->clock->advance(std::chrono::microseconds(1146) * static_cast<long>(n));
        return n;
    }
    bool write(const unsigned char* bytes, std::size_t count, int) override {
        std::lock_guard<std::mutex> lock(w_->m);
        const std::string frame(reinterpret_cast<const char*>(bytes), count);
        w_->written.push_back(frame);
        w_->clock->advance(std::chrono::microseconds(1146) * static_cast<long>(count));
        if (w_->echo) w_->input += frame;
        if (w_->answer) w_->input += w_->answer(frame);
        return true;
    }
    void flushInput() override {
        std::lock_guard<std::mutex> lock(w_->m);
        w_->input.clear();
        ++w_->flushes;
    }

private:
    std::shared_ptr<FakeWire> w_;
};

// Waits (really, but only for a state, never timed) until `done` holds; false after 10 s.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 10000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

class SharedLine : public ::testing::Test {
protected:
    SharedLine() {
        wire->clock = clock;
        line = std::make_shared<KXSharedLine>("fake", std::make_unique<FakeBackend>(wire), clock);
    }

    static bool send(KXSerialBackend& port, const std::string& bytes) {
        return port.write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 10);
    }
    static std::string take(KXSerialBackend& port) {
        unsigned char buffer[256];
        const std::size_t n = port.read(buffer, sizeof buffer, 10);
        return std::string(reinterpret_cast<const char*>(buffer), n);
    }
    // A write on its own thread, for a port that has to wait for its turn.
    std::future<bool> sendLater(KXSerialBackend& port, const std::string& bytes) {
        const std::size_t before = line->waiting();
        auto f = std::async(std::launch::async, [&port, bytes] { return send(port, bytes); });
        EXPECT_TRUE(eventually([&] { return line->waiting() > before; }));
        return f;
    }

    // Port 1 (`a`) sends and holds the line while `b` waits; `a` keeps it through `reads` silent
    // reads, and the last of them hands it to `b`.
    void keepsItsTurnForSilentReads(KXSerialBackend& a, KXSerialBackend& b, int reads) {
        ASSERT_TRUE(send(a, "A1"));
        auto bDone = sendLater(b, "B1");
        for (int read = 1; read < reads; ++read) {
            EXPECT_EQ(take(a), "");
            EXPECT_EQ(line->holderPort(), 1) << "after silent read " << read;
        }
        EXPECT_EQ(take(a), "");
        ASSERT_TRUE(bDone.get());
        EXPECT_EQ(line->holderPort(), 2);
        EXPECT_EQ(line->stats().releasedSilent, 1u);
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeWire> wire = std::make_shared<FakeWire>();
    std::shared_ptr<KXSharedLine> line;
};

TEST_F(SharedLine, WriteWaitsUntilTheHoldersReplyIsCompleteAndTheLineQuiet) {
    auto a = line->attach(1), b = line->attach(2);
    wire->answer = [](const std::string& req) { return "reply to " + req; };
    ASSERT_TRUE(send(*a, "A1"));
    EXPECT_EQ(line->holderPort(), 1);
    auto bDone = sendLater(*b, "B1");
    EXPECT_EQ(take(*a), "reply to A1");
    EXPECT_EQ(line->holderPort(), 1) << "the reply may go on; the line is not quiet yet";
    EXPECT_EQ(bDone.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(take(*a), "");  // quiet: the exchange is over
    ASSERT_TRUE(bDone.get());
    EXPECT_EQ(line->holderPort(), 2);
    EXPECT_EQ(wire->writes(), (std::vector<std::string>{"A1", "B1"}));
    EXPECT_EQ(take(*b), "reply to B1");
    EXPECT_EQ(line->stats().releasedReplied, 1u);
    EXPECT_EQ(line->stats().repliesByPort, (std::map<int, std::uint64_t>{{1, 1}, {2, 1}}));
}

TEST_F(SharedLine, BytesGoToTheHolderOnlyAndOthersFlushesLeaveThemThere) {
    auto a = line->attach(1), b = line->attach(2);
    ASSERT_TRUE(send(*a, "A1"));
    wire->arrive("for A");
    EXPECT_EQ(take(*b), "") << "another port's read is answered as on a quiet line";
    const int flushes = wire->flushCount();
    b->flushInput();
    EXPECT_EQ(wire->flushCount(), flushes);
    EXPECT_EQ(take(*a), "for A");
    a->flushInput();  // the holder's flush is a real one
    EXPECT_EQ(wire->flushCount(), flushes + 1);
    const auto s = line->stats();
    EXPECT_EQ(s.quietReads, 1u);
    EXPECT_EQ(s.ignoredFlushes, 1u);
    EXPECT_EQ(clock->quietReads.load(), 1);
}

TEST_F(SharedLine, WithoutAReplyTheHolderKeepsTheLineForItsWholeReplyWindow) {
    auto a = line->attach(1), b = line->attach(2);
    keepsItsTurnForSilentReads(*a, *b, 3);
    // The silent port's next try waits for its turn like any other.
    auto aAgain = sendLater(*a, "A2");
    EXPECT_EQ(take(*b), "");
    EXPECT_EQ(take(*b), "");
    EXPECT_EQ(take(*b), "");
    EXPECT_TRUE(aAgain.get());
}

TEST_F(SharedLine, TheHoldersEchoIsNoReply) {
    auto a = line->attach(1), b = line->attach(2);
    wire->echo = true;
    ASSERT_TRUE(send(*a, "\x06\xC1\x01\x09\x30\x09"));
    auto bDone = sendLater(*b, "B1");
    EXPECT_EQ(take(*a), "\x06\xC1\x01\x09\x30\x09") << "the holder reads its echo as on a private line";
    EXPECT_EQ(take(*a), "");
    EXPECT_EQ(line->holderPort(), 1) << "echo alone: the reply may still come";
    EXPECT_EQ(line->stats().repliesByPort.count(1), 0u) << "the echo is no answer";
    wire->arrive("\x03\x41\x00\x44");
    EXPECT_EQ(take(*a), "\x03\x41\x00\x44");
    EXPECT_EQ(take(*a), "");
    EXPECT_TRUE(bDone.get());
    EXPECT_EQ(line->stats().releasedReplied, 1u);
}

TEST_F(SharedLine, AReplyThatBeginsLikeTheRequestIsStillAReply) {
    auto a = line->attach(1), b = line->attach(2);
    ASSERT_TRUE(send(*a, "\x06\xC1\x01\x09\x30\x09"));
    auto bDone = sendLater(*b, "B1");
    wire->arrive("\x06\x61\x48");  // same length byte, then a reply
    EXPECT_EQ(take(*a), "\x06\x61\x48");
    EXPECT_EQ(take(*a), "");
    EXPECT_TRUE(bDone.get());
    EXPECT_EQ(line->stats().releasedReplied, 1u);
}

TEST_F(SharedLine, NewHoldOnASharedLineStartsOnAnEmptyInput) {
    auto a = line->attach(1), b = line->attach(2);
    ASSERT_TRUE(send(*a, "A1"));
    const int flushes = wire->flushCount();
    auto bDone = sendLater(*b, "B1");
    wire->arrive("late");
    EXPECT_EQ(take(*a), "late");
    wire->arrive("later still");  // after A's release nobody asked for this
    EXPECT_EQ(take(*a), "later still");
    EXPECT_EQ(take(*a), "");
    ASSERT_TRUE(bDone.get());
    EXPECT_EQ(wire->flushCount(), flushes + 1) << "B's hold began with a flush";
    EXPECT_EQ(take(*b), "");
}

TEST_F(SharedLine, TurnsAreGivenFirstComeFirstServed) {
    auto a = line->attach(1), b = line->attach(2), c = line->attach(3), d = line->attach(4);
    wire->answer = [](const std::string&) { return std::string("r"); };
    ASSERT_TRUE(send(*a, "A1"));
    auto bDone = sendLater(*b, "B1");
    auto cDone = sendLater(*c, "C1");
    auto dDone = sendLater(*d, "D1");
    EXPECT_EQ(take(*a), "r");
    EXPECT_EQ(take(*a), "");
    ASSERT_TRUE(bDone.get());
    auto aDone = sendLater(*a, "A2");  // A asks again while B holds: behind C and D
    EXPECT_EQ(take(*b), "r");
    EXPECT_EQ(take(*b), "");
    ASSERT_TRUE(cDone.get());
    EXPECT_EQ(take(*c), "r");
    EXPECT_EQ(take(*c), "");
    ASSERT_TRUE(dDone.get());
    EXPECT_EQ(take(*d), "r");
    EXPECT_EQ(take(*d), "");
    ASSERT_TRUE(aDone.get());
    EXPECT_EQ(wire->writes(), (std::vector<std::string>{"A1", "B1", "C1", "D1", "A2"}));
}

TEST_F(SharedLine, APortClosedWhileHoldingReleasesTheLine) {
    auto a = line->attach(1), b = line->attach(2);
    ASSERT_TRUE(send(*a, "A1"));
    auto bDone = sendLater(*b, "B1");
    a.reset();
    ASSERT_TRUE(bDone.get());
    EXPECT_EQ(line->holderPort(), 2);
    EXPECT_EQ(line->clients(), 1);
    EXPECT_EQ(line->stats().releasedClosed, 1u);
}

TEST_F(SharedLine, AHolderThatKeepsExchangingLosesTheLineAtTheBound) {
    auto a = line->attach(1), b = line->attach(2);
    wire->answer = [](const std::string&) { return std::string("ok"); };
    ASSERT_TRUE(send(*a, "A"));
    const auto start = clock->now();
    auto bDone = sendLater(*b, "B");
    // Request after request without a quiet read in between, as a driver polling a busy scale
    // with its pauses skipped: the holder keeps the line up to the bound.
    while (clock->now() - start < 960ms) {
        EXPECT_EQ(take(*a), "ok");
        clock->advance(40ms);
        ASSERT_TRUE(send(*a, "A"));
        ASSERT_EQ(line->holderPort(), 1) << "at " << (clock->now() - start).count() / 1000000 << " ms";
    }
    EXPECT_EQ(take(*a), "ok");
    clock->advance(40ms);
    auto aDone = std::async(std::launch::async, [&] { return send(*a, "A"); });  // past the bound
    ASSERT_TRUE(bDone.get());
    EXPECT_EQ(line->holderPort(), 2);
    EXPECT_EQ(line->stats().releasedBound, 1u);
    EXPECT_EQ(take(*b), "ok");
    EXPECT_EQ(take(*b), "");
    EXPECT_TRUE(aDone.get()) << "and its next exchange comes after the other's";
}

TEST_F(SharedLine, AHolderThatStopsLosesTheLineAtTheBound) {
    auto a = line->attach(1), b = line->attach(2);
    ASSERT_TRUE(send(*a, "A"));  // and then nothing: a thread stuck elsewhere
    auto bDone = sendLater(*b, "B");
    clock->advance(990ms);  // with the request's byte time: short of the bound
    EXPECT_EQ(bDone.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(line->holderPort(), 1);
    clock->advance(10ms);
    ASSERT_TRUE(bDone.get());
    EXPECT_EQ(line->holderPort(), 2);
    EXPECT_EQ(take(*a), "") << "the port that lost the line reads a quiet line";
    EXPECT_EQ(line->stats().releasedBound, 1u);
}

TEST_F(SharedLine, AHolderAwayWithItsReplyInGivesUpTheLineAfterTwiceItsReplyWindow) {
    auto a = line->attach(1), b = line->attach(2);
    wire->answer = [](const std::string&) { return std::string("ok"); };
    ASSERT_TRUE(send(*a, "A"));
    EXPECT_EQ(take(*a), "ok");  // and then a pause between polls
    auto bDone = sendLater(*b, "B");
    clock->advance(59ms);
    EXPECT_EQ(bDone.wait_for(20ms), std::future_status::timeout);
    clock->advance(1ms);
    ASSERT_TRUE(bDone.get());
    EXPECT_EQ(line->stats().releasedAway, 1u);
}

TEST_F(SharedLine, ALineThatNeverGoesQuietIsTakenAtTwiceTheBound) {
    auto a = line->attach(1), b = line->attach(2);
    wire->babble = true;
    ASSERT_TRUE(send(*a, "A"));
    auto bDone = sendLater(*b, "B");
    int reads = 0;
    while (line->holderPort() == 1 && reads < 100000) {
        take(*a);
        ++reads;
    }
    ASSERT_TRUE(bDone.get());
    // Each read of the babbling line takes one byte time.
    EXPECT_NEAR(reads, 2000 / 1.146, 2);
}

TEST_F(SharedLine, ALonePortSeesItsLineAsAPrivateOne) {
    auto a = line->attach(1);
    wire->arrive("unasked");
    EXPECT_EQ(take(*a), "unasked") << "a telegram nobody asked for reaches the only port";
    wire->arrive("x");
    a->flushInput();
    EXPECT_EQ(wire->flushCount(), 1);
    EXPECT_EQ(take(*a), "");
    ASSERT_TRUE(send(*a, "A1"));
    ASSERT_TRUE(send(*a, "A2"));
    EXPECT_EQ(wire->flushCount(), 1) << "no flush before a lone port's writes";

    auto b = line->attach(2);
    EXPECT_EQ(take(*a), "");  // releases A (reply window: first silent read)
    EXPECT_EQ(take(*a), "");
    EXPECT_EQ(take(*a), "");
    EXPECT_EQ(line->holderPort(), 0);
    wire->arrive("unasked");
    EXPECT_EQ(take(*a), "") << "on a shared line a telegram nobody asked for is nobody's";
}

TEST_F(SharedLine, FairnessEachOfFourPortsGetsAQuarterOfTheLine) {
    wire->answer = [](const std::string& req) { return "reply of " + req; };
    constexpr int kPorts = 4;
    std::vector<std::unique_ptr<KXSerialBackend>> ports;
    for (int i = 0; i < kPorts; ++i) ports.push_back(line->attach(i + 1));
    // On a real line an exchange takes tens of milliseconds, long enough for the others to have
    // asked for their turn; here time is free, so the line's quiet read waits until they have.
    std::atomic<bool> stop{false};
    wire->onQuiet = [&] { eventually([&] { return stop || line->waiting() + 1 >= kPorts; }); };
    std::vector<std::thread> threads;
    // Each port behaves like the driver: request, reply read until a read times out, and the
    // busiest one (port 1) without any pause.
    for (int i = 0; i < kPorts; ++i)
        threads.emplace_back([&, i] {
            const std::string req = "req" + std::to_string(i + 1);
            while (!stop) {
                send(*ports[i], req);
                for (int silent = 0; silent < 3;) {  // the exchange is always finished
                    if (take(*ports[i]).empty())
                        ++silent;
                    else if (silent == 0)
                        silent = 2;  // reply in: one quiet read ends the exchange
                }
            }
        });
    // 10 s of line time.
    eventually([&] { return clock->now().time_since_epoch() >= 10s; });
    stop = true;
    for (auto& t : threads) t.join();
    const auto s = line->stats();
    std::uint64_t total = 0;
    for (const auto& [port, n] : s.exchangesByPort) total += n;
    ASSERT_GT(total, 100u);
    for (int p = 1; p <= kPorts; ++p) {
        const double share = static_cast<double>(s.exchangesByPort.at(p)) / static_cast<double>(total);
        EXPECT_NEAR(share, 1.0 / kPorts, 0.1 / kPorts) << "port " << p;
    }
}

// ---- clean turns: nothing late, twice or unasked is taken for another port's reply ----

// A port of the XBPI kind: its frames begin with a length byte.
std::unique_ptr<KXSerialBackend> framedPort(KXSharedLine& line, int port) {
    return line.attach(port, CIOConfig::EFramingLengthByte);
}

// The three silent reads of a driver whose reply does not come.
void silentWindow(KXSerialBackend& port) {
    unsigned char buffer[256];
    for (int i = 0; i < 3; ++i) EXPECT_EQ(port.read(buffer, sizeof buffer, 10), 0u);
}

// A driver that publishes a longer reply window (KXLineTiming) keeps its turn for it; the guard
// grows with it.
TEST_F(SharedLine, APortsPublishedReplyReadsSetItsWindow) {
    auto a = line->attach(1, CIOConfig::EFramingNone, 5), b = line->attach(2);
    EXPECT_EQ(line->guardMs(), 2 * 5 * 10);
    keepsItsTurnForSilentReads(*a, *b, 5);
}

TEST_F(SharedLine, TheGuardIsTwoReplyWindowsOfTheLongestReadUnlessConfigured) {
    KXLineSettings s;
    EXPECT_EQ(kxLineGuardMs(s, 10), 60);
    EXPECT_EQ(kxLineGuardMs(s, 50), 300) << "a slow line's longer reads";
    s.guardMs = 40;
    EXPECT_EQ(kxLineGuardMs(s, 10), 40);
    auto a = line->attach(1);
    EXPECT_EQ(line->guardMs(), 60);
}

// After a turn without a reply, a late reply arrives `lateMs` after the window closed: the next
// request waits until the line has been quiet for the guard (for a read time-out once the late
// reply is whole), and the late bytes reach no one.
struct LateCase {
    const char* name;
    int lateMs;        // after the end of the silent window
    bool shared;       // a second port takes the next turn; else the silent port asks again
    const char* late;  // what comes late
    std::chrono::milliseconds quiet;  // the quiet the next request waits for after it
};

class LateReply : public SharedLine, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateReply, IsThrownAwayAndTheNextRequestWaitsForTheGuard) {
    const LateCase c = GetParam();
    auto a = framedPort(*line, 1);
    std::unique_ptr<KXSerialBackend> b = c.shared ? framedPort(*line, 2) : nullptr;
    KXSerialBackend& next = c.shared ? *b : *a;
    ASSERT_TRUE(send(*a, "\x02\x01\x03"));
    silentWindow(*a);
    EXPECT_TRUE(line->unclean());
    const auto windowEnd = clock->now();
    const std::string late(c.late);
    wire->arriveIn(std::chrono::milliseconds(c.lateMs), late);
    wire->answer = [](const std::string&) { return std::string("\x03\x41\x22\x66", 4); };
    ASSERT_TRUE(send(next, "\x02\x02\x04"));
    // The late bytes come at once (the fake line hands them over in one read).
    const auto quietFrom = windowEnd + std::chrono::milliseconds(c.lateMs);
    EXPECT_GE(clock->now(), quietFrom + c.quiet) << "the request waited for the quiet";
    EXPECT_LT(clock->now(), quietFrom + c.quiet + 12 * 1146us) << "and not much longer";
    EXPECT_EQ(take(next), std::string("\x03\x41\x22\x66", 4)) << "its own reply, not the late one";
    const auto st = line->stats();
    EXPECT_EQ(st.discardedBytes, late.size());
    EXPECT_EQ(st.guards, 1u);
    EXPECT_EQ(st.uncleanTurns, 1u);
    EXPECT_FALSE(line->unclean());
}

INSTANTIATE_TEST_SUITE_P(Cases, LateReply,
                         ::testing::Values(LateCase{"SharedJustLate", 5, true, "\x03\x41\x11\x55", 10ms},
                                           LateCase{"SharedLate", 50, true, "\x03\x41\x11\x55", 10ms},
                                           LateCase{"SharedLateAndCut", 50, true, "\x05\x41\x11", 60ms},
                                           LateCase{"SharedLateAndTwice", 20, true, "\x03\x41\x11\x55\x03\x41\x11\x55", 60ms},
                                           LateCase{"PrivateJustLate", 5, false, "\x03\x41\x11\x55", 10ms},
                                           LateCase{"PrivateLateAndCut", 50, false, "\x05\x41\x11", 60ms}),
                         [](const ::testing::TestParamInfo<LateCase>& i) { return std::string(i.param.name); });

TEST_F(SharedLine, ASecondTelegramInOneTurnReachesNeitherTheHolderNorTheNextPort) {
    LogCapture log;
    auto a = framedPort(*line, 1), b = framedPort(*line, 2);
    const std::string reply("\x03\x41\x11\x55", 4);
    wire->answer = [&](const std::string& req) { return req[1] == 1 ? reply + reply : std::string(); };
    ASSERT_TRUE(send(*a, "\x02\x01\x03"));
    auto bDone = sendLater(*b, "\x02\x02\x04");
    EXPECT_EQ(take(*a), reply) << "the first telegram is the reply";
    EXPECT_EQ(take(*a), "") << "the copy is dropped";
    ASSERT_TRUE(bDone.get());
    EXPECT_EQ(take(*b), "");
    EXPECT_EQ(take(*b), "");
    EXPECT_EQ(take(*b), "");
    const auto st = line->stats();
    EXPECT_EQ(st.secondTelegrams, 1u);
    EXPECT_EQ(st.discardedBytes, 4u);
    EXPECT_EQ(st.guards, 1u) << "the copy leaves the line unclean";
    // Once more: counted, not logged again.
    ASSERT_TRUE(send(*a, "\x02\x01\x03"));
    EXPECT_EQ(take(*a), reply);
    EXPECT_EQ(take(*a), "");
    EXPECT_EQ(line->stats().secondTelegrams, 2u);
    EXPECT_EQ(log.count("got more bytes after its complete reply"), 1u) << log.text();
}

TEST_F(SharedLine, AReplyCutShortLeavesTheLineUnclean) {
    auto a = framedPort(*line, 1), b = framedPort(*line, 2);
    wire->answer = [](const std::string&) { return std::string("\x05\x41\x11", 3); };  // 3 of 6 bytes
    ASSERT_TRUE(send(*a, "\x02\x01\x03"));
    EXPECT_EQ(take(*a), std::string("\x05\x41\x11", 3));
    EXPECT_EQ(take(*a), "");
    EXPECT_TRUE(line->unclean()) << "the rest may still come";
    wire->answer = nullptr;
    ASSERT_TRUE(send(*b, "\x02\x02\x04"));
    EXPECT_EQ(line->stats().guards, 1u);
}

TEST_F(SharedLine, BytesThatWaitWhenANewHolderWritesAreCountedAndThrownAway) {
    auto a = framedPort(*line, 1), b = framedPort(*line, 2);
    const std::string reply("\x03\x41\x11\x55", 4);
    wire->answer = [&](const std::string&) { return reply; };
    ASSERT_TRUE(send(*a, "\x02\x01\x03"));
    EXPECT_EQ(take(*a), reply);
    EXPECT_EQ(take(*a), "");
    wire->arrive("unasked");  // between turns
    ASSERT_TRUE(send(*b, "\x02\x02\x04"));
    EXPECT_EQ(take(*b), reply);
    const auto st = line->stats();
    EXPECT_EQ(st.discardedBytes, 7u);
    EXPECT_EQ(st.guards, 0u) << "a clean turn costs no guard";
}

TEST_F(SharedLine, HealthyTurnsNeverWaitForTheGuard) {
    auto a = framedPort(*line, 1), b = framedPort(*line, 2);
    wire->answer = [](const std::string& req) { return std::string("\x03\x41", 2) + req[1] + char(0x44 + req[1]); };
    for (int round = 0; round < 5; ++round)
        for (auto* p : {a.get(), b.get()}) {
            ASSERT_TRUE(send(*p, std::string("\x02", 1) + char(p == a.get() ? 1 : 2) + "x"));
            EXPECT_EQ(take(*p).size(), 4u);
            EXPECT_EQ(take(*p), "");
        }
    const auto st = line->stats();
    EXPECT_EQ(st.guards, 0u);
    EXPECT_EQ(st.uncleanTurns, 0u);
    EXPECT_EQ(st.discardedBytes, 0u);
    EXPECT_EQ(st.secondTelegrams, 0u);
}

TEST_F(SharedLine, ALonePortStillGetsWhatNobodyAskedForOnACleanLine) {
    auto a = framedPort(*line, 1);
    const std::string reply("\x03\x41\x11\x55", 4);
    wire->answer = [&](const std::string&) { return reply + reply; };
    ASSERT_TRUE(send(*a, "\x02\x01\x03"));
    EXPECT_EQ(take(*a), reply + reply) << "a private line hands on what comes, as it always did";
    EXPECT_EQ(line->stats().secondTelegrams, 0u);
}

TEST_F(SharedLine, TheRoundTimeIsTheAverageTurnTimesThePorts) {
    auto a = line->attach(1), b = line->attach(2);
    EXPECT_EQ(line->roundTime().count(), 0) << "no turn has ended yet";
    wire->answer = [](const std::string&) { return std::string("r"); };
    for (int round = 0; round < 4; ++round)
        for (auto* p : {a.get(), b.get()}) {
            ASSERT_TRUE(send(*p, "AB"));  // 2 bytes, the reply's 1 and the quiet read's 10 ms
            EXPECT_EQ(take(*p), "r");
            EXPECT_EQ(take(*p), "");
        }
    EXPECT_NEAR(static_cast<double>(line->roundTime().count()), 2 * (3 * 1146 + 10000), 50);
}

// ---- the lines of the process ----

TEST(SharedLines, PortsOfOneNameShareOneOpenLineUntilTheLastCloses) {
    auto clock = std::make_shared<FakeClock>();
    auto wire = std::make_shared<FakeWire>();
    wire->clock = clock;
    int opens = 0;
    auto open = [&]() -> std::unique_ptr<KXSerialBackend> {
        ++opens;
        return std::make_unique<FakeBackend>(wire);
    };
    CIOConfig config;
    config.setchParity('O');
    auto one = kxAttachSharedLine("test-line-a", config, open);
    auto two = kxAttachSharedLine("test-line-a", config, open);
    auto other = kxAttachSharedLine("test-line-b", config, open);
    EXPECT_EQ(opens, 2);
    ASSERT_NE(kxFindSharedLine("test-line-a"), nullptr);
    EXPECT_EQ(kxFindSharedLine("test-line-a")->clients(), 2);

    CIOConfig even = config;
    even.setchParity('E');
    even.setnComPort(7);
    try {
        kxAttachSharedLine("test-line-a", even, open);
        ADD_FAILURE() << "a port with other line settings joined";
    } catch (const KXExternalException& e) {
        EXPECT_NE(std::string(e.what()).find("port 7"), std::string::npos) << std::string(e.what());
        EXPECT_NE(std::string(e.what()).find("9600 8O1"), std::string::npos) << std::string(e.what());
    }
    one.reset();
    two.reset();
    EXPECT_EQ(kxFindSharedLine("test-line-a"), nullptr);
    auto again = kxAttachSharedLine("test-line-a", config, open);
    EXPECT_EQ(opens, 3);
}

TEST(SharedLines, PortsThatStartTogetherOpenTheLineOnce) {
    auto clock = std::make_shared<FakeClock>();
    auto wire = std::make_shared<FakeWire>();
    wire->clock = clock;
    std::atomic<int> opens{0};
    // A device that refuses a second opener, as an exclusive tty does.
    auto open = [&]() -> std::unique_ptr<KXSerialBackend> {
        if (opens++ > 0) throw KXExternalException("test", 1, nullptr, 3, "port busy");
        std::this_thread::sleep_for(2ms);  // an open takes a while: the others arrive meanwhile
        return std::make_unique<FakeBackend>(wire);
    };
    std::vector<std::unique_ptr<KXSerialBackend>> ports(16);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (std::size_t i = 0; i < ports.size(); ++i)
        threads.emplace_back([&, i] {
            CIOConfig config;
            config.setnComPort(static_cast<int>(i) + 1);
            try {
                ports[i] = kxAttachSharedLine("test-line-together", config, open);
            } catch (const KXExternalException&) {
                ++failures;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(opens.load(), 1);
    EXPECT_EQ(kxFindSharedLine("test-line-together")->clients(), 16);
}

TEST(SharedLines, LinksToOneDeviceNameOneLine) {
    EXPECT_EQ(kxLineName("/dev/../dev/null"), "/dev/null");
    EXPECT_EQ(kxLineName("tcp://127.0.0.1:4001"), "tcp://127.0.0.1:4001");
    EXPECT_EQ(kxLineName("/nonexistent-kxhost/ttyX"), "/nonexistent-kxhost/ttyX");
}

}  // namespace
