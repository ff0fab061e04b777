// One weight as the gateway publishes it on PREFIX/ID/SCALE/weight and serves it over HTTP:
//
//     {"value": 1.25, "unit": "kg", "decimals": 3, "stable": true, "net": false,
//      "tare": {"tare": 0, "unit": "kg", "kind": "none"}, "error": null,
//      "seq": 812, "time": "2026-12-22T13:04:05.123Z"}
//
// `seq` is the driver status's sequence number of the weight, `time` the moment the driver
// posted it (UTC, milliseconds), not the moment it was sent.
#ifndef SCALED_WEIGHT_JSON_H
#define SCALED_WEIGHT_JSON_H

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "kxabstract.h"
#include "vtvalue.h"

namespace scaled {

struct WeightReading {
    VTValueAndUnit value;
    bool stable = false;
    VTValueAndUnit tare{0};
    KXAbstractScale::diTaraT tareKind = KXAbstractScale::ENoTara;
    bool hasError = false;
    int error = 0;
    std::uint64_t seq = 0;
    std::chrono::system_clock::time_point time{};

    bool net() const { return tareKind != KXAbstractScale::ENoTara && !tare.is0(); }
    // Same reading apart from its sequence number and time stamp.
    bool sameAs(const WeightReading& other) const;
};

// "2026-12-22T13:04:05.123Z"
std::string isoTime(std::chrono::system_clock::time_point t);
// The reverse, for the gateway's subscribers (tests, benchmarks); false when `text` is no such time.
bool parseIsoTime(const std::string& text, std::chrono::system_clock::time_point& out);

// The value rounded to its decimals, as the scale shows it.
double shown(double value, int decimals);
nlohmann::json weightJson(const WeightReading& w);
// weightJson(w).dump(), byte for byte, written straight into text: what every fresh weight is
// published as, without the object's allocations.
std::string weightText(const WeightReading& w);
nlohmann::json tareJson(const VTValueAndUnit& value, KXAbstractScale::diTaraT kind);

}  // namespace scaled

#endif
