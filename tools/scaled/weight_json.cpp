#include "weight_json.h"

#include <ctime>

namespace scaled {

using Json = nlohmann::json;

bool WeightReading::sameAs(const WeightReading& o) const {
    return value.valueAsDouble() == o.value.valueAsDouble() && value.unit() == o.value.unit() &&
           value.decimals() == o.value.decimals() && stable == o.stable &&
           tare.valueAsDouble() == o.tare.valueAsDouble() && tare.unit() == o.tare.unit() && tareKind == o.tareKind &&
           hasError == o.hasError && (!hasError || error == o.error);
}

const char* tareKindName(KXAbstractScale::diTaraT kind) {
    switch (kind) {
    case KXAbstractScale::ETara: return "tare";
    case KXAbstractScale::EPresetTara: return "preset";
    default: return "none";
    }
}

const char* errorMeaning(int code) {
    switch (code) {
    case 0: return "command failed";
    case 1: return "scale status flag error 1";
    case 2: return "scale status flag error 2";
    case 3: return "scale reports a fatal error";
    case 4: return "command threw";
    default: return "unknown error state";
    }
}

std::string isoTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    long milli = static_cast<long>(ms % 1000);
    if (milli < 0) {
        milli += 1000;
        --seconds;
    }
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
    return text;
}

Json tareJson(const VTValueAndUnit& v, KXAbstractScale::diTaraT kind) {
    return Json{{"tare", v.valueAsDouble()}, {"unit", v.unit().str()}, {"kind", tareKindName(kind)}};
}

Json weightJson(const WeightReading& w) {
    Json o{{"value", w.value.valueAsDouble()},
           {"unit", w.value.unit().str()},
           {"decimals", w.value.decimals()},
           {"stable", w.stable},
           {"net", w.net()},
           {"tare", tareJson(w.tare, w.tareKind)}};
    o["error"] = w.hasError ? Json{{"code", w.error}, {"meaning", errorMeaning(w.error)}} : Json(nullptr);
    o["seq"] = w.seq;
    o["time"] = isoTime(w.time);
    return o;
}

}  // namespace scaled
