/*
 * Turns a weight reading into JSON, as an object or directly as text, and times to and from their
 * UTC text form. Scale figures go through shown() on every way out and in the comparison of two
 * readings, so that what is compared is what a subscriber sees. weightText() and weightJson()
 * describe the same document twice: a field added to one has to be added to the other, and in
 * weightText() at its sorted place.
 */
#include "weight_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kxdrvsta.h"

namespace scaled {

using Json = nlohmann::json;

// With 3 decimals, 1.2501 and 1.2504 both show as 1.25 and count as the same. The error number
// matters only while hasError is set, so a number left over in a reading without an error makes no
// difference.
bool WeightReading::sameAs(const WeightReading& o) const {
    // Compared as published: a difference below the scale's resolution is no new weight.
    return shown(value.valueAsDouble(), value.decimals()) == shown(o.value.valueAsDouble(), o.value.decimals()) &&
           value.unit() == o.value.unit() && value.decimals() == o.value.decimals() && stable == o.stable &&
           shown(tare.valueAsDouble(), tare.decimals()) == shown(o.tare.valueAsDouble(), o.tare.decimals()) &&
           tare.unit() == o.tare.unit() && tareKind == o.tareKind &&
           hasError == o.hasError && (!hasError || error == o.error);
}

namespace {

// Days since 1970-01-01 to the civil date (proleptic Gregorian), as H. Hinnant's days_from_civil
// inverted: plain arithmetic, no time zone and no lock (gmtime_r takes the time zone's lock).
void civilFromDays(std::int64_t z, int& year, unsigned& month, unsigned& day) {
    // Moves day 0 to 1 March of year 0, so that a leap day is the last day of its counted year.
    // Day 0 of 1970 becomes 719468: era 4, day 135080 of the era, year 369 of it, day 306 of that
    // year, which comes out as 1 January 1970.
    z += 719468;
    // An era is 400 years or 146097 days. Division truncates towards zero, so a negative count is
    // shifted first to round down.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Counted from March, month lengths repeat in groups of five that make 153 days. Here 0 is
    // March and 10 is January.
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the year that began in March, so their calendar year is one
    // higher.
    year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0));
}

// Fills the places from the right with leading zeros, so 7 in width 2 gives 07, and returns the
// place after them for the next part. No terminating zero is written.
char* digits(char* out, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

}  // namespace

std::string isoTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const std::int64_t ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    // Milliseconds, seconds and days rounded down, also before 1970.
    std::int64_t seconds = ms / 1000;
    std::int64_t milli = ms % 1000;
    // One millisecond before 1970 leaves 0 seconds and -1 ms; it becomes second -1 and 999 ms,
    // then day -1 and second 86399: 1969-12-31T23:59:59.999Z.
    if (milli < 0) {
        milli += 1000;
        --seconds;
    }
    std::int64_t days = seconds / 86400;
    std::int64_t inDay = seconds % 86400;
    if (inDay < 0) {
        inDay += 86400;
        --days;
    }
    int year = 0;
    unsigned month = 0, day = 0;
    civilFromDays(days, year, month, day);
    // The fast path below has room for a year of exactly four digits and no sign; other years take
    // this slower way with a larger buffer.
    if (year < 0 || year > 9999) {
        char text[64];
        std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", year, month, day,
                      static_cast<int>(inDay / 3600), static_cast<int>(inDay / 60 % 60), static_cast<int>(inDay % 60),
                      static_cast<int>(milli));
        return text;
    }
    // Exactly the 24 characters of the form, with no place for a terminating zero, which is why
    // the string is built from a begin and an end.
    char text[24];
    char* p = digits(text, static_cast<unsigned>(year), 4);
    *p++ = '-';
    p = digits(p, month, 2);
    *p++ = '-';
    p = digits(p, day, 2);
    *p++ = 'T';
    p = digits(p, static_cast<unsigned>(inDay / 3600), 2);
    *p++ = ':';
    p = digits(p, static_cast<unsigned>(inDay / 60 % 60), 2);
    *p++ = ':';
    p = digits(p, static_cast<unsigned>(inDay % 60), 2);
    *p++ = '.';
    p = digits(p, static_cast<unsigned>(milli), 3);
    *p++ = 'Z';
    return std::string(text, p);
}

double shown(double value, int decimals) {
    // The scale's value travels as a single-precision float: 0.482 arrives as 0.48199999995995.
    // Rounded to the scale's own decimals it reads as the scale shows it.
    static const double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    // Decimals outside the table, infinities and NaN pass through unrounded. With 3 decimals,
    // 0.48199999995995 becomes 482 after scaling and rounding, then 0.482.
    if (decimals < 0 || decimals > 9 || !std::isfinite(value)) return value;
    const double scale = kPowers[decimals];
    return std::round(value * scale) / scale;
}

// All eight fields have to be read, the closing Z among them; on false, `out` is left as it was.
bool parseIsoTime(const std::string& text, std::chrono::system_clock::time_point& out) {
    std::tm tm{};
    int ms = 0;
    char zone = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &ms, &zone) != 8 || zone != 'Z')
        return false;
    // std::tm counts years from 1900 and months from 0. timegm reads the fields as UTC, so the
    // machine's time zone plays no part.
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

namespace {

// The writers below put down what nlohmann/json's dump() puts down for the same value (keys in
// their sorted order, numbers in its shortest form that reads back the same, strings escaped):
// tests hold them to it.
void putNumber(std::string& out, double value) {
    // JSON has no infinity or NaN; dump() writes null for them too.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[64];
    // The library's own routine, since another shortest-form writer may differ in form: a whole
    // number keeps its ".0" here, as in dump(). It returns the end and does not terminate the
    // text.
    const char* end = nlohmann::detail::to_chars(text, text + sizeof text, value);
    out.append(text, static_cast<std::size_t>(end - text));
}

template <typename Integer>
void putInteger(std::string& out, Integer value) {
    char text[24];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    (void)ec;  // 24 places hold any 64-bit integer
    out.append(text, static_cast<std::size_t>(end - text));
}

void putString(std::string& out, const char* text, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // A single such character hands the whole string to the library, quotes included, so
        // nothing may have been appended before this point. dump() throws on invalid UTF-8.
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
            // Escapes and UTF-8 as the library writes (and refuses) them: rare in a unit.
            out += Json(std::string(text, size)).dump();
            return;
        }
    }
    out += '"';
    out.append(text, size);
    out += '"';
}

void putString(std::string& out, const std::string& text) { putString(out, text.data(), text.size()); }
void putString(std::string& out, const char* text) { putString(out, text, std::strlen(text)); }

}  // namespace

std::string weightText(const WeightReading& w) {
    std::string out;
    out.reserve(256);
    out += "{\"decimals\":";
    putInteger(out, w.value.decimals());
    out += ",\"error\":";
    if (w.hasError) {
        out += "{\"code\":";
        putInteger(out, w.error);
        out += ",\"meaning\":";
        putString(out, kxDriverErrorMeaning(w.error));
        out += '}';
    } else {
        out += "null";
    }
    out += ",\"net\":";
    out += w.net() ? "true" : "false";
    out += ",\"seq\":";
    putInteger(out, w.seq);
    out += ",\"stable\":";
    out += w.stable ? "true" : "false";
    out += ",\"tare\":{\"kind\":";
    putString(out, kxTareKindName(w.tareKind));
    out += ",\"tare\":";
    putNumber(out, shown(w.tare.valueAsDouble(), w.tare.decimals()));
    out += ",\"unit\":";
    putString(out, w.tare.unit().str());
    out += "},\"time\":";
    putString(out, isoTime(w.time));
    out += ",\"unit\":";
    putString(out, w.value.unit().str());
    out += ",\"value\":";
    putNumber(out, shown(w.value.valueAsDouble(), w.value.decimals()));
    out += '}';
    return out;
}

Json weightJson(const WeightReading& w) {
    // The order of the keys here has no effect on the text, as the library's object keeps them
    // sorted.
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
