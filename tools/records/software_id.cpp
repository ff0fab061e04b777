#include "software_id.h"

#include "crypto.h"

namespace records {

std::string SoftwareId::text() const { return program + " sha256:" + programHash + " module sha256:" + moduleHash; }

bool identifySoftware(const std::string& program, const std::string& modulePath, SoftwareId& out, std::string& why) {
    out = SoftwareId();
    out.program = program;
    out.module = modulePath;
    // The kernel's link to the file it started, also when the program was moved since.
    if (!sha256File("/proc/self/exe", out.programHash, why)) {
        why = "cannot read the running program to identify it: " + why;
        return false;
    }
    if (!sha256File(modulePath, out.moduleHash, why)) {
        why = "cannot read the driver module " + modulePath + " to identify it: " + why;
        return false;
    }
    return true;
}

}  // namespace records
