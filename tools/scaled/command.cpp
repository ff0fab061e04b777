/*
 * Turns a payload text into a checked Command and builds the JSON replies. parseCommand runs its
 * checks in a fixed order, from size through JSON, id, field names and op to value and unit, and
 * the first failure sets the error text and returns false. One table maps ops to names in both
 * directions, and replyJson derives ok and a default outcome from the error text.
 */
#include "command.h"

#include <cmath>

#include "kxmassunit.h"

namespace scaled {

namespace {

using Json = nlohmann::json;

struct OpName {
    Op op;
    const char* name;
};
const OpName kOps[] = {{Op::Tare, "tare"},
                       {Op::Zero, "zero"},
                       {Op::ClearTare, "clear-tare"},
                       {Op::PresetTare, "preset-tare"},
                       {Op::WeighStable, "weigh-stable"},
                       {Op::Register, "register"}};

// Decimals as the number was written, for the value's display: "0.50" has 2. A number written
// with an exponent keeps 3, the usual resolution of a preset tare in kg.
int decimalsOf(const std::string& raw) {
    const std::size_t dot = raw.find('.');
    // Tested before the dot is used, since in 1.5e-3 the four characters after it are not all
    // decimals.
    if (raw.find_first_of("eE") != std::string::npos) return 3;
    if (dot == std::string::npos) return 0;
    const int d = static_cast<int>(raw.size() - dot - 1);
    return d > 15 ? 15 : d;
}

}  // namespace

const char* opName(Op op) {
    for (const OpName& o : kOps)
        if (o.op == op) return o.name;
    return "?";
}

// A longer text keeps max characters and then gains "...", so the default 64 can yield 67. Each
// byte outside printable ASCII becomes one '?', so a two-byte UTF-8 letter gives two.
std::string printable(const std::string& text, std::size_t max) {
    std::string out;
    for (char c : text) {
        if (out.size() >= max) {
            out += "...";
            break;
        }
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return out;
}

bool isKnownUnit(const std::string& unit) { return kxIsMassUnit(unit); }

bool parseCommand(const std::string& payload, Command& out, std::string& error, Json& id) {
    // JSON null, so that a refusal before the id is read still leaves the caller something to
    // echo.
    id = nullptr;
    if (payload.size() > kMaxCommandBytes) {
        error = "command longer than " + std::to_string(kMaxCommandBytes) + " bytes";
        return false;
    }
    // No exceptions from the parser (it may be built without them); a discarded value is the
    // failure. Duplicate keys keep the last, as JSON parsers usually do.
    Json j = Json::parse(payload, nullptr, false);
    if (j.is_discarded()) {
        error = "not JSON";
        return false;
    }
    if (!j.is_object()) {
        error = "not a JSON object";
        return false;
    }
    // Has to come before the field, op and value checks, or their refusals would go out without
    // the id.
    auto idIt = j.find("id");
    if (idIt != j.end()) {
        if (idIt->is_string() || idIt->is_number() || idIt->is_null()) {
            id = *idIt;
        } else {
            error = "id must be a string or a number";
            return false;
        }
    }
    for (auto it = j.begin(); it != j.end(); ++it)
        if (it.key() != "op" && it.key() != "value" && it.key() != "unit" && it.key() != "id") {
            error = "unknown field '" + printable(it.key()) + "' (fields: op, value, unit, id)";
            return false;
        }
    auto opIt = j.find("op");
    if (opIt == j.end() || !opIt->is_string()) {
        error = "op missing (tare, zero, clear-tare, preset-tare, weigh-stable, register)";
        return false;
    }
    const std::string op = opIt->get<std::string>();
    bool known = false;
    for (const OpName& o : kOps)
        if (op == o.name) {
            // Written before value and unit are checked, so `out` may be half filled after a
            // refusal; use it only when true came back.
            out.op = o.op;
            known = true;
        }
    if (!known) {
        error = "unknown op '" + printable(op) + "' (tare, zero, clear-tare, preset-tare, weigh-stable, register)";
        return false;
    }
    auto valueIt = j.find("value");
    auto unitIt = j.find("unit");
    if (out.op != Op::PresetTare) {
        if (valueIt != j.end() || unitIt != j.end()) {
            error = op + " takes no value or unit";
            return false;
        }
    } else {
        if (valueIt == j.end() || unitIt == j.end()) {
            error = "preset-tare needs value and unit, e.g. {\"op\":\"preset-tare\",\"value\":0.5,\"unit\":\"kg\"}";
            return false;
        }
        if (!valueIt->is_number()) {
            error = "value must be a number";
            return false;
        }
        const double v = valueIt->get<double>();
        if (!std::isfinite(v) || v < 0) {
            error = "value must be a finite number not below 0";
            return false;
        }
        // The type test must come first: get<std::string>() on a number would raise a JSON type
        // error.
        if (!unitIt->is_string() || !isKnownUnit(unitIt->get<std::string>())) {
            error = "unit must be a mass unit the driver converts (" + kxMassUnitList(", ") + ")";
            return false;
        }
        // Decimals are counted on the number as dump() writes it back, not on the payload: 0.25
        // gives 2 and the integer 3 gives 0.
        out.value = VTValueAndUnit(v, RWCString(unitIt->get<std::string>()), decimalsOf(valueIt->dump()));
    }
    out.id = id;
    return true;
}

const char kOutcomeDone[] = "done";
const char kOutcomeNotDone[] = "not-done";
const char kOutcomeUnknown[] = "unknown";

const char* replyCodeName(ReplyCode code) {
    // No default label, so a compiler that checks enum switches can report a code added without a
    // name.
    switch (code) {
    case ReplyCode::None: return "none";
    case ReplyCode::Invalid: return "invalid";
    case ReplyCode::UnknownScale: return "unknown-scale";
    case ReplyCode::Retained: return "retained";
    case ReplyCode::BrokerLost: return "broker-lost";
    case ReplyCode::Busy: return "busy";
    case ReplyCode::QueueTimeout: return "queue-timeout";
    case ReplyCode::Withdrawn: return "withdrawn";
    case ReplyCode::Stopping: return "stopping";
    case ReplyCode::NotOnline: return "not-online";
    case ReplyCode::Refused: return "refused";
    case ReplyCode::WentOffline: return "went-offline";
    case ReplyCode::Timeout: return "timeout";
    case ReplyCode::NoRecords: return "no-records";
    case ReplyCode::ScaleError: return "scale-error";
    case ReplyCode::Calibrating: return "calibrating";
    case ReplyCode::NoStableWeight: return "no-stable-weight";
    case ReplyCode::NoSerial: return "no-serial";
    case ReplyCode::StoreFailed: return "store-failed";
    }
    return "?";
}

// ok depends on the error text and not on the code, so a failure must bring a non-empty error. An
// error passed with kOutcomeUnknown gives ok false and outcome unknown; without an outcome it
// would say not-done.
Json replyJson(const Json& id, const char* op, ReplyCode code, const std::string& error, const char* outcome) {
    Json reply{{"id", id}, {"ok", error.empty()}};
    reply["error"] = error.empty() ? Json(nullptr) : Json(error);
    // Left out when null, as when the router replies to a payload that did not parse.
    if (op) reply["op"] = op;
    reply["outcome"] = outcome ? outcome : error.empty() ? kOutcomeDone : kOutcomeNotDone;
    reply["code"] = replyCodeName(code);
    return reply;
}

}  // namespace scaled
