// The scale scalectl simulates when no --device is given: the simulator on a pseudo-terminal
// (simulated_scale_posix.cpp). Windows has no pseudo-terminals, and there the simulator runs on
// a Linux machine and reaches scalectl through a COM port (simulated_scale_win32.cpp refuses).
#ifndef SCALECTL_SIMULATED_SCALE_H
#define SCALECTL_SIMULATED_SCALE_H

#include <memory>
#include <string>
#include <vector>

#include "options.h"

namespace scalectl {

class SimulatedScale {
public:
    virtual ~SimulatedScale() = default;
    // The device the driver opens to reach it.
    virtual std::string devicePath() const = 0;
    // A simulator command (xbpisim --help); the answer, "error: ..." when refused.
    virtual std::string execute(const std::string& command) = 0;
};

// Starts the simulated scale for the options' address and RS485 echo, at the real line speed.
// Throws a run Failure when it cannot.
std::unique_ptr<SimulatedScale> startSimulatedScale(const GlobalOptions& options);
// A simulated line with a scale at each of `addresses` (scan, the monitor of several scales).
std::unique_ptr<SimulatedScale> startSimulatedLine(const GlobalOptions& options, const std::vector<int>& addresses);

}  // namespace scalectl

#endif
