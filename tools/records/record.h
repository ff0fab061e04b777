// A registered weight and an event of the records store, and the canonical encoding that their
// hashes are computed over (docs/records.md).
//
// The encoding is plain text an auditor can rebuild with any tool: a first line naming the kind
// and version, then one line "name=value" per field in the fixed order below, each ended by a
// line feed (0x0A), nothing else. No value may hold a line feed or any other character outside
// printable ASCII (the store refuses such a text), so the lines cannot be confused. Amounts are
// written with exactly `decimals` digits after the point ("1.250"), as the store keeps them.
//
//     record v1            event v1
//     number=1             number=1
//     time=...Z            time=...Z
//     gateway=line1        gateway=line1
//     scale=filler1        scale=filler1   ("" for an event of the gateway itself)
//     serial=...           kind=calibration
//     gross=1.250          value=...
//     tare=0.000           detail=...
//     net=1.250            prev_hash=<64 hex digits>
//     unit=kg
//     decimals=3
//     tare_kind=none
//     seq=812
//     software=...
//     prev_hash=<64 hex digits>
//
// hash = lower-case hex of SHA-256 over those bytes; the first entry's prev_hash is 64 zeros;
// the signature, when a key is configured, is Ed25519 over the 32 bytes of the hash, in base64.
#ifndef RECORDS_RECORD_H
#define RECORDS_RECORD_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace records {

// The prev_hash of the first entry of a chain.
extern const char kNoHash[];

struct Record {
    std::int64_t number = 0;
    std::string time;        // UTC with milliseconds: 2026-12-22T13:04:05.123Z
    std::string gateway, scale, serial;
    std::string gross, tare, net;  // decimal text with `decimals` digits after the point
    std::string unit;
    int decimals = 0;
    std::string tareKind;    // none, tare, preset
    std::uint64_t seq = 0;   // the driver's sequence number of the weight
    std::string software;    // software identification (software_id.h)
    std::string prevHash, hash;
    std::string signature;   // base64, "" when unsigned
};

struct Event {
    std::int64_t number = 0;
    std::string time, gateway, scale;
    std::string kind;    // calibration, keys, scale-serial, configuration, software, signing-key
    std::string value;   // what it is now: the serial number, a hash, the software id, ...
    std::string detail;  // in words, e.g. what it was before
    std::string prevHash, hash;
    std::string signature;
};

// An event to append: number, hashes and signature are the store's to fill in.
Event makeEvent(const std::string& time, const std::string& gateway, const std::string& scale, const std::string& kind,
                const std::string& value, const std::string& detail);

std::string canonical(const Record& r);
std::string canonical(const Event& e);

// The record as it is published and answered:
// {"number", "time", "gateway", "scale", "serial", "gross", "tare", "net", "unit", "decimals",
//  "tare_kind", "seq", "software", "prev_hash", "hash", "signature"}; amounts as numbers,
// signature null when unsigned.
nlohmann::json recordJson(const Record& r);
nlohmann::json eventJson(const Event& e);

// `units` of 10^-decimals as the store writes an amount: 1250, 3 -> "1.250"; -2, 3 -> "-0.002".
std::string amountText(std::int64_t units, int decimals);
// A value in units of 10^-decimals, rounded; false when it does not fit or decimals is outside 0-9.
bool toUnits(double value, int decimals, std::int64_t& units);

// Empty when `text` may stand in a field (printable ASCII, at most 256 characters), else why not.
std::string fieldProblem(const std::string& text);
// Outside text made fit for a field: anything outside printable ASCII becomes '?'.
std::string fieldText(const std::string& text);

// "2026-12-22T13:04:05.123Z"; true when `text` has that form.
bool isUtcTime(const std::string& text);

}  // namespace records

#endif
