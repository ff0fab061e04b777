// The xbpisim program as a script would use it: first line names the device, commands on
// standard input, a clean end on end of input, quit, SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>

#include "process.h"
#include "sim_test_util.h"

using simtest::framed;
using simtest::Port;
using simtest::show;
using simtest::valueData;

namespace {

// A running xbpisim with pipes on its standard input and output.
class Program {
 public:
  explicit Program(std::vector<std::string> args) : process_(withProgram(std::move(args))) {}

  void say(const std::string& line) { process_.writeInput(line + "\n"); }
  void closeInput() { process_.closeInput(); }
  // One line of output; "" at end of output. The guard keeps a broken program from hanging us.
  std::string line() { return process_.nextLine(std::chrono::seconds(10)); }
  // Waits for the end, with all of the output.
  kxtest::Result finish() { return process_.finish(std::chrono::seconds(30)); }
  void signal(int sig) { process_.signal(sig); }

 private:
  static std::vector<std::string> withProgram(std::vector<std::string> args) {
    args.insert(args.begin(), XBPISIM_PROGRAM);
    return args;
  }
  kxtest::Process process_;
};

std::string tempLink() {
  char tmpl[] = "/tmp/xbpisim-prog-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  return std::string(tmpl) + "/scale0";
}

TEST(SimProgram, ServesTheDeviceItNamesAndTakesCommands) {
  const std::string link = tempLink();
  Program p({"--link", link, "--load", "1.25", "--serial", "4711"});
  EXPECT_EQ(p.line(), "device: " + link);
  Port port(link);
  // paced at the real line speed by default; the reply is the same
  EXPECT_EQ(show(port.exchange(framed("01 09 01"))), show(framed("61 45 00 00 00 47 11")));
  EXPECT_EQ(show(port.exchange(framed("01 09 1E"))),
            show(framed(simtest::cat({0x61, 0x48}, valueData(1.25, 3, 3, 4)))));
  p.say("load 2 kg");
  EXPECT_EQ(p.line(), "ok");
  EXPECT_EQ(show(port.exchange(framed("01 09 1E"))),
            show(framed(simtest::cat({0x61, 0x48}, valueData(2.0, 3, 3, 4)))));
  p.say("load heavy");
  EXPECT_EQ(p.line().rfind("error: ", 0), 0u);
  p.say("quit");
  EXPECT_EQ(p.finish().exitCode, 0);
  struct stat st {};
  EXPECT_NE(::lstat(link.c_str(), &st), 0) << "link left behind";
  ::rmdir(link.substr(0, link.rfind('/')).c_str());
}

TEST(SimProgram, ServesSeveralAddressesOnOneLine) {
  Program p({"--no-pace", "--address", "1,2", "--address", "3", "--load", "1.25", "--serial",
             "11,22"});
  const std::string device = p.line();
  ASSERT_EQ(device.rfind("device: ", 0), 0u);
  Port port(device.substr(8));
  p.say("2 load 2 kg");
  EXPECT_EQ(p.line(), "ok");
  const auto weight = [&](const char* address) {
    return show(port.exchange(framed(std::string(address) + " 01 09 1E")));
  };
  EXPECT_EQ(weight("C1"), show(framed(simtest::cat({0x61, 0x48}, valueData(1.25, 3, 3, 4)))));
  EXPECT_EQ(weight("C2"), show(framed(simtest::cat({0x61, 0x48}, valueData(2.0, 3, 3, 4)))));
  EXPECT_EQ(show(port.exchange(framed("C2 01 09 01"))), show(framed("61 45 00 00 00 00 22")));
  EXPECT_EQ(show(port.exchange(framed("C3 01 09 01"))), show(framed("61 45 00 00 12 30 03")));
  p.say("load 3");
  EXPECT_EQ(p.line().rfind("error: this line has the scales 1, 2, 3", 0), 0u);
  p.say("quit");
  EXPECT_EQ(p.finish().exitCode, 0);
}

TEST(SimProgram, EndsCleanlyOnEndOfInputAndOnSigterm) {
  {
    Program p({"--no-pace"});
    EXPECT_EQ(p.line().rfind("device: /dev/pts/", 0), 0u);
    p.closeInput();
    EXPECT_EQ(p.finish().exitCode, 0);
  }
  {
    Program p({"--no-pace", "--stay"});
    EXPECT_EQ(p.line().rfind("device: ", 0), 0u);
    p.closeInput();  // --stay: still serving after the end of input
    p.signal(SIGTERM);
    EXPECT_EQ(p.finish().exitCode, 0);
  }
}

TEST(SimProgram, HelpDocumentsOptionsAndCommands) {
  Program p({"--help"});
  const kxtest::Result r = p.finish();
  EXPECT_EQ(r.exitCode, 0);
  const std::string& out = r.out;
  for (const char* w : {"--link", "--address", "--no-pace", "--echo", "--latency", "--seed",
                        "--serial", "--unit", "--load", "unplug", "fault", "noise", "ramp",
                        "error", "busy", "quit", "scalectl"})
    EXPECT_NE(out.find(w), std::string::npos) << w;
}

// A wrong command line ends with 2, whatever is wrong with it; an option refuses what its
// command on standard input refuses.
TEST(SimProgram, RejectsBadOptionsWithExitCode2) {
  const std::vector<std::vector<std::string>> cases = {
      {"--address", "300"}, {"--unit", "stone"}, {"--serial", "12x"}, {"--bogus"},
      {"--noise", "-1"},    {"--noise", "nan"},  {"--load", "nan"},   {"--load", "1e300"},
      {"--settle", "-5"},   {"--decimals", "16"}, {"--latency", "x"}, {"stray"},
      {"--address", "1,241"}, {"--address", "0,2"}, {"--serial", "1,2"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
    Program p(args);
    EXPECT_EQ(p.finish().exitCode, 2);
  }
}

TEST(SimProgram, VersionNamesTheProgram) {
  Program p({"--version"});
  const kxtest::Result r = p.finish();
  EXPECT_EQ(r.exitCode, 0);
  const std::string& out = r.out;
  EXPECT_EQ(out.rfind("xbpisim ", 0), 0u) << out;
}

// A command line longer than 4 KiB is refused and its rest skipped; the next command works.
TEST(SimProgram, ACommandLineLongerThan4KiBIsRefused) {
  Program p({"--no-pace"});
  EXPECT_EQ(p.line().rfind("device: ", 0), 0u);
  p.say("load " + std::string(10000, '1'));
  EXPECT_EQ(p.line(), "error: a command line longer than 4096 bytes; ignored");
  p.say("load 2 kg");
  EXPECT_EQ(p.line(), "ok");
  p.say("quit");
  EXPECT_EQ(p.finish().exitCode, 0);
}

// The check byte has one name across the tools; the old fault name still works.
TEST(SimProgram, TheCheckByteFaultGoesByItsName) {
  Program p({"--no-pace"});
  EXPECT_EQ(p.line().rfind("device: ", 0), 0u);
  for (const char* command : {"fault badcheck once", "fault badbcc once"}) {
    p.say(command);
    EXPECT_EQ(p.line(), "ok") << command;
  }
  p.say("quit");
  EXPECT_EQ(p.finish().exitCode, 0);
}

}  // namespace
