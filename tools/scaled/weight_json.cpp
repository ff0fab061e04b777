#include "weight_json.h"

#include <cmath>
#include <ctime>

#include "kxdrvsta.h"

namespace scaled {

using Json = nlohmann::json;

bool WeightReading::sameAs(const WeightReading& o) const {
    // Compared as published: a difference below the scale's resolution is no new weight.
    return shown(value.valueAsDouble(), value.decimals()) == shown(o.value.valueAsDouble(), o.value.decimals()) &&
           value.unit() == o.value.unit() && value.decimals() == o.value.decimals() && stable == o.stable &&
           shown(tare.valueAsDouble(), tare.decimals()) == shown(o.tare.valueAsDouble(), o.tare.decimals()) &&
           tare.unit() == o.tare.unit() && tareKind == o.tareKind &&
           hasError == o.hasError && (!hasError || error == o.error);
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

double shown(double value, int decimals) {
    // The scale's value travels as a single-precision float: 0.482 arrives as 0.48199999995995.
    // Rounded to the scale's own decimals it reads as the scale shows it.
    if (decimals < 0 || decimals > 9 || !std::isfinite(value)) return value;
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

bool parseIsoTime(const std::string& text, std::chrono::system_clock::time_point& out) {
    std::tm tm{};
    int ms = 0;
    char zone = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &ms, &zone) != 8 || zone != 'Z')
        return false;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    out = std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
    return true;
}

Json tareJson(const VTValueAndUnit& v, KXAbstractScale::diTaraT kind) {
    return Json{{"tare", shown(v.valueAsDouble(), v.decimals())},
                {"unit", v.unit().str()},
                {"kind", kxTareKindName(kind)}};
}

Json weightJson(const WeightReading& w) {
    Json o{{"value", shown(w.value.valueAsDouble(), w.value.decimals())},
           {"unit", w.value.unit().str()},
           {"decimals", w.value.decimals()},
           {"stable", w.stable},
           {"net", w.net()},
           {"tare", tareJson(w.tare, w.tareKind)}};
    o["error"] = w.hasError ? Json{{"code", w.error}, {"meaning", kxDriverErrorMeaning(w.error)}} : Json(nullptr);
    o["seq"] = w.seq;
    o["time"] = isoTime(w.time);
    return o;
}

}  // namespace scaled
