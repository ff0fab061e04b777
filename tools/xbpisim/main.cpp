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
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "xbpisim.h"

#ifndef XBPISIM_DOC_DIR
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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescription, "xbpisim"};
  app.footer("\n" + xbpisim::Simulator::commandHelp() +
             "\n  quit                     stop the simulator\n\n"
             "Example:\n  xbpisim --link /tmp/scale0 --load 1.250\n"
             "  then, in another terminal: scalectl --device /tmp/scale0 monitor\n\n"
             "More: man xbpisim, and " XBPISIM_DOC_DIR "/simulator.md");
  app.set_version_flag("--version", "xbpisim " XBPI_VERSION);

  xbpisim::SimOptions o;
  bool pace = true;
  int address = 0;
  int latency = 0;
  int interByte = 50;
  std::string serial = "123456";
  std::string unit = "kg";
  int decimals = -1;
  double load = 0.0, noise = 0.0;
  int settle = 0;
  bool trace = false, stay = false;

  app.add_option("--link", o.linkPath,
                 "keep a symlink at PATH pointing at the pty (needed for unplug)")
      ->type_name("PATH");
  app.add_option("--address", address, "scale address 0..255 (0: answer unaddressed frames only)")
      ->type_name("N")
      ->check(CLI::Range(0, 255));
  app.add_flag("--pace,!--no-pace", pace,
               "send at the real 9600 baud 8O1 speed, 1.146 ms a byte (default on)");
  app.add_flag("--echo", o.rs485Echo, "echo every received byte, as on a 2-wire RS485 bus");
  app.add_option("--latency", latency, "milliseconds between a request and its reply")
      ->type_name("MS")
      ->check(CLI::Range(0, 60000));
  app.add_option("--seed", o.seed, "seed for noise and probabilistic faults")->type_name("N");
  app.add_option("--serial", serial, "serial number, 1 to 10 digits")->type_name("DIGITS");
  app.add_option("--unit", unit, "display unit (g, kg, lb, ...)")->type_name("UNIT");
  app.add_option("--decimals", decimals, "display decimals 0..15 (default 3 for kg)")
      ->type_name("N")
      ->check(CLI::Range(0, 15));
  app.add_option("--load", load, "initial gross load in the display unit")->type_name("V");
  app.add_option("--noise", noise, "noise amplitude in the display unit")->type_name("A");
  app.add_option("--settle", settle, "milliseconds a load change reads unstable")
      ->type_name("MS")
      ->check(CLI::Range(0, 600000));
  app.add_option("--inter-byte", interByte, "milliseconds of silence that drop a partial frame")
      ->type_name("MS")
      ->check(CLI::Range(1, 60000));
  app.add_flag("--trace", trace, "print every frame received and sent on standard error");
  app.add_flag("--stay", stay,
               "keep running after the end of standard input (until SIGINT or SIGTERM)");
  CLI11_PARSE(app, argc, argv);

  o.address = static_cast<uint8_t>(address);
  o.pace = pace;
  o.replyLatencyMs = latency;
  o.interByteTimeoutMs = interByte;

  xbpisim::Simulator sim(o);
  const auto u = xbpisim::unitFromName(unit);
  if (!u) {
    std::cerr << "xbpisim: error: unknown unit '" << unit << "'\n";
    return 2;
  }
  try {
    sim.setUnit(*u);
    if (decimals >= 0) sim.setDecimals(decimals);
    sim.setSerialNumber(serial);
    sim.setLoad(load);
    sim.setNoise(noise);
    sim.setSettleTime(std::chrono::milliseconds(settle));
  } catch (const std::exception& e) {
    std::cerr << "xbpisim: error: " << e.what() << '\n';
    return 2;
  }

  // SIGINT and SIGTERM are taken synchronously by one thread with sigwait and passed on through
  // a pipe to the command loop's poll. Blocked before any other thread exists, so every thread
  // inherits the mask and none of them runs an asynchronous handler.
  int signalPipe[2];
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("xbpisim: pipe2");
    return 1;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::thread signalWaiter([&stopSignals, fd = signalPipe[1]] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    const char b = static_cast<char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  });
  // Ends the waiter when the loop stops for another reason than a signal.
  struct StopWaiter {
    std::thread& t;
    ~StopWaiter() {
      pthread_kill(t.native_handle(), SIGTERM);
      t.join();
    }
  } stopWaiter{signalWaiter};

  std::mutex errMutex;
  if (trace) {
    const auto t0 = xbpisim::Clock::now();
    sim.setTrace([&errMutex, t0](const xbpisim::FrameRecord& r) {
      std::lock_guard<std::mutex> lk(errMutex);
      std::cerr << xbpisim::traceLine(r, t0) << std::endl;
    });
  }

  try {
    sim.start();
  } catch (const std::exception& e) {
    std::cerr << "xbpisim: error: " << e.what() << '\n';
    return 1;
  }
  std::cout << "device: " << sim.devicePath() << std::endl;
  {
    std::lock_guard<std::mutex> lk(errMutex);
    std::cerr << "xbpisim: serving on " << sim.slavePath() << ", address " << address
              << ", pace " << (pace ? "on" : "off") << "; type help for commands" << std::endl;
  }

  std::string pending;
  bool inputOpen = true;
  bool quit = false;
  while (!quit) {
    pollfd pfd[2] = {{inputOpen ? STDIN_FILENO : -1, POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
    if (::poll(pfd, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("xbpisim: poll");
      break;
    }
    if (pfd[1].revents & POLLIN) break;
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
    for (size_t nl; !quit && (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      const auto b = line.find_first_not_of(" \t\r");
      const auto e = line.find_last_not_of(" \t\r");
      line = b == std::string::npos ? "" : line.substr(b, e - b + 1);
      if (line == "quit" || line == "exit") {
        quit = true;
        break;
      }
      const std::string reply = sim.execute(line);
      if (!reply.empty()) std::cout << reply << std::endl;
    }
    if (!inputOpen && !stay) break;
  }
  sim.stop();
  return 0;
}
