// Network lines (tcp://, socket://, rfc2217://) in the Windows build: not there yet (their
// sockets are POSIX's; a Winsock version is to come). A port naming one fails to open with the
// reason, as any other port that cannot be opened.
#include "serial_line.h"

namespace {

[[noreturn]] void notInThisBuild(const std::string& line, const CIOConfig& config) {
    kxSerialOpenFailure(config, line, "network lines are not available in the Windows build yet");
}

}  // namespace

std::unique_ptr<KXSerialBackend> kxOpenRawTcpLine(const std::string& line, const CIOConfig& config) {
    notInThisBuild(line, config);
}

std::unique_ptr<KXSerialBackend> kxOpenRfc2217Line(const std::string& line, const CIOConfig& config) {
    notInThisBuild(line, config);
}
