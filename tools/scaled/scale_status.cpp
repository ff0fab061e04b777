/*
 * Turns a scale's state and the reason behind it into the words and JSON that subscribers read.
 * The reason builders pair a fixed or numbered code with readable text, and statusJson puts such a
 * pair beside the state word and the time.
 */
#include "scale_status.h"

#include "kxdrvsta.h"
#include "weight_json.h"

namespace scaled {

const char* stateName(ScaleState state) {
    switch (state) {
    case ScaleState::Online: return "online";
    case ScaleState::NoWeight: return "no-weight";
    default: return "offline";
    }
}

namespace reason {

Reason none() { return Reason{"none", ""}; }

Reason stopping() { return Reason{"stopping", "the gateway is stopping"}; }

Reason errorState(int code) {
    return Reason{"error-" + std::to_string(code), "error state " + std::to_string(code) + ": " + kxDriverErrorMeaning(code)};
}

Reason calibrating() { return Reason{"calibrating", "the scale is calibrating"}; }

Reason noAnswer(std::chrono::milliseconds silence) {
    char text[96];
    // %g drops trailing zeros: 1500 ms reads "1.5 s", 2000 ms "2 s". Reasons compare by text too,
    // so a different silence makes a different reason.
    std::snprintf(text, sizeof text, "no weight from the line for %g s", static_cast<double>(silence.count()) / 1000.0);
    return Reason{"no-answer", text};
}

Reason deviceMissing(const std::string& device) { return Reason{"device-missing", "device " + device + " is missing"}; }

Reason driverFailed(const std::string& text) { return Reason{"driver-failed", text}; }

Reason openFailure(const std::string& device, const std::string& failure, bool present) {
    const std::string busy = "port busy: ";
    const std::size_t at = failure.find(busy);
    // Tested before the path's presence, so a busy port is reported as busy whatever `present`
    // says; only what follows the marker is kept.
    if (at != std::string::npos) return Reason{"device-busy", failure.substr(at + busy.size())};
    if (!present) return deviceMissing(device);
    // "cannot open serial port 1 (/dev/ttyUSB0): Permission denied": the system's part.
    const std::size_t colon = failure.find("): ");
    // The 3 skips "): "; a failure without that mark is passed on whole.
    return Reason{"cannot-open", colon == std::string::npos ? failure : failure.substr(colon + 3)};
}

}  // namespace reason

nlohmann::json statusJson(const ScaleStatus& s) {
    // nlohmann::json sorts object keys, so the output runs reason, since, status.
    return nlohmann::json{{"status", stateName(s.state)},
                          {"reason", {{"code", s.reason.code}, {"text", s.reason.text}}},
                          {"since", isoTime(s.since)}};
}

}  // namespace scaled
