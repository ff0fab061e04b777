// Several simulated scales on one line, as on an RS485 bus: each address answered by a scale of its
// own, frames for nobody unanswered.
#include <gtest/gtest.h>

#include <stdexcept>

#include "sim_test_util.h"
#include "xbpisim.h"

using namespace xbpisim;
using simtest::framed;
using simtest::Port;
using simtest::show;
using simtest::valueData;

namespace {

// A Simulator with scales 1, 2 and 3 runs behind one Port, and the tests reach it two ways: text
// commands through execute() set loads, faults and serial numbers, while frames sent through the
// port bring back what a host would see. The expected replies hold no address, so differing loads
// and serial numbers tell which scale answered. Each test gets a fresh Bus, so counters and
// settings start anew.
constexpr uint8_t kKg = 3;

std::string reply(const std::string& content) { return show(framed(content)); }
// The tests pass code 4 for readings before a tare and 5 for scale 2 after it, so a tared zero
// differs from an empty scale's zero.
std::string value(double v, uint8_t code) { return "48 " + show(valueData(v, 3, kKg, code)); }
const std::string kIdle = "48 00 00 00 00 00 00 00 00";
const std::string kAck = reply("41 00");

SimOptions line(std::vector<uint8_t> addresses) {
  SimOptions o;
  o.addresses = std::move(addresses);
  o.interByteTimeoutMs = 20;
  return o;
}

class Bus : public ::testing::Test {
 protected:
  // The scales are set up before start(), and the port is opened after it, on the path the started
  // simulator gives.
  Bus() : sim(line({1, 2, 3})) {
    for (uint8_t a : sim.addresses()) sim.scale(a).setBusyAfterCommand(0);
    sim.start();
    port = std::make_unique<Port>(sim.devicePath());
  }
  static simtest::Bytes frameFor(int address, const std::string& content) {
    char head[8];
    // The address is added to C0 to form the first byte, so scale 2 gets C2; addresses up to 15
    // keep the leading C.
    std::snprintf(head, sizeof head, "%02X ", 0xC0 + address);
    return framed(head + content);
  }
  // The reply to `content` sent to scale `address`.
  std::string ask(int address, const std::string& content) {
    port->send(frameFor(address, content));
    return show(port->readFrame());
  }
  // The reply to `frame`, or "" when it got none. Scale 1's serial number is asked for right
  // behind it; the line answers frames in their order, so when the probe's reply comes first,
  // the frame got none (no waiting for a silence that a loaded machine could stretch).
  std::string replyOrNone(const simtest::Bytes& frame) {
    // Scale 1 must still have its initial serial number, and the frame under test must not ask for
    // it too: that reply would pass for the probe's.
    const std::string probeReply = reply("61 45 00 00 12 30 01");
    port->send(frame);
    port->send(frameFor(1, "01 09 01"));
    const std::string first = show(port->readFrame());
    if (first == probeReply) return "";
    // The frame was answered, so the probe's reply is still to come; reading it here keeps the
    // next ask() from taking it for its own.
    EXPECT_EQ(show(port->readFrame()), probeReply) << "the probe's reply";
    return first;
  }

  Simulator sim;
  // Declared after sim, so it is destroyed first, while the simulator still exists.
  std::unique_ptr<Port> port;
};

TEST_F(Bus, EachAddressIsAnsweredByItsOwnScale) {
  ASSERT_EQ(sim.execute("1 load 1.25"), "ok");
  ASSERT_EQ(sim.execute("2 load 2.5 kg"), "ok");
  ASSERT_EQ(sim.execute("3 serial 4711"), "ok");
  EXPECT_EQ(ask(1, "01 09 30 09 1E"), reply("61 " + kIdle + " " + value(1.25, 4)));
  EXPECT_EQ(ask(2, "01 09 30 09 1E"), reply("61 " + kIdle + " " + value(2.5, 4)));
  EXPECT_EQ(ask(3, "01 09 30 09 1E"), reply("61 " + kIdle + " " + value(0, 4)));
  EXPECT_EQ(ask(1, "01 09 01"), reply("61 45 00 00 12 30 01")) << "a serial number of its own";
  EXPECT_EQ(ask(2, "01 09 01"), reply("61 45 00 00 12 30 02"));
  // Digits are packed two to a byte and padded with zeros on the left, so 4711 ends in 00 47 11.
  EXPECT_EQ(ask(3, "01 09 01"), reply("61 45 00 00 00 47 11"));

  // Tare on scale 2 leaves the others' tare alone.
  EXPECT_EQ(ask(2, "01 09 1A 21 01"), kAck);
  EXPECT_DOUBLE_EQ(sim.scale(2).model().tare(1), 2.5);
  EXPECT_DOUBLE_EQ(sim.scale(1).model().tare(1), 0.0);
  EXPECT_EQ(ask(1, "01 09 30 09 1E"), reply("61 " + kIdle + " " + value(1.25, 4)));
  EXPECT_EQ(ask(2, "01 09 30 09 1E"), reply("61 " + kIdle + " " + value(0, 5)));

  // Frames count here, execute() calls do not: scale 1 had two readings and a serial number
  // request, scale 2 the same plus the tare, scale 3 one of each, so 3 + 4 + 2 = 9.
  EXPECT_EQ(sim.scale(1).exchanges(), 3u);
  EXPECT_EQ(sim.scale(2).exchanges(), 4u);
  EXPECT_EQ(sim.scale(3).exchanges(), 2u);
  EXPECT_EQ(sim.stats().exchanges, 9u);
}

TEST_F(Bus, FramesForNobodyGetNoAnswer) {
  EXPECT_EQ(replyOrNone(frameFor(4, "01 09 30")), "") << "no scale has address 4";
  // no address: every scale would answer at once; none does
  EXPECT_EQ(replyOrNone(framed("01 09 30")), "");
  EXPECT_EQ(sim.stats().notAddressed, 2u);
  EXPECT_EQ(ask(1, "01 09 30"), reply("61 " + kIdle)) << "and the line goes on";
}

TEST_F(Bus, ConditionsAndFaultsBelongToOneScale) {
  ASSERT_EQ(sim.execute("2 fault noreply 1"), "ok");
  ASSERT_EQ(sim.execute("3 error fatal"), "ok");
  EXPECT_EQ(replyOrNone(frameFor(2, "01 09 30")), "");
  EXPECT_EQ(ask(1, "01 09 30"), reply("61 " + kIdle));
  EXPECT_TRUE(sim.scale(3).errors().fatal);
  EXPECT_FALSE(sim.scale(1).errors().fatal);
  EXPECT_EQ(sim.execute("2 fault"), "noreply p=1");
  EXPECT_EQ(sim.execute("1 fault"), "no faults");
}

struct CommandCase {
  const char* command;
  const char* answerStart;
};

class BusCommands : public Bus, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(BusCommands, TakeTheScaleNumberFirst) {
  // rfind() with position 0 can match only at the start, so 0 means the answer begins with the
  // expected text.
  EXPECT_EQ(sim.execute(GetParam().command).rfind(GetParam().answerStart, 0), 0u)
      << sim.execute(GetParam().command);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BusCommands,
    ::testing::Values(CommandCase{"2 load 1.5 kg", "ok"},
                      CommandCase{"load 1.5", "error: this line has the scales 1, 2, 3: put the scale number first, e.g. '2 load 1.5'"},
                      CommandCase{"7 load 1", "error: no scale with address 7"},
                      CommandCase{"2 pace off", "error: 'pace' is for the whole line"},
                      CommandCase{"2", "error: a scale number needs a command"},
                      CommandCase{"pace off", "ok"},
                      CommandCase{"status", "scale 1: load"},
                      CommandCase{"3 status", "load 0.000 kg"},
                      CommandCase{"2 address 1", "error: another scale of this line answers address 1"},
                      CommandCase{"2 address 0", "error: every scale on a line of several"}),
    [](const ::testing::TestParamInfo<CommandCase>& i) { return "case" + std::to_string(i.index); });

TEST(BusOptions, EveryScaleNeedsAnAddressByteOfItsOwn) {
  EXPECT_THROW(Simulator(line({0, 2})), std::invalid_argument);
  EXPECT_THROW(Simulator(line({1, 2, 1})), std::invalid_argument);
  // 241 is F1 in hex, and its low four bits are 1, the same as address 1, so the two could not be
  // told apart.
  EXPECT_THROW(Simulator(line({1, 241})), std::invalid_argument) << "both are C1 on the wire";
  Simulator one(line({5}));
  EXPECT_EQ(one.addresses(), std::vector<uint8_t>{5});
  EXPECT_EQ(one.model().serial(), "123456") << "a line of one keeps the default serial number";
  EXPECT_EQ(one.execute("load 2"), "ok") << "and needs no scale number";
}

}  // namespace
