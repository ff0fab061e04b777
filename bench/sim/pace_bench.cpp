// How close the simulator's paced line comes to a real 9600 baud 8O1 line: byte rate inside one
// reply, byte rate over many replies sent back to back (any drift of the pacing shows here), and
// the time of one status+weight exchange, without and with a reply latency. Prints a table; asserts nothing.
//   bench_sim_pace [--quick]
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "xbpisim.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kBytesPerSecond = 9600.0 / 11.0;  // start + 8 data + parity + stop

const std::vector<uint8_t> kStatusAndWeight = {0x06, 0x01, 0x09, 0x30, 0x09, 0x1E, 0x67};
constexpr size_t kReplySize = 21;

int openRaw(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// Reads n bytes and the arrival time of each.
std::vector<Clock::time_point> readTimed(int fd, size_t n) {
  std::vector<Clock::time_point> at;
  uint8_t buf[512];
  while (at.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) throw std::runtime_error("the simulator stopped answering");
    const ssize_t k = ::read(fd, buf, std::min(sizeof buf, n - at.size()));
    if (k <= 0) throw std::runtime_error("read failed");
    const auto now = Clock::now();
    at.insert(at.end(), static_cast<size_t>(k), now);
  }
  return at;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void row(const char* figure, double measured, double ceiling, const char* unit) {
  std::printf("%-46s %12.2f %12.2f %-5s %8.3f\n", figure, measured, ceiling, unit,
              measured / ceiling);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const int exchanges = quick ? 10 : 200;
  const int burst = quick ? 10 : 100;

  xbpisim::SimOptions o;
  o.pace = true;
  xbpisim::Simulator sim(o);
  sim.setLoad(1.25);
  sim.start();
  const int fd = openRaw(sim.devicePath());

  // One exchange at a time: the reply's own byte rate and the whole exchange time.
  double rateSum = 0, exchangeSum = 0;
  for (int i = 0; i < exchanges; ++i) {
    const auto sent = Clock::now();
    if (::write(fd, kStatusAndWeight.data(), kStatusAndWeight.size()) < 0) return 1;
    const auto at = readTimed(fd, kReplySize);
    rateSum += (kReplySize - 1) / seconds(at.back() - at.front());
    exchangeSum += seconds(at.back() - sent);
  }

  // Many requests in one write: the replies leave back to back on one schedule.
  std::vector<uint8_t> many;
  for (int i = 0; i < burst; ++i)
    many.insert(many.end(), kStatusAndWeight.begin(), kStatusAndWeight.end());
  if (::write(fd, many.data(), many.size()) < 0) return 1;
  const auto at = readTimed(fd, kReplySize * static_cast<size_t>(burst));
  const double sustained = (at.size() - 1) / seconds(at.back() - at.front());

  // The same exchange with a reply latency on top.
  constexpr int kLatencyMs = 5;
  sim.setReplyLatency(std::chrono::milliseconds(kLatencyMs));
  double latencySum = 0;
  for (int i = 0; i < exchanges; ++i) {
    const auto sent = Clock::now();
    if (::write(fd, kStatusAndWeight.data(), kStatusAndWeight.size()) < 0) return 1;
    latencySum += seconds(readTimed(fd, kReplySize).back() - sent);
  }

  std::printf("simulator line pacing, %s run: %d exchanges, %d replies back to back\n",
              quick ? "quick" : "full", exchanges, burst);
  std::printf("%-46s %12s %12s %-5s %8s\n", "figure", "measured", "ceiling", "unit", "ratio");
  row("byte rate inside one reply", rateSum / exchanges, kBytesPerSecond, "B/s");
  row("byte rate over replies back to back", sustained, kBytesPerSecond, "B/s");
  row("status+weight exchange (request to last byte)", 1000.0 * exchangeSum / exchanges,
      1000.0 * kReplySize / kBytesPerSecond, "ms");
  row("the same exchange with 5 ms reply latency", 1000.0 * latencySum / exchanges,
      kLatencyMs + 1000.0 * kReplySize / kBytesPerSecond, "ms");
  ::close(fd);
  return 0;
}
