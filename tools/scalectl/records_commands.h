// scalectl and the records store (docs/records.md): `register` appends the record of a stable
// weight, `records show|verify|events` read a store, and `calibrate` and `keys` with --store keep
// their change as an event. Builds without SQLite and libcrypto (the Windows cross build) have
// the commands but refuse them with the reason (records_commands_none.cpp).
#ifndef SCALECTL_RECORDS_COMMANDS_H
#define SCALECTL_RECORDS_COMMANDS_H

#include <memory>
#include <string>

#include "options.h"
#include "output.h"

namespace scalectl {

// What a registration or an event on the direct line knows besides the weight.
struct LineFacts {
    std::string scale;       // the line and the scale number, e.g. "/dev/ttyUSB0" or "/dev/ttyUSB0#3"
    std::string serial;      // the scale's serial number
    std::string modulePath;  // the driver module, for the software identification
};

// The store at `o.store`, opened for writing (and made when absent), checked before the scale is
// touched, so that a store that is refused costs no weighing. Throws Failure when refused.
class StoreSession {
public:
    StoreSession(const CommandOptions& o, const std::string& modulePath);
    ~StoreSession();
    StoreSession(const StoreSession&) = delete;
    StoreSession& operator=(const StoreSession&) = delete;

    // Appends the record of `reading` (a stable weight without error state) and prints it.
    void registerReading(const Reading& reading, const LineFacts& facts, Output& out);
    // Appends an event: "calibration" or "keys"; a serial number other than the last one seen
    // for `facts.scale` is an event of its own first.
    void recordEvent(const LineFacts& facts, const std::string& kind, const std::string& value, const std::string& detail);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// records show, verify, events; returns the exit code.
int recordsCommand(const CommandOptions& o, Output& out);

// The --version text: the version and the SHA-256 of this program and of the module.
std::string versionText(const std::string& modulePath);

}  // namespace scalectl

#endif
