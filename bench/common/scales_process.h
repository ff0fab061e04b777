// Simulated scales in a child process of their own, so that the benchmark's own process CPU time
// (CLOCK_PROCESS_CPUTIME_ID, or what /proc says of the processes it starts) does not include them.
#ifndef XBPI_BENCH_SCALES_PROCESS_H
#define XBPI_BENCH_SCALES_PROCESS_H

#include <functional>
#include <memory>
#include <string>

#include "process.h"
#include "xbpisim.h"

namespace benchkit {

// Forks when made (make it before the benchmark starts threads of its own) and returns once the
// child's scales run: `count` paced scales, scale i on the device `linkPath(i)` with the load
// 1 + i, stable at once, then set up further by `prepare` (in the child). With `paceReceived`
// the scales also give the bytes they receive their line time (PacedLine with WritePace::FarEnd).
// The child ends when this is stopped or deleted, or when the benchmark dies.
class ScalesProcess {
public:
    using Prepare = std::function<void(int index, xbpisim::Simulator& scale)>;
    ScalesProcess(int count, const std::function<std::string(int index)>& linkPath, const Prepare& prepare = {},
                  bool paceReceived = false);
    ~ScalesProcess();
    ScalesProcess(const ScalesProcess&) = delete;
    ScalesProcess& operator=(const ScalesProcess&) = delete;

    // False when the child could not be made or its scales did not start.
    bool started() const { return started_; }
    // Ends the scales and waits for the child.
    void stop();

private:
    std::unique_ptr<kxtest::Process> child_;
    bool started_ = false;
};

}  // namespace benchkit

#endif
