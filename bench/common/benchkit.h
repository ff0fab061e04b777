// What the line benchmarks share.
//
// The line: 9600 baud, 8 data bits, odd parity, 1 stop bit, so 11 bits or 1.146 ms per byte.
// The simulator paces the bytes it sends; the bytes the host writes reach it through a
// pseudo-terminal at once. PacedLine gives the host's side the same pace, as a UART's shift
// register does: a request's last byte reaches the scale n byte times after it was written, and
// only then can the reply begin. So every exchange takes its full line time in these benchmarks.
#ifndef XBPI_BENCH_BENCHKIT_H
#define XBPI_BENCH_BENCHKIT_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kxmodule.h"
#include "kxscale.h"
#include "xbpisim.h"

namespace benchkit {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr double kByteMs = 11.0 * 1000.0 / 9600.0;
// The link's serial read time-out as built: 10 in the host's unit of 1 ms.
constexpr double kReadTimeOutMs = 10.0;
// EReqAll: 06 01 09 30 09 1E 67, answered by 21 bytes (status block and value block).
constexpr int kAllRequestBytes = 7;
constexpr int kAllReplyBytes = 21;
constexpr double kAllExchangeMs = (kAllRequestBytes + kAllReplyBytes) * kByteMs;

double msBetween(Clock::time_point a, Clock::time_point b);
double msSince(Clock::time_point t);

// Paces every byte the host writes at 9600 8O1, for ports opened while it lives.
//
// Received bytes: the simulator writes each byte to the pseudo-terminal when the line would
// have delivered it, so a reader wakes once per byte, as behind a UART without a receive FIFO.
// rxTrigger > 1 hands them over as a UART with a receive FIFO does (a 16550A as Linux sets it
// up: trigger level 8): once `rxTrigger` bytes have come, or when the line has been quiet for
// four character times after the last byte (the FIFO's character time-out).
//
// Written bytes: with WritePace::Host every write sleeps until the line would have shifted its
// bytes out, a wake-up of the writing thread that a real tty does not cost. With
// WritePace::FarEnd a write returns at once, as on a real tty, and the simulator gives the bytes
// their line time instead (SimOptions::paceReceived).
enum class WritePace { Host, FarEnd };

class PacedLine {
public:
    explicit PacedLine(std::size_t rxTrigger = 1, WritePace writes = WritePace::Host);
    ~PacedLine();
    PacedLine(const PacedLine&) = delete;
    PacedLine& operator=(const PacedLine&) = delete;
};

// The simulated scale, paced at 9600 8O1, started, a load change stable at once. With
// WritePace::FarEnd it also gives the bytes it receives their line time (SimOptions::paceReceived).
std::unique_ptr<xbpisim::Simulator> startPacedScale(WritePace writes = WritePace::Host);

// The driver module as the build made it, loaded as a host loads it.
class Module {
public:
    Module();
    std::unique_ptr<KXScaleDriver> create() const { return module_.create(); }

private:
    KXDriverModule module_;
};

// A new driver on a port that the caller has mapped to a device, with the scale number `scaleNo`
// unless it is empty (a scale on a shared line); initInstance done. Returns null when initInstance
// threw anything but "no weight yet" (it names the reason on standard error).
std::unique_ptr<KXScaleDriver> startDriver(const Module& module, int port, const std::string& scaleNo = "");

// Waits until the driver holds a weight; false after `limit`.
bool waitForWeight(KXScaleDriver& driver, Ms limit);
// The sequence number of the weight the driver holds now, 0 when it holds none.
unsigned long long weightSequence(KXScaleDriver& driver);

// p in [0, 1] of sorted copies; 0 for none.
double percentile(std::vector<double> values, double p);

// utime + stime of a /proc/.../stat file (a process's or one thread's), in clock ticks; 0 when
// it cannot be read.
unsigned long long cpuTicks(const std::string& statPath);
double ticksToSeconds(unsigned long long ticks);
// Time on a processor of one thread from its /proc/.../task/TID/schedstat (to the nanosecond, where
// the ticks of stat count in 10 ms), in seconds; 0 when it cannot be read.
double schedCpuSeconds(const std::string& schedstatPath);

// Median, smallest and largest of repeated measurements of one figure.
struct Spread {
    double median = 0, min = 0, max = 0;
};
Spread spreadOf(const std::vector<double>& values);
// "median (min-max)" with the given printf format for each number.
std::string showSpread(const Spread& s, const char* format);

// A table of figures, each against the ceiling it is measured by; printed as Markdown.
class Table {
public:
    explicit Table(std::string title);
    // ratio: measured / ceiling, or for "lower is better" figures ceiling / measured, as the
    // caller says; written as a percentage.
    void row(const std::string& figure, const std::string& measured, const std::string& ceiling,
             const std::string& ratio, const std::string& goal = "");
    void print() const;

private:
    std::string title_;
    std::vector<std::vector<std::string>> rows_;
};

// "1,8,64" -> {1, 8, 64}.
std::vector<int> parseList(const std::string& text);

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Command line: --quick, plus whatever the program accepts as "--name value".
struct Args {
    Args(int argc, char** argv);
    bool quick = false;
    bool has(const std::string& name) const;
    double number(const std::string& name, double fallback) const;
    // The word after `name`, or `fallback`.
    std::string word(const std::string& name, const std::string& fallback) const;
    std::vector<std::string> words;
};

}  // namespace benchkit

#endif
