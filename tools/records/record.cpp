/*
 * Turns records and events into the exact text that is hashed and into JSON, and holds the
 * conversions and checks for the values inside them. Amounts travel from a double through toUnits
 * to whole units, and through amountText to the decimal text that canonical writes. The functions
 * keep no state. canonical does not escape anything, so its callers must first pass texts through
 * fieldProblem or fieldText.
 */
#include "record.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace records {

const char kNoHash[] = "0000000000000000000000000000000000000000000000000000000000000000";

namespace {

constexpr std::size_t kMaxField = 256;

void line(std::string& out, const char* name, const std::string& value) {
    out += name;
    out += '=';
    out += value;
    out += '\n';
}

// Trailing zeros are lost here, "1.250" becoming 1.25; the JSON carries decimals beside it, so the
// stored text can be rebuilt.
double amountNumber(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

}  // namespace

// All six parameters are strings, so the compiler does not notice two that are swapped.
Event makeEvent(const std::string& time, const std::string& gateway, const std::string& scale, const std::string& kind,
                const std::string& value, const std::string& detail) {
    Event e;
    e.time = time;
    e.gateway = gateway;
    e.scale = scale;
    e.kind = kind;
    e.value = value;
    e.detail = detail;
    return e;
}

// Hash and signature are left out because both are computed from this text. Names, order and
// number format are part of the hash: changing any of them makes stored records stop matching
// their hashes.
std::string canonical(const Record& r) {
    std::string out;
    out.reserve(512);
    out += "record v1\n";
    line(out, "number", std::to_string(r.number));
    line(out, "time", r.time);
    line(out, "gateway", r.gateway);
    line(out, "scale", r.scale);
    line(out, "serial", r.serial);
    line(out, "gross", r.gross);
    line(out, "tare", r.tare);
    line(out, "net", r.net);
    line(out, "unit", r.unit);
    line(out, "decimals", std::to_string(r.decimals));
    line(out, "tare_kind", r.tareKind);
    line(out, "seq", std::to_string(r.seq));
    line(out, "software", r.software);
    line(out, "prev_hash", r.prevHash);
    return out;
}

std::string canonical(const Event& e) {
    std::string out;
    out.reserve(256);
    // The first line differs from that of a record, so the two kinds cannot encode to the same
    // bytes.
    out += "event v1\n";
    line(out, "number", std::to_string(e.number));
    line(out, "time", e.time);
    line(out, "gateway", e.gateway);
    line(out, "scale", e.scale);
    line(out, "kind", e.kind);
    line(out, "value", e.value);
    line(out, "detail", e.detail);
    line(out, "prev_hash", e.prevHash);
    return out;
}

nlohmann::json recordJson(const Record& r) {
    nlohmann::json j{{"number", r.number},      {"time", r.time},
                     {"gateway", r.gateway},    {"scale", r.scale},
                     {"serial", r.serial},      {"gross", amountNumber(r.gross)},
                     {"tare", amountNumber(r.tare)}, {"net", amountNumber(r.net)},
                     {"unit", r.unit},          {"decimals", r.decimals},
                     {"tare_kind", r.tareKind}, {"seq", r.seq},
                     {"software", r.software},  {"prev_hash", r.prevHash},
                     {"hash", r.hash}};
    j["signature"] = r.signature.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.signature);
    return j;
}

nlohmann::json eventJson(const Event& e) {
    nlohmann::json j{{"number", e.number}, {"time", e.time},     {"gateway", e.gateway},
                     {"scale", e.scale},   {"kind", e.kind},     {"value", e.value},
                     {"detail", e.detail}, {"prev_hash", e.prevHash}, {"hash", e.hash}};
    j["signature"] = e.signature.empty() ? nlohmann::json(nullptr) : nlohmann::json(e.signature);
    return j;
}

std::string amountText(std::int64_t units, int decimals) {
    const bool negative = units < 0;
    // The magnitude as unsigned, so that the most negative value has one too.
    std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(units) : static_cast<std::uint64_t>(units);
    std::string digits = std::to_string(magnitude);
    if (decimals > 0) {
        // Zeros are added until one digit stands before the point: 2 with 3 decimals becomes
        // "0002", and the point then goes in at 4 - 3 = 1, giving "0.002".
        if (digits.size() <= static_cast<std::size_t>(decimals))
            digits.insert(0, static_cast<std::size_t>(decimals) + 1 - digits.size(), '0');
        digits.insert(digits.size() - static_cast<std::size_t>(decimals), ".");
    }
    return negative ? "-" + digits : digits;
}

bool toUnits(double value, int decimals, std::int64_t& units) {
    if (decimals < 0 || decimals > 9 || !std::isfinite(value)) return false;
    // Rounds to the nearest unit, halves away from zero: 1.2496 with 3 decimals gives 1249.6 and
    // so 1250. On failure units is left as it was.
    const double scaled = std::round(value * std::pow(10.0, decimals));
    if (std::fabs(scaled) > 9.0e15) return false;  // beyond the doubles that are whole numbers
    units = static_cast<std::int64_t>(scaled);
    return true;
}

std::string fieldProblem(const std::string& text) {
    if (text.size() > kMaxField) return "is longer than " + std::to_string(kMaxField) + " characters";
    for (char c : text)
        if (c < 0x20 || c > 0x7e) return "holds a character outside printable ASCII";
    return "";
}

std::string fieldText(const std::string& text) {
    std::string out = text.substr(0, kMaxField);
    for (char& c : out)
        if (c < 0x20 || c > 0x7e) c = '?';
    return out;
}

// Checks the form, not the calendar: month 13 passes. The fixed width makes text order equal to
// time order, which recordsSince relies on.
bool isUtcTime(const std::string& t) {
    static const char kShape[] = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (t.size() != sizeof kShape - 1) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        // A 'd' in the shape stands for any digit; other characters must match exactly.
        if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != kShape[i]) return false;
    }
    return true;
}

}  // namespace records
