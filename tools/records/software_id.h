// The software identification that every record carries: the SHA-256 of the running program and
// of the driver module, so that a record says exactly which code measured and stored it.
#ifndef RECORDS_SOFTWARE_ID_H
#define RECORDS_SOFTWARE_ID_H

#include <string>

namespace records {

struct SoftwareId {
    std::string program;      // "scaled", "scalectl"
    std::string programHash;  // SHA-256 hex of the running program's file
    std::string module;       // path of the driver module
    std::string moduleHash;   // SHA-256 hex of the module's file

    // "scaled sha256:HEX module sha256:HEX": the record's `software` field.
    std::string text() const;
};

// Hashes the running program (its file as the kernel ran it) and the module; false with the
// reason in `why`.
bool identifySoftware(const std::string& program, const std::string& modulePath, SoftwareId& out, std::string& why);

}  // namespace records

#endif
