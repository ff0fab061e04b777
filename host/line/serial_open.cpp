// The one place where a port's text picks its kind of line (kxOpenSerialLine), and the helpers
// every kind shares.
//
// "kind://rest" names a network line; the kinds are the rows of kLineKinds. Any text without
// "://" is a device path of this platform (kxOpenSerialDevice: /dev/... here, COMn on Windows).
#include <cstring>
#include <string>

#include "kxexc.h"
#include "kxserialbackend.h"
#include "serial_line.h"

namespace {

using Opener = std::unique_ptr<KXSerialBackend> (*)(const std::string& line, const CIOConfig& config,
                                                     kxhost::RxClock& clock);

struct LineKind {
    const char* scheme;  // without "://"
    Opener open;
};

const LineKind kLineKinds[] = {
    {"tcp", kxOpenRawTcpLine},
    {"socket", kxOpenRawTcpLine},  // as pyserial users write it
    {"rfc2217", kxOpenRfc2217Line},
    {nullptr, nullptr},  // end
};

std::string knownKinds() {
    std::string known;
    for (const LineKind* k = kLineKinds; k->scheme; ++k) known += std::string(k->scheme) + "://, ";
    return known + "or a device path";
}

}  // namespace

void kxSerialOpenFailure(const CIOConfig& config, const std::string& line, const std::string& why) {
    throw KXExternalException(__FILE__, __LINE__, nullptr, 3,
                              "cannot open serial port " + std::to_string(config.nComPort()) + " (" + line + "): " + why);
}

int kxRemainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    return left > 1000000000 ? 1000000000 : static_cast<int>(left);
}

std::chrono::milliseconds kxWriteBound(const CIOConfig& config, std::size_t count, int timeoutMs) {
    const unsigned long baud = config.ulBaudrate() ? config.ulBaudrate() : 9600;
    const long long lineMs = static_cast<long long>(count) * 11 * 1000 / static_cast<long long>(baud) + 1;
    return std::chrono::milliseconds((timeoutMs < 0 ? 0 : timeoutMs) + 2 * lineMs + 200);
}

namespace {

const LineKind* kindOf(const std::string& scheme) {
    for (const LineKind* k = kLineKinds; k->scheme; ++k)
        if (scheme == k->scheme) return k;
    return nullptr;
}

std::string unknownKind(const std::string& scheme) {
    return "unknown kind of line '" + scheme + "://' (known: " + knownKinds() + ")";
}

}  // namespace

std::unique_ptr<KXSerialBackend> kxOpenSerialLine(const std::string& line, const CIOConfig& config) {
    const std::string::size_type sep = line.find("://");
    if (sep == std::string::npos) return kxOpenSerialDevice(line, config);
    const std::string scheme = line.substr(0, sep);
    if (const LineKind* k = kindOf(scheme)) return k->open(line, config, kxhost::steadyRxClock());
    kxSerialOpenFailure(config, line, unknownKind(scheme));
}

std::string kxSerialLineKindProblem(const std::string& line) {
    const std::string::size_type sep = line.find("://");
    if (sep == std::string::npos) return "";
    const std::string scheme = line.substr(0, sep);
    return kindOf(scheme) ? "" : unknownKind(scheme);
}
