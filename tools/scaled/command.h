// A command for one scale, as it arrives on PREFIX/ID/SCALE/cmd or POST /api/scales/NAME/cmd:
//
//     {"op": "tare" | "zero" | "clear-tare" | "preset-tare" | "weigh-stable" | "register",
//      "value": 0.5, "unit": "kg",     only for preset-tare, and there both are needed
//      "id": "any string or number"}   optional; comes back in the reply
//
// parseCommand checks everything before anything reaches a scale: a text that is no command
// gets a reason and changes nothing.
#ifndef SCALED_COMMAND_H
#define SCALED_COMMAND_H

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "vtvalue.h"

namespace scaled {

// Register: the next stable weight as a record of the records store (record_keeper.h).
enum class Op { Tare, Zero, ClearTare, PresetTare, WeighStable, Register };

const char* opName(Op op);

struct Command {
    Op op = Op::Tare;
    VTValueAndUnit value;       // preset-tare only
    nlohmann::json id;          // null when the command had none
};

// Longer payloads are refused unread.
constexpr std::size_t kMaxCommandBytes = 4096;

// True and the command, or false with the reason in `error`. `id` receives the command's id
// whenever one could be read, also when the command is refused, so that the error reply can
// carry it.
bool parseCommand(const std::string& payload, Command& out, std::string& error, nlohmann::json& id);

// Whether a command was carried out, as every reply says in "outcome": done (the scale confirmed
// it), not-done (it did not reach the scale and never will), unknown (it went to the scale, and
// no confirmation came in time). A caller that was told not-done can send it again safely.
extern const char kOutcomeDone[];
extern const char kOutcomeNotDone[];
extern const char kOutcomeUnknown[];

// Why a command ended as it did, as every reply says in "code" (docs/gateway.md): for programs,
// beside the words of "error", which are for people.
//   none            carried out
//   invalid         not a command: not JSON, an unknown op or field, a wrong value or unit
//   unknown-scale   no such scale
//   retained        published with retain (MQTT)
//   broker-lost     the broker connection broke before the command was checked (MQTT)
//   busy            too many commands wait for the scale
//   queue-timeout   it waited command-timeout for its turn behind other commands
//   withdrawn       taken back: its caller stopped waiting
//   stopping        the gateway is stopping
//   not-online      the scale is not online
//   refused         the scale or its driver did not carry it out
//   went-offline    the scale went offline while it ran
//   timeout         no confirmation within command-timeout
//   no-records      register: the gateway keeps no records
//   scale-error     register: the scale shows an error state, or the weight came with one
//   calibrating     register: the scale is calibrating
//   no-stable-weight  register: no stable weight within command-timeout
//   no-serial       register: the scale's serial number did not come within command-timeout
//   store-failed    register: the records store did not take the record
enum class ReplyCode {
    None, Invalid, UnknownScale, Retained, BrokerLost, Busy, QueueTimeout, Withdrawn, Stopping, NotOnline,
    Refused, WentOffline, Timeout, NoRecords, ScaleError, Calibrating, NoStableWeight, NoSerial, StoreFailed
};

const char* replyCodeName(ReplyCode code);

// The reply to a command: {"id", "ok", "error", "op", "outcome", "code"}; outcome done without an
// error, not-done with one unless `outcome` says otherwise. Fields of the result are added by the
// caller.
nlohmann::json replyJson(const nlohmann::json& id, const char* op, ReplyCode code, const std::string& error,
                         const char* outcome = nullptr);

// Outside text fit for an error reply or a log line: printable ASCII only (anything else becomes
// '?'), at most `max` characters. A JSON text must be valid UTF-8; a name cut in the middle of a
// character would make the reply unprintable.
std::string printable(const std::string& text, std::size_t max = 64);

// The mass units the driver converts a preset tare from into the scale's own unit.
bool isKnownUnit(const std::string& unit);

}  // namespace scaled

#endif
