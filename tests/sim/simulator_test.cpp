// The simulator on a real pseudo-terminal, seen from the client end of the line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "sim_test_util.h"
#include "xbpisim.h"

using namespace xbpisim;
using simtest::Bytes;
using simtest::cat;
using simtest::framed;
using simtest::hex;
using simtest::Port;
using simtest::show;
using simtest::valueData;
using std::chrono::milliseconds;

namespace {

// Upper limit for waits that end on an event, such as a frame count or a hang-up. A passing run
// moves on as soon as the event comes, so the length costs time only when something fails.
constexpr auto kGuard = milliseconds(10000);
constexpr uint8_t kKg = 3;

// Gives a test its own directory for the device link, so runs side by side don't collide on a
// path. The directory and whatever is left in it go away with the object.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique name over the six X's, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/xbpisim-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    // The quotes are enough here because the path comes from the fixed template above and can hold
    // no quote of its own. The result is dropped, as a destructor has no good way to report it.
    std::string cmd = "rm -rf '" + path_ + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Uses lstat, which looks at the link itself: a link whose pseudo-terminal is gone still counts as
// existing, where stat would report it missing.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Returns an empty string when the path is missing or is not a symbolic link, so a comparison with
// slavePath() then fails instead of throwing.
std::string linkTarget(const std::string& p) {
  char buf[512];
  // readlink adds no terminating zero, which is why the string is built from the returned length.
  const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Common settings: the link lives inside the test's directory, and a frame that stalls for 20 ms
// is given up, which keeps the cut-short frame test quick.
SimOptions options(const TempDir& dir, uint8_t address = 0) {
  SimOptions o;
  o.address = address;
  o.linkPath = dir.path() + "/scale";
  o.interByteTimeoutMs = 20;
  return o;
}

// Fixture with a running simulator, loaded with 1.25, and a client already connected through the
// link. Tests that unplug the line must open a new Port, since the old descriptor stays hung up.
class SimLine : public ::testing::Test {
 protected:
  SimLine() : sim(options(dir)) {
    // With no busy period after a command, a status request sent straight after a zero or tare can
    // be compared with kIdle.
    sim.setBusyAfterCommand(0);
    sim.setLoad(1.25);
    sim.start();
    // Opened last because the link exists only once start() has returned.
    port = std::make_unique<Port>(sim.devicePath());
  }
  std::string exchange(const std::string& content) { return show(port->exchange(framed(content))); }

  // The order of these members matters. sim is built from dir, and destruction runs backwards: the
  // client closes, the simulator goes and takes its link with it, and the directory is removed
  // last.
  TempDir dir;
  Simulator sim;
  std::unique_ptr<Port> port;
};

// A reply is counted and recorded once its last byte has gone out, which may be just after the
// test has read it: these wait for that instead of racing it. The deadline (kGuard) only keeps a
// failing test from hanging.
template <class T>
T firstThat(const std::function<T()>& get, const std::function<bool(const T&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  T t = get();
  // The value is fetched once before the loop, so a condition that already holds costs no sleep.
  // After that it is polled every millisecond.
  while (!done(t) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    t = get();
  }
  // On a time-out this is the last value seen, not an error, so callers still have to check what
  // they get.
  return t;
}
// Waits for at least the given number of frames, both directions counted together: one answered
// request makes two. The template argument is spelled out because a lambda does not let the
// compiler deduce T through std::function.
std::vector<FrameRecord> recordOf(const Simulator& sim, size_t frames) {
  return firstThat<std::vector<FrameRecord>>([&] { return sim.record(); },
                                             [&](const auto& r) { return r.size() >= frames; });
}
// Use this instead of sim.stats() when a test checks repliesSent, which may lag behind the reply
// the client has just read.
Simulator::Stats statsAfterReplies(const Simulator& sim, uint64_t replies) {
  return firstThat<Simulator::Stats>([&] { return sim.stats(); },
                                     [&](const auto& s) { return s.repliesSent >= replies; });
}

// The plain acknowledgement as hex text, 03 41 00 44: the length byte counts the two content bytes
// and the check byte, and 03 + 41 + 00 gives 44.
const std::string kAck = show(framed("41 00"));
std::string reply(const std::string& content) { return show(framed(content)); }
// Expected value block with three decimals, in kg. The code tells which value it is: in the
// conversation below the weight comes with 4 while no tare is set and with 5 once one is.
std::string value(double v, uint8_t code) { return "48 " + show(valueData(v, 3, kKg, code)); }
// Status block with no flag set, nine bytes long. A reply holding just this block is 12 bytes on
// the line: length, 61, the nine bytes and the check byte, so it starts with 0B 61.
const std::string kIdle = "48 00 00 00 00 00 00 00 00";

// One conversation that uses every request the driver sends, in an order that makes each answer
// depend on what came before.
TEST_F(SimLine, AnswersEveryRequestKindTheDriverSends) {
  CalibrationConfig c;
  c.planned = 5.0;
  // No polls are needed to finish a calibration, so the first status request after the finish
  // command already shows the bit cleared.
  c.finishPolls = 0;
  sim.setCalibration(c);
  // State carries over from row to row, so rows can't be moved freely. Zeroing at 1.25 and then
  // loading 2.25 leaves 1.0, which the tare takes, giving net 0. The preset tare of 2.5 then turns
  // the same load into 1.0 - 2.5 = -1.5. Later, the weight of 200 sent as 43 48 00 00 00 comes
  // back as the planned value in place of the configured 5.0.
  const struct {
    const char* legend;
    std::function<void()> before;
    const char* request;
    std::string answer;
  } steps[] = {
      {"serial number", {}, "01 09 01", reply("61 45 00 00 12 34 56")},
      {"status", {}, "01 09 30", reply("61 " + kIdle)},
      {"status and weight", {}, "01 09 30 09 1E", reply("61 " + kIdle + " " + value(1.25, 4))},
      {"zero", {}, "01 09 18", kAck},
      {"weight after zero", {}, "01 09 30 09 1E", reply("61 " + kIdle + " " + value(0, 4))},
      {"tare", [&] { sim.setLoad(2.25); }, "01 09 1A 21 01", kAck},
      {"get tare", {}, "01 09 22 09 1C 21 01 09 1C 21 02",
       reply("61 " + value(0, 8) + " " + value(1.0, 9) + " " + value(0, 11))},
      {"net weight", {}, "01 09 30 09 1E", reply("61 " + kIdle + " " + value(0, 5))},
      {"clear tare", {}, "01 09 13 21 02 09 13 21 01 09 13 21 00", kAck},
      {"preset tare 2.5", {}, "01 09 1D 21 01 35 40 20 00 00 00", kAck},
      {"get preset tare", {}, "01 09 22 09 1C 21 01 09 1C 21 02",
       reply("61 " + value(0, 8) + " " + value(2.5, 10) + " " + value(0, 11))},
      {"net below zero", {}, "01 09 30 09 1E", reply("61 " + kIdle + " " + value(-1.5, 5))},
      {"reset", {}, "01 09 58 21 01", kAck},
      {"error reset", [&] { sim.setErrors({true, false, false, false}); }, "01 09 41", kAck},
      {"status clear after error reset", {}, "01 09 30", reply("61 " + kIdle)},
      {"keys off", {}, "01 0A 07 0C", kAck},
      {"keys on", {}, "01 0A 07 0D", kAck},
      {"internal calibration", {}, "01 09 28 21 78", kAck},
      {"calibration bit", {}, "01 09 30", reply("61 48 00 00 08 00 00 00 00 00")},
      {"measured value: planned", {}, "01 09 1E", reply("61 " + value(5.0, 1))},
      {"calibration stop", {}, "01 09 29", kAck},
      {"external calibration", {}, "01 09 28 21 77", kAck},
      {"calibration finish", {}, "01 09 28 21 72", kAck},
      {"adjusted", {}, "01 09 30", reply("61 " + kIdle)},
      {"calibration weight 200", {}, "01 09 49 35 43 48 00 00 00", kAck},
      {"external calibration, user weight", {}, "01 09 28 21 75", kAck},
      {"planned user weight", {}, "01 09 1E", reply("61 " + value(200.0, 1))},
      {"stop", {}, "01 09 29", kAck},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.legend);
    // Runs before the request goes out, so the changed load or error state is what the scale sees.
    if (s.before) s.before();
    EXPECT_EQ(exchange(s.request), s.answer);
  }
  // The keys were locked and unlocked in the conversation, and both requests got the same
  // acknowledgement, so the model is asked for the final state.
  EXPECT_FALSE(sim.model().keysLocked());
}

TEST(SimAddress, AnswersItsOwnAddressAndUnaddressedFrames) {
  // Addresses 1 to 15 map to C0 plus the address and higher ones to D0 plus the address, cut to
  // one byte. So 16 is E0, 48 wraps to 00, and 241 shares C1 with address 1. A scale at 0 answers
  // unaddressed frames only, while one with an address also accepts frames without any.
  const struct {
    int simAddress;
    const char* addressByte;  // "" for none
    bool answered;
  } cases[] = {
      {0, "", true},     {0, "C1", false},  {1, "", true},      {1, "C1", true},
      {1, "C2", false},  {1, "E0", false},  {16, "E0", true},   {16, "D0", false},
      {16, "C1", false}, {48, "00", true},  {49, "01", true},   {47, "FF", true},
      {241, "C1", true}, {5, "C5", true},   {5, "00", false},
  };
  TempDir dir;
  Simulator sim(options(dir));
  sim.start();
  Port port(sim.devicePath());
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "scale " << c.simAddress << ", byte '" << c.addressByte
                                    << "'");
    // Changed on the running simulator, so one line and one client serve all rows.
    sim.setAddress(static_cast<uint8_t>(c.simAddress));
    // A zero for the address under test, then an unaddressed status request. The scale works
    // through frames in order, so the first reply tells whether the zero was answered.
    port.send(framed(std::string(c.addressByte) + " 01 09 18"));
    port.send(framed("01 09 30"));
    const std::string first = show(port.readFrame());
    if (c.answered) {
      EXPECT_EQ(first, kAck);
      // The status reply has to be read here too, or it would be taken for the first reply of the
      // next row.
      EXPECT_EQ(show(port.readFrame()).substr(0, 5), "0B 61");
    } else {
      EXPECT_EQ(first.substr(0, 5), "0B 61");
    }
  }
  EXPECT_GT(sim.stats().notAddressed, 0u);
}

TEST_F(SimLine, IgnoresBadAndPartialFramesAndResynchronises) {
  // wrong check byte: no answer; the status request behind it is answered
  port->send(hex("04 01 09 18 27"));
  // The load has not been read or changed yet; an idle status here shows that the bad frame left
  // nothing behind in the assembler.
  EXPECT_EQ(exchange("01 09 30"), reply("61 " + kIdle));

  // garbage in front of a frame in the same write
  port->send(cat(hex("03 77"), framed("01 09 18")));
  EXPECT_EQ(show(port->readFrame()), kAck);

  // a frame cut short: dropped after the silence, then the next one is read from its start
  const uint64_t before = sim.stats().framesReceived;
  // The length byte 06 promises six more bytes but two come, so only the 20 ms of silence can end
  // this frame.
  port->send(hex("06 01 09"));
  // A dropped partial counts as a received frame, which lets the test wait for the drop. Sending
  // the next request earlier would let its bytes complete the stalled frame.
  ASSERT_TRUE(sim.waitForFrames(before + 1, kGuard));
  EXPECT_EQ(exchange("01 09 30"), reply("61 " + kIdle));

  // a damaged frame whose repetition follows at once
  port->send(cat(hex("06 01 09 30"), framed("01 09 30 09 1E")));
  EXPECT_EQ(show(port->readFrame()), reply("61 " + kIdle + " " + value(0, 4)));  // zeroed above

  const auto s = statsAfterReplies(sim, 4);
  EXPECT_EQ(s.partial, 1u);
  // One for the wrong check byte, one for the garbage in front of the zero request and one for the
  // damaged frame before its repetition.
  EXPECT_EQ(s.badCheck, 3u);
  // Bad and partial frames are not exchanges: the four are the two plain status requests, the
  // zero, and the status with weight.
  EXPECT_EQ(s.exchanges, 4u);
  EXPECT_EQ(s.repliesSent, 4u);
}

TEST_F(SimLine, RequestsThatCannotBeReadGetErrorAnswers) {
  EXPECT_EQ(exchange("01 09 18 04"), reply("41 01 05"));        // no block starts with 04
  EXPECT_EQ(exchange("01 09 49 35 43 48"), reply("41 01 08"));  // number cut short
  // not requests at all: no answer
  port->send(framed("41 00"));
  // A well-formed frame with no content: the length byte 01 covers just the check byte, which is
  // again 01. It passes the assembler and is turned down by the request parser.
  port->send(hex("01 01"));
  EXPECT_EQ(exchange("01 09 30"), reply("61 " + kIdle));
  // Counts the two frames that got no answer. The two requests answered with an error above are
  // not included.
  EXPECT_EQ(sim.stats().malformed, 2u);
}

TEST_F(SimLine, EchoesEveryReceivedByteBeforeTheReply) {
  sim.setEcho(true);
  const Bytes req = framed("01 09 18");
  port->send(req);
  // The echo is read by byte count because it comes back exactly as sent, ahead of the framed
  // reply.
  EXPECT_EQ(show(port->read(req.size())), show(req));
  EXPECT_EQ(show(port->readFrame()), kAck);
  // garbage is echoed too
  port->send(hex("05 01"));
  // The length byte 05 leaves this frame unfinished, yet both bytes come back: the echo does not
  // wait for a whole frame.
  EXPECT_EQ(show(port->read(2)), "05 01");
}

TEST_F(SimLine, RecordsFramesBothWays) {
  exchange("01 09 18");
  const auto r = recordOf(sim, 2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].direction, Direction::Received);
  EXPECT_EQ(r[0].kind, FrameKind::Request);
  EXPECT_EQ(show(r[0].bytes), "04 01 09 18 26");
  EXPECT_EQ(r[1].direction, Direction::Sent);
  EXPECT_EQ(r[1].kind, FrameKind::Reply);
  EXPECT_EQ(show(r[1].bytes), kAck);
  // The four times must not go backwards: the request ends before its reply begins. Equal times
  // are allowed, as short frames can fall on the same clock reading.
  EXPECT_LE(r[0].begin, r[0].end);
  EXPECT_LE(r[0].end, r[1].begin);
  EXPECT_LE(r[1].begin, r[1].end);
  sim.clearRecord();
  EXPECT_TRUE(sim.record().empty());
}

TEST_F(SimLine, OneShotFaults) {
  // All rows share one line and one scale, so each check must read all replies its fault leads to,
  // or the next row would start with a leftover. Model state carries over as well: the zero from
  // the second row is why the unsolicited telegram shows 0 and not 1.25.
  const struct {
    const char* legend;
    Fault fault;
    const char* request;
    std::function<void(Port&)> check;
  } cases[] = {
      {"no reply", Fault::NoReply, "01 09 18",
       [&](Port& p) {
         // the request was lost: the next reply belongs to the next request
         EXPECT_EQ(show(p.exchange(framed("01 09 30"))), reply("61 " + kIdle));
       }},
      {"bad check byte", Fault::BadCheck, "01 09 18",
       [&](Port& p) { EXPECT_EQ(show(p.readFrame()), "03 41 00 45"); }},
      {"unsolicited telegram after the reply", Fault::Unsolicited, "01 09 18",
       [&](Port& p) {
         EXPECT_EQ(show(p.readFrame()), kAck);
         // the zero before (bad check case) did act: its reply was damaged, not lost
         EXPECT_EQ(show(p.readFrame()), reply("61 " + kIdle + " " + value(0, 4)));
       }},
      {"temporary error", Fault::TempError, "01 09 30",
       [&](Port& p) { EXPECT_EQ(show(p.readFrame()), reply("61 48 00 04 10 00 00 00 00 00")); }},
      {"fatal error", Fault::FatalError, "01 09 30",
       [&](Port& p) { EXPECT_EQ(show(p.readFrame()), reply("61 48 00 00 10 00 00 00 00 00")); }},
      {"busy for ever", Fault::BusyForever, "01 09 30",
       [&](Port& p) {
         // The first pass reads the answer to the request the loop below has already sent; the
         // other two send their own, showing that the busy state outlives the single injection.
         for (int i = 0; i < 3; ++i)
           EXPECT_EQ(show(i ? p.exchange(framed("01 09 30")) : p.readFrame()),
                     reply("61 48 00 00 00 40 00 00 00 00"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    // A fault that sets model state would otherwise leak into the next row, as the busy flag does:
    // it stays on until it is cleared.
    sim.setErrors({});
    sim.setBusyForever(false);
    // The counter runs on over the rows, so each one is measured against its own starting value.
    const uint64_t faults = sim.stats().faultsInjected;
    sim.injectFaultOnce(c.fault);
    port->send(framed(c.request));
    c.check(*port);
    EXPECT_EQ(sim.stats().faultsInjected, faults + 1);
  }
  // Once means once: the next exchange is clean.
  sim.setErrors({});
  sim.setBusyForever(false);
  EXPECT_EQ(exchange("01 09 18"), kAck);
}

TEST_F(SimLine, GarbageInPlaceOfTheReply) {
  sim.injectFaultOnce(Fault::Garbage);
  port->send(framed("01 09 18"));
  // Garbage cannot be framed by the client; take the recorded bytes as the measure.
  const Bytes next = framed("01 09 30");
  port->send(next);
  // reply() returns text; hex() turns it back into the 12 bytes to look for in the stream.
  const Bytes status = hex(reply("61 " + kIdle));
  Bytes got;
  // The size test has to come first: with fewer bytes than the status reply, the iterator
  // arithmetic would point before the start of the buffer.
  while (got.size() < status.size() ||
         !std::equal(status.begin(), status.end(), got.end() - static_cast<long>(status.size()))) {
    // An empty read means the time-out passed, which ends a loop that would otherwise wait for a
    // reply that isn't coming.
    const Bytes b = port->read(1);
    ASSERT_FALSE(b.empty()) << "status reply never came: " << show(got);
    got.push_back(b[0]);
  }
  // Four records are expected: the zero request, the garbage, the status request and its reply.
  // That places the garbage at index 1.
  const auto r = recordOf(sim, 4);
  ASSERT_GE(r.size(), 4u);
  EXPECT_EQ(r[1].kind, FrameKind::Garbage);
  // The garbage followed by the status reply must be all the client received, with nothing lost or
  // added between them.
  EXPECT_EQ(show(cat(r[1].bytes, status)), show(got));
  EXPECT_NE(r[1].bytes.at(0), 0);
  EXPECT_EQ(sim.stats().garbageSent, 1u);
}

TEST_F(SimLine, UnsolicitedTelegramOnAQuietLine) {
  sim.injectFaultOnce(Fault::Unsolicited);
  // Nothing was sent, so the telegram comes from the injected fault alone. It shows the fixture's
  // 1.25 because no zero has been done.
  EXPECT_EQ(show(port->readFrame(kGuard)), reply("61 " + kIdle + " " + value(1.25, 4)));
}

// Which requests of a run got a reply, from the record.
std::vector<bool> answeredPattern(uint32_t seed, double p, int n) {
  TempDir dir;
  SimOptions o = options(dir);
  o.seed = seed;
  Simulator sim(o);
  sim.start();
  Port port(sim.devicePath());
  sim.injectFault(Fault::NoReply, p);
  for (int i = 0; i < n; ++i) {
    port.send(framed("01 09 18"));
    // An exchange counts even when its reply is suppressed, so this wait keeps requests and random
    // draws in step without reading from the port.
    EXPECT_TRUE(sim.waitForExchanges(static_cast<uint64_t>(i + 1), kGuard));
  }
  // A last clean exchange: once it is answered, every earlier reply has been recorded.
  sim.clearFaults();
  port.send(framed("01 09 30"));
  // Skips the 4-byte acknowledgements still queued for the client until the 12-byte status reply
  // turns up. An empty frame means the read timed out.
  for (Bytes f; (f = port.readFrame()).size() != 12;) {
    if (f.empty()) {
      ADD_FAILURE() << "no status reply";
      break;
    }
  }
  const auto r = sim.record();
  std::vector<bool> answered;
  // A request counts as answered when the very next record is a reply. With a lost reply the next
  // record is another request.
  for (size_t i = 0; i < r.size(); ++i)
    if (r[i].kind == FrameKind::Request)
      answered.push_back(i + 1 < r.size() && r[i + 1].kind == FrameKind::Reply);
  // The clean request is always the last entry, and its own reply may not be recorded yet, so its
  // flag means nothing.
  answered.pop_back();  // the clean one
  return answered;
}

TEST(SimFaults, ProbabilisticFaultsFollowTheSeed) {
  const auto a = answeredPattern(3, 0.5, 40);
  ASSERT_EQ(a.size(), 40u);
  EXPECT_EQ(a, answeredPattern(3, 0.5, 40));
  const auto lost = std::count(a.begin(), a.end(), false);
  // About 20 of 40 are expected at 0.5. The wide limits rule out a fault that hits hardly at all
  // or nearly always, without tying the test to one random sequence.
  EXPECT_GT(lost, 5);
  EXPECT_LT(lost, 35);
  const auto none = answeredPattern(3, 0.0, 10);
  EXPECT_EQ(std::count(none.begin(), none.end(), false), 0);
}

TEST_F(SimLine, UnplugRemovesThePathAndHangsUpThenComesBackOnANewPty) {
  const std::string link = sim.devicePath();
  EXPECT_EQ(linkTarget(link), sim.slavePath());
  ASSERT_EQ(exchange("01 09 18"), kAck);

  // An hour is far longer than the test, so only replug() can bring the line back.
  sim.unplug(std::chrono::hours(1));
  EXPECT_FALSE(sim.plugged());
  EXPECT_FALSE(exists(link));
  EXPECT_TRUE(port->hungUp(kGuard));

  sim.replug();
  EXPECT_TRUE(sim.plugged());
  EXPECT_EQ(linkTarget(link), sim.slavePath());
  // The old client was hung up and cannot be used again; opening the link once more reaches the
  // new pseudo-terminal.
  port = std::make_unique<Port>(link);
  EXPECT_EQ(exchange("01 09 30"), reply("61 " + kIdle));
  EXPECT_EQ(sim.stats().unplugs, 1u);
}

TEST_F(SimLine, UnplugEndsByItselfAfterItsDuration) {
  // No replug() here: the simulator has to come back by itself, and waitPlugged() returns false if
  // it doesn't within the limit.
  sim.unplug(milliseconds(1));
  ASSERT_TRUE(sim.waitPlugged(kGuard));
  port = std::make_unique<Port>(sim.devicePath());
  EXPECT_EQ(exchange("01 09 18"), kAck);
}

TEST_F(SimLine, UnplugFaultDuringARequest) {
  sim.setUnplugDuration(std::chrono::hours(1));
  // The request triggers the fault, so the client sees a hang-up in place of an answer.
  sim.injectFaultOnce(Fault::Unplug);
  port->send(framed("01 09 18"));
  EXPECT_TRUE(port->hungUp(kGuard));
  EXPECT_FALSE(exists(sim.devicePath()));
  EXPECT_EQ(sim.execute("plug").substr(0, 8), "plugged:");
  port = std::make_unique<Port>(sim.devicePath());
  EXPECT_EQ(exchange("01 09 18"), kAck);
}

TEST(SimLifecycle, UnplugNeedsALinkAndARunningSimulator) {
  // Without a link path there is nothing to take away and put back, so unplug() is refused both
  // before and after start(). The text commands report the same refusal as an "error: " answer
  // instead of throwing.
  Simulator noLink;
  EXPECT_THROW(noLink.unplug(milliseconds(10)), std::logic_error);
  noLink.start();
  EXPECT_THROW(noLink.unplug(milliseconds(10)), std::logic_error);
  EXPECT_EQ(noLink.execute("unplug 1").substr(0, 7), "error: ");
  EXPECT_EQ(noLink.execute("fault unplug once").substr(0, 7), "error: ");
  EXPECT_EQ(noLink.devicePath().substr(0, 9), "/dev/pts/");
  TempDir dir;
  // The opposite case: a link is configured, but the simulator was not started.
  Simulator stopped(options(dir));
  EXPECT_THROW(stopped.unplug(milliseconds(10)), std::logic_error);
}

TEST(SimLifecycle, LinkIsMadeAndRemovedAndNeverReplacesAFile) {
  TempDir dir;
  const SimOptions o = options(dir);
  {
    Simulator sim(o);
    sim.start();
    EXPECT_EQ(sim.devicePath(), o.linkPath);
    EXPECT_EQ(linkTarget(o.linkPath), sim.slavePath());
    // A second start() is refused while the first is still running, and the link checked above
    // stays in place until the block ends.
    EXPECT_THROW(sim.start(), std::logic_error);
  }
  // The destructor alone has removed the link; stop() was not called.
  EXPECT_FALSE(exists(o.linkPath));

  { std::ofstream(o.linkPath) << "not a device"; }
  Simulator sim(o);
  try {
    sim.start();
    FAIL() << "replaced a file";
  } catch (const std::runtime_error& e) {
    // The message must name the path in the way, so whoever starts the simulator can tell which
    // file to move.
    EXPECT_NE(std::string(e.what()).find(o.linkPath), std::string::npos) << e.what();
  }
  EXPECT_FALSE(sim.running());
  sim.stop();  // harmless when not running
}

TEST(SimLifecycle, StaleLinkFromAnEarlierRunIsReplaced) {
  TempDir dir;
  const SimOptions o = options(dir);
  // A dangling link may be replaced, unlike the regular file in the test above.
  ASSERT_EQ(::symlink("/dev/pts/does-not-exist", o.linkPath.c_str()), 0);
  Simulator sim(o);
  sim.start();
  EXPECT_EQ(linkTarget(o.linkPath), sim.slavePath());
}

TEST_F(SimLine, TextCommands) {
  // Rows run in order on one simulator. A plain load ends the ramp before it, "busy 3" also takes
  // back "busy forever", and the rows from "load abc" on must be refused. Among those, 1e400 is
  // beyond the range of a double, and the long serial has eleven digits where the serial block
  // holds ten.
  const struct {
    const char* command;
    bool error;
    std::function<bool(const ScaleModel&)> check;
  } cases[] = {
      {"load 1500 g", false, [](const ScaleModel& m) { return m.rawLoad(Clock::now()) == 1.5; }},
      {"load 2", false, [](const ScaleModel& m) { return m.rawLoad(Clock::now()) == 2.0; }},
      {"ramp 4 kg 60000", false, [](const ScaleModel& m) { return m.moving(Clock::now()); }},
      {"load 1", false, [](const ScaleModel& m) { return !m.moving(Clock::now()); }},
      {"noise 0.002", false, [](const ScaleModel& m) { return m.noise() == 0.002; }},
      {"threshold 0.01", false, [](const ScaleModel& m) { return m.stableBand() == 0.01; }},
      {"decimals 2", false, [](const ScaleModel& m) { return m.decimals() == 2; }},
      {"unit lb", false, [](const ScaleModel& m) { return m.unit() == Unit::lb; }},
      {"unit kg", false, [](const ScaleModel& m) { return m.unit() == Unit::kg; }},
      {"error temp 2", false,
       [](const ScaleModel& m) { return m.errors().temporary && m.errors().error2; }},
      {"error none", false, [](const ScaleModel& m) { return !m.errors().any(); }},
      {"busy forever", false, [](const ScaleModel& m) { return m.busyForever(); }},
      {"busy 3", false,
       [](const ScaleModel& m) { return !m.busyForever() && m.busyPolls() == 3; }},
      {"serial 987654", false, [](const ScaleModel& m) { return m.serial() == "987654"; }},
      {"calib planned 2 delta 0.5 readings 1", false, [](const ScaleModel& m) {
         const auto& c = m.calibrationConfig();
         return c.planned == 2.0 && c.delta == 0.5 && c.plannedReadings == 1;
       }},
      {"load abc", true, {}},
      {"load 1 stone", true, {}},
      {"load 1e400", true, {}},
      {"ramp 2", true, {}},
      {"noise -1", true, {}},
      {"decimals 16", true, {}},
      {"unit furlong", true, {}},
      {"error purple", true, {}},
      {"serial 12ab", true, {}},
      {"serial 12345678901", true, {}},
      {"calib colour red", true, {}},
      {"fault noreply 2", true, {}},
      {"fault bogus once", true, {}},
      {"latency -5", true, {}},
      {"pace maybe", true, {}},
      {"frobnicate", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string r = sim.execute(c.command);
    // rfind with position 0 looks at the start of the text only, so this tests for the prefix.
    EXPECT_EQ(r.rfind("error: ", 0) == 0, c.error) << r;
    if (c.check) {
      EXPECT_TRUE(c.check(sim.model()));
    }
  }
  EXPECT_EQ(sim.execute(""), "");
  EXPECT_EQ(sim.execute("   # a comment"), "");
  EXPECT_NE(sim.execute("help").find("unplug"), std::string::npos);
  // Load 1, two decimals and kg are what the accepted rows left behind; the refused load, decimals
  // and unit commands must not have changed them.
  EXPECT_NE(sim.execute("status").find("load 1.00 kg"), std::string::npos);
  EXPECT_EQ(sim.execute("fault noreply 0.25"), "ok");
  EXPECT_EQ(sim.execute("fault"), "noreply p=0.25");
  EXPECT_EQ(sim.execute("fault off"), "ok");
  EXPECT_EQ(sim.execute("fault"), "no faults");
}

TEST_F(SimLine, ControlFromOtherThreadsWhileServing) {
  std::atomic<bool> done{false};
  std::vector<std::thread> controllers;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop variable changes while the thread runs. One thread
    // moves the load, one asks for statistics and one sets the noise, and all of them read the
    // record and the model.
    controllers.emplace_back([&, t] {
      for (int i = 0; !done; ++i) {
        sim.execute(t == 0 ? "load " + std::to_string(i % 7) : t == 1 ? "stats" : "noise 0.001");
        (void)sim.record();
        (void)sim.model();
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    // The load changes all the time, so only the reply's size is checked: length, 61, two blocks
    // of nine bytes and the check byte make 21.
    const Bytes f = port->exchange(framed("01 09 30 09 1E"));
    ASSERT_EQ(f.size(), 21u) << i;
  }
  done = true;
  for (auto& c : controllers) c.join();
}

}  // namespace
