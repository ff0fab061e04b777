// scalectl without the records store: this build has no SQLite and no libcrypto (the Windows
// cross build); the commands are there and say why they cannot run.
#include "failure.h"
#include "records_commands.h"

namespace scalectl {

namespace {

Failure unavailable() {
    return runFailure("this build of scalectl has no records store (it needs SQLite and libcrypto); "
                      "use a Linux build for register, records and --store");
}

}  // namespace

struct StoreSession::Impl {};

StoreSession::StoreSession(const CommandOptions&, const std::string&) { throw unavailable(); }
StoreSession::~StoreSession() = default;
void StoreSession::registerReading(const Reading&, const LineFacts&, Output&) { throw unavailable(); }
void StoreSession::recordEvent(const LineFacts&, const std::string&, const std::string&, const std::string&) {
    throw unavailable();
}
int recordsCommand(const CommandOptions&, Output&) { throw unavailable(); }
std::string versionText(const std::string&) { return "scalectl " XBPI_VERSION "\n"; }

}  // namespace scalectl
