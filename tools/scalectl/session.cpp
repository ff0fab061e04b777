#include "session.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>

#include "failure.h"
#include "interrupt.h"
#include "kxconfig.h"
#include "kxexc.h"
#include "kxfile.h"
#include "kxlog.h"
#include "kxos.h"
#include "kxrsc.h"
#include "kxserial.h"
#include "kxserialbackend.h"
#include "kxsleep.h"
#include "kxtext.h"
#include "platform.h"

#ifndef SCALECTL_MODULE_FILE
#define SCALECTL_MODULE_FILE "libxbpi.so"
#endif
#ifndef SCALECTL_INSTALLED_MODULE
#define SCALECTL_INSTALLED_MODULE "/usr/local/lib/xbpi/" SCALECTL_MODULE_FILE
#endif
#ifndef SCALECTL_INSTALLED_MODULE_RELATIVE
#define SCALECTL_INSTALLED_MODULE_RELATIVE "../lib/xbpi/" SCALECTL_MODULE_FILE
#endif

namespace scalectl {

namespace {

// The driver's port number; scalectl maps it to --device or to the simulator's pty.
constexpr int kPort = 1;


// "cannot open serial port 1 (/dev/ttyUSB0): ..." names the port number the driver was given;
// scalectl's user gave a device, and the number means nothing to them.
std::string withoutPortNumber(const std::string& text, const std::string& device) {
    const std::string internal = "serial port " + std::to_string(kPort) + " (" + device + ")";
    const std::size_t at = text.find(internal);
    if (at == std::string::npos) return text;
    return text.substr(0, at) + device + text.substr(at + internal.size());
}

// Why the driver got no weight at its start: the scale says so when it is in error, and only
// silence is a matter of the cable.
std::string noWeightReason(KXScaleDriverStatus& status, const std::string& device, const std::string& what) {
    int code = 0;
    if (status.error(code)) {
        switch (code) {
        case EErrScaleFatal:
            return "the scale on " + device + " reports a fatal error and sends no weight (see its display; "
                   "it answers, so the line is fine)";
        case EErrStatusFlag1:
        case EErrStatusFlag2:
            return "the scale on " + device + " reports its error flag " + std::to_string(code) +
                   " and sends no weight (see its display; it answers, so the line is fine)";
        default: break;
        }
    }
    if (status.scaleCalibrating())
        return "the scale on " + device + " is calibrating and sends no weight (finish or cancel the calibration on "
               "the scale; it answers, so the line is fine)";
    return "no weight from the scale on " + device + ": " + what +
           " (no answer; check the cable, that the scale is on and set to 9600 8O1, --scale and --rs485)";
}

}  // namespace

void configureHost(const GlobalOptions& o) {
    // The driver logs at level 0 for routine things too ("Serial-No is..."), so the log stays
    // quiet unless it was asked for; results and failures are scalectl's own output.
    KXLog* log = kxHostLog;
    if (log) {
        std::string levels = o.logLevels;
        if (!o.log.empty()) {
            std::string why;
            if (!log->toFile(o.log, &why)) throw usageError("cannot open log file " + o.log + ": " + why);
            log->timeStamps(true);
            if (levels.empty()) levels = "0";
        }
        if (levels.empty()) {
            levels = "none";
            // The log is off, but a configuration value that was not taken must not go unseen:
            // each such line once, on standard error.
            KXConfig::onProblem([](const std::string& line) {
                static std::mutex m;
                static std::set<std::string> shown;
                std::lock_guard<std::mutex> lock(m);
                if (shown.insert(line).second) std::cerr << "scalectl: " << kxEscapeControls(line) << "\n";
            });
        }
        if (!log->setLevels(levels))
            throw usageError("--log-levels: '" + o.logLevels + "' is not a list of levels such as 0,2220,2230 or all");
    }
    if (!o.config.empty()) {
        // The host logs why it refused the file, but the log is usually off: say it here.
        std::string why;
        if (!KXConfig::load(o.config, &why)) throw usageError("cannot read configuration file " + o.config + ": " + why);
    }
    if (o.rs485) KXConfig::set("DRIVERS", "XBPI", "RS485", "true");
    if (!o.trace.empty()) {
        std::string why;
        std::FILE* probe = kxAppendRegularFile(o.trace, why);
        if (!probe) throw usageError("cannot write trace file " + o.trace + ": " + why);
        std::fclose(probe);
        kxSetSerialTrace(o.trace);
    }
    // The driver paces its polls with Sleep; an interrupt cuts the pauses short so that Ctrl-C
    // does not wait for a driver's polling loop at full length.
    const double scale = o.sleepScale;
    setSleepFunction([scale](unsigned long ms) {
        sleepUnlessInterrupted(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double, std::milli>(static_cast<double>(ms) * scale)));
    });
}

void startDriver(KXScaleDriver& driver) {
    // How long the driver's start waits for the first weight with its pauses at full length.
    constexpr std::chrono::seconds kStartWait(1);
    const auto startBy = std::chrono::steady_clock::now() + kStartWait;
    for (;;) {
        try {
            driver.initInstance();
            return;
        } catch (const KXScaleException& e) {
            if (e.type() != KXScaleException::ETimeout || interrupted() || std::chrono::steady_clock::now() >= startBy)
                throw;
        }
    }
}

std::string resolveModulePath(const std::string& requested) {
    if (!requested.empty()) return requested;
    std::string tried;
    // The build tree, beside the program, the installed tree wherever it was put, the prefix
    // given at configuration.
    const std::string found = kxFindModule({"@/../lib/" SCALECTL_MODULE_FILE, "@/" SCALECTL_MODULE_FILE, "@/" SCALECTL_INSTALLED_MODULE_RELATIVE,
                                            SCALECTL_INSTALLED_MODULE},
                                           tried);
    if (found.empty()) throw runFailure("driver module not found (looked at " + tried + "); name one with --module");
    return found;
}

Session::Session(const GlobalOptions& o) {
    std::string device = o.device;
    if (device.empty()) {
        simulator_ = startSimulatedScale(o);
        for (const std::string& command : o.simCommands) simulate(command);
        device = simulator_->devicePath();
    } else if (device.find("://") == std::string::npos) {
        checkDevice(device);  // a network line is checked when the port opens
    }
    kxSetSerialDevice(kPort, device);
    device_ = device;

    const std::string path = resolveModulePath(o.module);
    try {
        module_ = std::make_unique<KXDriverModule>(path);
        driver_ = module_->create();
    } catch (const KXException& e) {
        throw runFailure(e.what());
    }
    if (!driver_) throw runFailure("driver module " + path + " returned no driver from create()");

    driver_->comPort(kPort);
    if (!o.scale.empty()) driver_->scaleNo(RWCString(o.scale));
    // The exception objects come from the module's code: their texts are copied before the
    // module is closed.
    std::string failure;
    try {
        startDriver(*driver_);
    } catch (const KXScaleException& e) {
        if (e.type() == KXScaleException::EScaleNumber)
            failure = e.what();
        else
            failure = noWeightReason(driver_->status_, device, e.what());
    } catch (const KXException& e) {
        failure = withoutPortNumber(e.what(), device);
    }
    if (!failure.empty()) {
        teardown();
        // Ctrl-C cuts the driver's waits short, and the start then fails: that is the interrupt.
        if (interrupted()) throw Failure(kExitInterrupted, "interrupted");
        throw runFailure(failure);
    }
}

Session::~Session() { teardown(); }

int Session::port() const { return kPort; }

void Session::teardown() {
    // Deleting the driver stops its thread and waits for it: once it returns no module code
    // runs any more, however long the stop took, and the module can go.
    driver_.reset();
    module_.reset();
    simulator_.reset();
}

void Session::simulate(const std::string& command) {
    if (!simulator_) throw usageError("'" + command + "' needs the simulated scale (no --device)");
    const std::string answer = simulator_->execute(command);
    if (answer.rfind("error: ", 0) == 0) throw usageError("--sim '" + command + "': " + answer.substr(7));
}

}  // namespace scalectl
