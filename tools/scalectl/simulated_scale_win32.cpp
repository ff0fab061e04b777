/*
 * Refuses both requests for a simulated scale with a usage Failure that points the user to a COM
 * port.
 */
#include "failure.h"
#include "simulated_scale.h"

namespace scalectl {

namespace {

// Being noreturn lets the callers below end without a return value.
[[noreturn]] void noSimulator() {
    throw usageError(
        "no --device: scalectl on Windows has no simulated scale of its own; name the scale's COM port, "
        "e.g. --device COM3 ('scalectl ports' lists them; xbpisim on a Linux machine reaches Windows through a "
        "COM port)");
}

}  // namespace

std::unique_ptr<SimulatedScale> startSimulatedScale(const GlobalOptions&) { noSimulator(); }

std::unique_ptr<SimulatedScale> startSimulatedLine(const GlobalOptions&, const std::vector<int>&) { noSimulator(); }

}  // namespace scalectl
