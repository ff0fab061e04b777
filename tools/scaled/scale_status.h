// What a scale is doing, as the gateway tells it: the plain status word that subscribers rely on,
// the reason beside it (why a scale is not online, or what an online scale's status says), and
// since when.
//
//   SCALE/status   "online" | "no-weight" | "offline"
//   SCALE/state    {"status": "no-weight", "reason": {"code": "error-3", "text": "..."},
//                   "since": "2026-12-22T13:04:05.123Z"}
//
// Reason codes (docs/gateway.md):
//   none            online, nothing to say
//   starting        the gateway has not yet heard from the scale
//   error-1 … 3     the driver's error state: the scale's status flags (1, 2) or a fatal error (3)
//   calibrating     the scale is calibrating and sends no weight
//   no-answer       no weight from the line
//   device-missing  the device path does not exist (adapter unplugged, wrong name)
//   device-busy     another process holds the device (named in the text where it can be seen)
//   cannot-open     the line cannot be opened; the text is the system's
//   driver-failed   the module gave no driver
//   stopping        the gateway is stopping
#ifndef SCALED_SCALE_STATUS_H
#define SCALED_SCALE_STATUS_H

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace scaled {

// The retained `status` of a scale: "online" while fresh weights come, "no-weight" while the
// driver has no valid weight, "offline" while its line is gone.
enum class ScaleState { Offline, NoWeight, Online };
const char* stateName(ScaleState state);

struct Reason {
    std::string code = "starting";
    std::string text = "the gateway has not yet heard from the scale";
    bool operator==(const Reason& o) const { return code == o.code && text == o.text; }
    bool operator!=(const Reason& o) const { return !(*this == o); }
};

namespace reason {
Reason none();
Reason stopping();
// The driver's error states 1, 2 and 3, with their meaning.
Reason errorState(int code);
Reason calibrating();
Reason noAnswer(std::chrono::milliseconds silence);
Reason deviceMissing(const std::string& device);
Reason driverFailed(const std::string& text);
// The line could not be opened: `failure` is the host's text ("cannot open serial port 1
// (/dev/ttyUSB0): port busy: …" or "…: No such file or directory"); `present` whether the device
// path exists.
Reason openFailure(const std::string& device, const std::string& failure, bool present);
}  // namespace reason

struct ScaleStatus {
    ScaleState state = ScaleState::Offline;
    Reason reason;
    std::chrono::system_clock::time_point since{};
};

// {"status", "reason": {"code", "text"}, "since"}
nlohmann::json statusJson(const ScaleStatus& status);

}  // namespace scaled

#endif
