// xbpisim: a simulated scale on a pseudo-terminal, steered by commands on standard input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_docs.h"
#include "kxstdfds.h"
#include "tcp_server.h"
#include "kxos.h"
#include "xbpisim.h"

#ifndef XBPISIM_DOC_DIR
// Both macros are pasted into neighbouring string literals, so a definition given by the build has
// to be a quoted string itself.
#define XBPISIM_DOC_DIR "/usr/local/share/doc/xbpi_driver"
#endif
#ifndef XBPI_VERSION
#define XBPI_VERSION "0"
#endif

namespace {

const char* kDescription =
    "xbpisim - a simulated XBPI scale on a pseudo-terminal.\n"
    "\n"
    "Creates a pty, prints 'device: PATH' as its first line of output and answers the\n"
    "scale's side of the protocol on it (9600 baud 8O1, paced at the real line speed by\n"
    "default). Standard input takes commands that change the scale while it runs, one per\n"
    "line; 'quit' or the end of input stops it, as do SIGINT and SIGTERM.\n";

// A frame as a line of the host's wire trace (docs/serial.md): monotonic seconds, the direction
// as the host sees it (TX: to the scale, RX: from it), the bytes. Both ends of a line thus write
// the same trace, on the same clock (the simulator's is the host's CLOCK_MONOTONIC).
std::string wireTraceLine(const xbpisim::FrameRecord& r) {
  const double seconds = std::chrono::duration<double>(r.begin.time_since_epoch()).count();
  std::ostringstream out;
  // Stream order matters: the seconds go out in decimal before std::hex is set. What the simulator
  // received is what the host sent, hence TX.
  out << std::fixed << std::setprecision(6) << seconds
      << (r.direction == xbpisim::Direction::Received ? " TX" : " RX") << std::hex << std::uppercase
      << std::setfill('0');
  // setw holds for one output only and is set again for each byte, while hex and the zero fill
  // stay. Without the cast a byte would print as a character; with it, 10 prints as 0A.
  for (uint8_t b : r.bytes) out << ' ' << std::setw(2) << static_cast<unsigned>(b);
  out << '\n';
  return out.str();
}

clidocs::ManPage manPage() {
  clidocs::ManPage p;
  p.name = "xbpisim";
  p.section = 1;
  p.summary = "a simulated XBPI scale on a pseudo-terminal";
  p.version = XBPI_VERSION;
  p.description =
      "xbpisim creates a pseudo-terminal, prints 'device: PATH' as its first line of output and "
      "answers the scale's side of the protocol on it (9600 baud 8O1, paced at the real line "
      "speed by default), for one scale or for several addresses on one line; with --tcp also on "
      "a loopback TCP port. Standard input takes commands that change the scale while it runs, "
      "one per line; 'quit' or the end of input stops it, as do SIGINT and SIGTERM.\n"
      "\n"
      "  xbpisim --link /tmp/scale0 --load 1.250\n"
      "  scalectl --device /tmp/scale0 monitor";
  // The simulator's own help of its commands, each line shown as it stands.
  std::string commands = "Values are in the scale's current unit unless a unit follows them.\n\n";
  std::istringstream help(xbpisim::Simulator::commandHelp());
  // Blank lines and the help's own "Commands" heading are dropped, because the section brings its
  // title; the rest is indented by two spaces.
  for (std::string line; std::getline(help, line);)
    if (!line.empty() && line.rfind("Commands", 0) != 0) commands += "  " + line + "\n";
  commands += "  quit                     stop the simulator";
  p.sections = {
      {"Commands", commands},
      {"Exit status", "  0    ended by quit, the end of standard input, SIGINT or SIGTERM\n"
                      "  1    the pseudo-terminal or the TCP port could not be set up\n"
                      "  2    the command line is wrong"},
      {"Files", "  " XBPISIM_DOC_DIR "/simulator.md\n"
                "       the simulator's model of a scale, its commands and its faults"},
      {"See also", "scalectl(1), scaled(8)"},
  };
  return p;
}

// A command line is a few dozen bytes; a longer one is refused, not kept in memory.
constexpr std::size_t kMaxCommandLine = 4096;

}  // namespace

// Runs in a fixed order: parse the options, build the simulator, apply each scale's settings as
// commands, block the stop signals, start the line, then the TCP port, and only then print the
// "device:" line and read commands. Whatever the command line got wrong ends with 2 before a
// thread is started here; a failure to set up the pipe, the line or the port ends with 1.
int main(int argc, char** argv) {
  // With standard output closed the pty master would become descriptor 1, and the "device:"
  // line and every answer would go to the line.
  kxEnsureStandardDescriptors();
  CLI::App app{kDescription, "xbpisim"};
  app.footer("\n" + xbpisim::Simulator::commandHelp() +
             "\n  quit                     stop the simulator\n\n"
             "Example:\n  xbpisim --link /tmp/scale0 --load 1.250\n"
             "  then, in another terminal: scalectl --device /tmp/scale0 monitor\n\n"
             "More: man xbpisim, and " XBPISIM_DOC_DIR "/simulator.md");
  app.set_version_flag("--version", "xbpisim " XBPI_VERSION);
  app.formatter(std::make_shared<clidocs::Formatter>());
  clidocs::addDocOptions(app, manPage);

  xbpisim::SimOptions o;
  bool pace = true;
  bool paceReceived = true;
  // Taken as int and held to 0..255 by the option's check, so the narrowing to uint8_t after
  // parsing loses nothing.
  std::vector<int> addresses;
  int latency = 0;
  int interByte = 50;
  // The scale's settings are taken as text and given to the simulator's own commands, so that an
  // option refuses exactly what its command on standard input refuses.
  std::vector<std::string> serials;
  // Not empty, so the unit command is executed even without --unit. The texts below stay empty
  // unless their option is given, and an empty one leaves the simulator's own value alone.
  std::string unit = "kg";
  std::string decimals, load, noise, settle;
  bool trace = false, stay = false;
  // -1 means that --tcp was not given; 0 cannot serve for that, as it asks for a free port.
  int tcpPort = -1;

  clidocs::fileValue(app.add_option("--link", o.linkPath,
                                    "keep a symlink at PATH pointing at the pty (needed for unplug)")
                         ->type_name("PATH"));
  app.add_option("--address", addresses,
                 "scale address 0..255 (0: answer unaddressed frames only); several (1,2,3 or the "
                 "option repeated): one scale for each address on the one line")
      ->type_name("N[,N...]")
      ->delimiter(',')
      ->check(CLI::Range(0, 255));
  // In CLI11 the exclamation mark makes the second spelling set the variable to false.
  app.add_flag("--pace,!--no-pace", pace,
               "send at the real 9600 baud 8O1 speed, 1.146 ms a byte (default on)");
  app.add_flag("--pace-received,!--no-pace-received", paceReceived,
               "hear a request complete only once the line would have carried it, 1.146 ms a "
               "byte after its first, as from a real UART (default on with --pace; off: answer "
               "as soon as the bytes are through the pty, faster than a real line)");
  app.add_flag("--echo", o.rs485Echo, "echo every received byte, as on a 2-wire RS485 bus");
  app.add_option("--latency", latency, "milliseconds between a request and its reply")
      ->type_name("MS")
      ->check(CLI::Range(0, 60000));
  app.add_option("--seed", o.seed, "seed for noise and probabilistic faults")->type_name("N");
  app.add_option("--serial", serials,
                 "serial number, 1 to 10 digits (default 123456; with several addresses one for "
                 "each, in their order; default 123 and the address in three digits)")
      ->type_name("DIGITS[,DIGITS...]")
      ->delimiter(',');
  std::string unitList;
  for (const std::string& u : xbpisim::unitNames()) unitList += (unitList.empty() ? "" : " ") + u;
  clidocs::exampleValues(
      app.add_option("--unit", unit, "display unit: " + unitList + " (default kg)")->type_name("UNIT"),
      xbpisim::unitNames());
  app.add_option("--decimals", decimals, "display decimals 0..15 (default 3 for kg)")->type_name("N");
  app.add_option("--load", load, "initial gross load in the display unit")->type_name("V");
  app.add_option("--noise", noise, "noise amplitude in the display unit, 0 or more")->type_name("A");
  app.add_option("--settle", settle, "milliseconds a load change reads unstable")->type_name("MS");
  app.add_option("--inter-byte", interByte, "milliseconds of silence that drop a partial frame")
      ->type_name("MS")
      ->check(CLI::Range(1, 60000));
  app.add_option("--tcp", tcpPort,
                 "serve raw bytes on 127.0.0.1:PORT instead of only the pty (0: a free port); "
                 "'device:' then shows tcp://127.0.0.1:PORT")
      ->type_name("PORT")
      ->check(CLI::Range(0, 65535));
  app.add_flag("--trace", trace,
               "write every frame to standard error as a wire trace (TX: received from the host, "
               "RX: sent to it), which scalectl decode --file reads");
  app.add_flag("--stay", stay,
               "keep running after the end of standard input (until SIGINT or SIGTERM)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end with 0; every wrong command line with 2.
    return app.exit(e) == 0 ? 0 : 2;
  }

  for (int a : addresses) o.addresses.push_back(static_cast<uint8_t>(a));
  // Without --address there is still one scale, hence the lower bound of 1. Fewer serial numbers
  // than scales are accepted: with three addresses and two numbers, the third scale keeps its
  // default.
  if (serials.size() > std::max<size_t>(1, addresses.size())) {
    std::cerr << "xbpisim: error: " << serials.size() << " serial numbers for "
              << std::max<size_t>(1, addresses.size()) << " scale(s)\n";
    return 2;
  }
  o.pace = pace;
  // --no-pace switches this off as well, even when --pace-received is given.
  o.paceReceived = pace && paceReceived;
  o.replyLatencyMs = latency;
  o.interByteTimeoutMs = interByte;

  // Held by pointer so that the construction can sit in a try block and the object still lives to
  // the end of main.
  std::unique_ptr<xbpisim::Simulator> simulator;
  try {
    simulator = std::make_unique<xbpisim::Simulator>(o);
  } catch (const std::exception& e) {
    std::cerr << "xbpisim: --address: " << e.what() << "\n";
    return 2;
  }
  xbpisim::Simulator& sim = *simulator;
  // The simulator's list, not the option's, which is empty when no --address was given. Serial
  // numbers are matched to it by position.
  const std::vector<uint8_t> all = sim.addresses();
  for (size_t i = 0; i < all.size(); ++i) {
    // On a line of several, each scale's commands begin with its number.
    const std::string scale = all.size() > 1 ? std::to_string(all[i]) + " " : "";
    const std::string serial = i < serials.size() ? serials[i] : "";
    // The order is part of the meaning: unit and decimals go first, because load and noise are
    // given in the display unit. On a line of several, scale 2 gets "2 unit kg" before "2 load
    // 1.250".
    const std::pair<const char*, const std::string*> settings[] = {
        {"unit", &unit}, {"decimals", &decimals}, {"serial", &serial},
        {"load", &load}, {"noise", &noise},       {"settle", &settle}};
    for (const auto& [name, value] : settings) {
      if (value->empty()) continue;
      const std::string reply = sim.execute(scale + name + " " + *value);
      // A refusal is known only by this prefix; its 7 characters are cut off and the option's name
      // is put in front, so that the message fits the command line.
      if (reply.rfind("error: ", 0) == 0) {
        std::cerr << "xbpisim: --" << name << " " << *value << ": " << reply.substr(7) << "\n";
        return 2;
      }
    }
  }

  // SIGINT and SIGTERM are taken synchronously by one thread with sigwait and passed on through
  // a pipe to the command loop's poll. Blocked before any other thread exists, so every thread
  // inherits the mask and none of them runs an asynchronous handler.
  int signalPipe[2];
  // Non-blocking, so that the waiter's write cannot stall, and closed on exec. Made before the
  // thread that writes to it.
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("xbpisim: pipe2");
    return 1;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A write to a pipe or socket whose reader has gone then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  // Waits for one signal and ends. A further SIGINT or SIGTERM stays blocked, so it cannot cut the
  // shutdown short. The set is captured by reference and has to outlive the thread, which the join
  // below ensures.
  std::thread signalWaiter([&stopSignals, fd = signalPipe[1]] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // Only the arrival of a byte counts: the command loop looks at whether the pipe is readable
    // and never reads the signal's number.
    const char b = static_cast<char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  });
  // Ends the waiter when the loop stops for another reason than a signal.
  struct StopWaiter {
    std::thread& t;
    ~StopWaiter() {
      // Aimed at this one thread, where the blocked signal makes sigwait return. The early returns
      // below depend on this too: destroying a std::thread that was not joined calls
      // std::terminate.
      pthread_kill(t.native_handle(), SIGTERM);
      t.join();
    }
  } stopWaiter{signalWaiter};

  // Keeps trace lines and the "serving on" line from mixing on standard error.
  std::mutex errMutex;
  if (trace) {
    std::cerr << "# xbpisim wire trace, directions as the host sees them: TX to the scale, RX from it\n";
    // Set before start(), so that the first frame is traced as well. The callback keeps a
    // reference to errMutex, which ties it to main's lifetime.
    sim.setTrace([&errMutex](const xbpisim::FrameRecord& r) {
      // Formatted before the lock is taken, which is then held for the output alone.
      const std::string line = wireTraceLine(r);
      std::lock_guard<std::mutex> lk(errMutex);
      std::cerr << line << std::flush;
    });
  }

  try {
    sim.start();
  } catch (const std::exception& e) {
    std::cerr << "xbpisim: error: " << e.what() << '\n';
    return 1;
  }
  std::unique_ptr<xbpisim::TcpServer> tcp;
  if (tcpPort >= 0) {
    try {
      // Works on the simulator's device path, so the line is started first. If the port fails, the
      // line is stopped again before main returns.
      tcp = std::make_unique<xbpisim::TcpServer>(sim.devicePath(), static_cast<uint16_t>(tcpPort));
    } catch (const std::exception& e) {
      std::cerr << "xbpisim: error: --tcp: " << e.what() << '\n';
      sim.stop();
      return 1;
    }
  }
  // Printed after both the line and the port are up, so whoever waits for it can connect at once.
  // endl flushes it, since output into a pipe would otherwise sit in the buffer.
  std::cout << "device: " << (tcp ? tcp->url() : sim.devicePath()) << std::endl;
  {
    std::lock_guard<std::mutex> lk(errMutex);
    std::string list;
    for (uint8_t a : sim.addresses()) list += (list.empty() ? "" : ",") + std::to_string(a);
    std::cerr << "xbpisim: serving on " << (tcp ? tcp->url() + " (raw) via " : std::string()) << sim.slavePath()
              << (sim.addresses().size() > 1 ? ", addresses " : ", address ") << list
              << ", pace " << (pace ? "on" : "off") << "; type help for commands" << std::endl;
  }

  // Input that has not yet been split into lines; a command may arrive in pieces over several
  // reads.
  std::string pending;
  bool skipping = false;  // the rest of a line that was too long
  bool inputOpen = true;
  bool quit = false;
  while (!quit) {
    // poll ignores an entry whose descriptor is -1. With --stay, a standard input at its end would
    // otherwise report itself ready each time and the loop would spin.
    pollfd pfd[2] = {{inputOpen ? STDIN_FILENO : -1, POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
    if (::poll(pfd, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("xbpisim: poll");
      break;
    }
    // Looked at before the input, so a signal wins over commands that arrived at the same moment.
    if (pfd[1].revents & POLLIN) break;
    // A hang-up may come without POLLIN; the read is still made, and its 0 marks the end of input.
    if (!(pfd[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      pending += '\n';  // a last line without its newline still counts
      inputOpen = false;
    } else {
      pending.append(buf, static_cast<size_t>(n));
    }
    // Drops everything up to and including the newline and keeps what follows as the next command.
    // With no newline in sight all of it goes and the skipping continues.
    if (skipping) {
      const auto nl = pending.find('\n');
      pending.erase(0, nl == std::string::npos ? std::string::npos : nl + 1);
      skipping = nl == std::string::npos;
    }
    // Bounds the memory: at most 4096 bytes without a newline are kept from one read to the next,
    // and a read adds up to 4096 more. The error is printed once, as the rest of the line is
    // skipped silently.
    if (!skipping && pending.find('\n') == std::string::npos && pending.size() > kMaxCommandLine) {
      std::cout << "error: a command line longer than " << kMaxCommandLine << " bytes; ignored" << std::endl;
      pending.clear();
      skipping = true;
    }
    // One read may bring several commands; those after a quit are not executed.
    for (size_t nl; !quit && (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // Catches a long line whose newline came along with its excess, which the check above lets
      // pass: 4000 bytes kept, then 200 more and a newline, make 4200 here.
      if (line.size() > kMaxCommandLine) {
        std::cout << "error: a command line longer than " << kMaxCommandLine << " bytes; ignored" << std::endl;
        continue;
      }
      const auto b = line.find_first_not_of(" \t\r");
      const auto e = line.find_last_not_of(" \t\r");
      // The carriage return counts as blank, so lines ending in CR LF work. For two spaces, "load
      // 1" and a space, b is 2 and e is 7, which gives 6 characters. A blank line becomes an empty
      // command.
      line = b == std::string::npos ? "" : line.substr(b, e - b + 1);
      if (line == "quit" || line == "exit") {
        quit = true;
        break;
      }
      const std::string reply = sim.execute(line);
      if (!reply.empty()) std::cout << reply << std::endl;
    }
    // Tested after the lines are worked off, so commands that came just before the end of input
    // are still executed.
    if (!inputOpen && !stay) break;
  }
  // Undone in reverse order: the TCP server uses the simulator's device and goes first. The
  // explicit stop matters as well, because errMutex is declared after the simulator and so
  // destroyed before it, while the trace callback still refers to it.
  tcp.reset();
  sim.stop();
  return 0;
}
