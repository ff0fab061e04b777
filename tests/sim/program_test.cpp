// The xbpisim program as a script would use it: first line names the device, commands on
// standard input, a clean end on end of input, quit, SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <optional>

#include "sim_test_util.h"

using simtest::framed;
using simtest::Port;
using simtest::show;
using simtest::valueData;

namespace {

// A running xbpisim with pipes on its standard input and output.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe2");
    args.insert(args.begin(), XBPISIM_PROGRAM);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~Program() {
    closeInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fromChild_ >= 0) ::close(fromChild_);
  }

  void say(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(toChild_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  void closeInput() {
    if (toChild_ >= 0) ::close(toChild_);
    toChild_ = -1;
  }
  // One line of output; "" at end of output. The guard keeps a broken program from hanging us.
  std::string line() { return next().value_or(""); }
  std::optional<std::string> next() {
    for (;;) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      pollfd p{fromChild_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
      char b[1024];
      const ssize_t n = ::read(fromChild_, b, sizeof b);
      if (n <= 0) {
        if (buf_.empty()) return std::nullopt;
        std::string rest;
        std::swap(rest, buf_);
        return rest;
      }
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // All output up to its end, then the exit status.
  int finish(std::string* rest = nullptr) {
    std::string all;
    while (auto l = next()) all += *l + "\n";
    if (rest) *rest = all;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  void signal(int sig) { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
  std::string buf_;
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
  const int status = p.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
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
  const int status = p.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(SimProgram, EndsCleanlyOnEndOfInputAndOnSigterm) {
  {
    Program p({"--no-pace"});
    EXPECT_EQ(p.line().rfind("device: /dev/pts/", 0), 0u);
    p.closeInput();
    const int status = p.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  {
    Program p({"--no-pace", "--stay"});
    EXPECT_EQ(p.line().rfind("device: ", 0), 0u);
    p.closeInput();  // --stay: still serving after the end of input
    p.signal(SIGTERM);
    const int status = p.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST(SimProgram, HelpDocumentsOptionsAndCommands) {
  Program p({"--help"});
  std::string out;
  const int status = p.finish(&out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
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
    const int status = p.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  }
}

TEST(SimProgram, VersionNamesTheProgram) {
  Program p({"--version"});
  std::string out;
  const int status = p.finish(&out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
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
  EXPECT_EQ(p.finish(), 0);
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
  EXPECT_EQ(p.finish(), 0);
}

}  // namespace
