/*
 * Puts the xbpisim simulator behind the SimulatedScale interface. Both entry points fill a
 * SimOptions, and the shared start() constructs the wrapper, starts it and hands ownership to the
 * caller; destroying that object stops the simulator.
 */
#include <exception>

#include "failure.h"
#include "simulated_scale.h"
#include "xbpisim.h"

namespace scalectl {

namespace {

class PtyScale : public SimulatedScale {
public:
    explicit PtyScale(const xbpisim::SimOptions& options) : simulator_(options) {}
    ~PtyScale() override { simulator_.stop(); }
    void start() { simulator_.start(); }
    std::string devicePath() const override { return simulator_.devicePath(); }
    std::string execute(const std::string& command) override { return simulator_.execute(command); }

private:
    xbpisim::Simulator simulator_;
};

std::unique_ptr<SimulatedScale> start(const xbpisim::SimOptions& so, const char* what) {
    auto scale = std::make_unique<PtyScale>(so);
    try {
        // A failed start unwinds through the unique_ptr, so stop() runs then too and must cope
        // with a simulator that never came up.
        scale->start();
    } catch (const std::exception& e) {
        throw runFailure(std::string("cannot start the simulated ") + what + ": " + e.what());
    }
    return scale;
}

}  // namespace

std::unique_ptr<SimulatedScale> startSimulatedScale(const GlobalOptions& o) {
    xbpisim::SimOptions so;
    so.pace = true;  // bytes at the real 9600 baud 8O1 speed, so timing is that of a real line
    // No --scale means address 0; the cast keeps eight bits, so the text must hold 0 to 255.
    so.address = static_cast<uint8_t>(o.scale.empty() ? 0 : std::stoi(o.scale));
    so.rs485Echo = o.rs485;
    return start(so, "scale");
}

std::unique_ptr<SimulatedScale> startSimulatedLine(const GlobalOptions& o, const std::vector<int>& addresses) {
    xbpisim::SimOptions so;
    so.pace = true;
    so.rs485Echo = o.rs485;
    for (int a : addresses) so.addresses.push_back(static_cast<std::uint8_t>(a));
    return start(so, "line");
}

}  // namespace scalectl
