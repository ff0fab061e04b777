// One run against a scale: the host set up from the global options, the simulated scale when
// there is no --device, the driver module and the driver brought into operation.
//
// Teardown runs in the reverse order of construction, also when construction fails half-way:
// the driver first (its link stops the communication thread and closes the port), then the
// module, then the simulator.
#ifndef SCALECTL_SESSION_H
#define SCALECTL_SESSION_H

#include <memory>
#include <string>

#include "kxmodule.h"
#include "kxscale.h"
#include "options.h"
#include "simulated_scale.h"

namespace scalectl {

// The process-wide host settings: log, configuration, RS485, wire trace, the driver's sleeps.
// Throws a usage Failure for an unreadable configuration, bad log levels or an unwritable file.
void configureHost(const GlobalOptions& options);

// The module path that --module names, or the first default that exists; a Failure naming the
// places looked at when none does.
std::string resolveModulePath(const std::string& requested);

// initInstance, which waits ten of the driver's 100 ms pauses for the first weight. --sleep-scale
// shortens those pauses too, below 0.04 to less than one exchange with the scale, so the start is
// given the driver's unshortened second: while it times out within that, initInstance runs again
// (it keeps the running link and waits anew). Throws what the last initInstance threw.
void startDriver(KXScaleDriver& driver);

class Session {
public:
    // Throws Failure: 1 when the device, the module or the scale fails, 2 for bad --sim commands.
    explicit Session(const GlobalOptions& options);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    KXScaleDriver& driver() { return *driver_; }
    KXScaleDriverStatus& status() { return driver_->status_; }
    // The simulated scale, or null on a real device.
    SimulatedScale* simulator() { return simulator_.get(); }
    // The line the driver's port names (--device or the simulated scale's), and its port number.
    const std::string& device() const { return device_; }
    int port() const;
    // Runs a command on the simulated scale; Failure when it is refused.
    void simulate(const std::string& command);

private:
    // Releases driver, module and simulator in that order; safe to call twice.
    void teardown();

    std::unique_ptr<SimulatedScale> simulator_;
    std::unique_ptr<KXDriverModule> module_;
    std::unique_ptr<KXScaleDriver> driver_;
    std::string device_;
};

}  // namespace scalectl

#endif
