/*
 * Writes a command's results to one stream, either as text for people or as one JSON object per
 * line; monitor samples can also become CSV rows. JSON passes through emit, which adds the current
 * step, and text lines mostly end in endLine; both flush and check the stream, so a failed write
 * throws at the result that hit it. Call monitorFormat before the first sample and endMonitor
 * after the last, because a line refreshed in place is left without its line break. The
 * csvHeaderDone_ and lineOpen_ flags carry that state from one sample to the next.
 */
#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "failure.h"
#include "kxdrvsta.h"
#include "kxtext.h"
#include "platform.h"

namespace scalectl {

namespace {

using Json = nlohmann::json;

// Texts from the scale, the line, catalogs and device names are shown escaped, never raw.
std::string safe(const std::string& text) { return kxEscapeControls(text); }
// Catalog texts (prompts, calibration results) may span lines on purpose.
std::string safeLines(const std::string& text) { return kxEscapeControls(text, true); }

Json valueJson(const VTValueAndUnit& v) {
    return Json{{"value", v.valueAsDouble()}, {"unit", v.unit().str()}, {"decimals", v.decimals()}};
}

Json tareJson(const VTValueAndUnit& v, KXAbstractScale::diTaraT kind) {
    return Json{{"tare", v.valueAsDouble()}, {"unit", v.unit().str()}, {"decimals", v.decimals()},
                {"kind", kxTareKindName(kind)}};
}

// Null rather than a missing key, so a reader finds "error" in every reading and can test it.
Json errorJson(const Reading& r) {
    return r.hasError ? Json{{"code", r.error}, {"meaning", kxDriverErrorMeaning(r.error)}} : Json(nullptr);
}

Json readingJson(const Reading& r) {
    Json o = valueJson(r.value);
    o["stable"] = r.stable;
    o["net"] = r.net();
    o["time"] = isoTime(r.time);
    o["error"] = errorJson(r);
    return o;
}

std::string tareText(const VTValueAndUnit& v, KXAbstractScale::diTaraT kind) {
    switch (kind) {
    case KXAbstractScale::ETara: return "tare " + safe(v.asString().str());
    case KXAbstractScale::EPresetTara: return "preset tare " + safe(v.asString().str());
    default: return "no tare";
    }
}

std::string errorText(const Reading& r) {
    return r.hasError ? "error " + std::to_string(r.error) + ": " + kxDriverErrorMeaning(r.error) : "";
}

// A CSV field: quoted when it holds a separator, a quote or a line break.
std::string csvField(const std::string& s) {
    // Most fields pass unchanged. Otherwise inner quotes are doubled and the whole is wrapped: a"b
    // becomes "a""b".
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

// Going through the JSON library keeps CSV numbers the same as those in JSON, with a point as
// decimal separator in any locale. A value that is not finite comes out as null.
std::string number(double v) {
    Json j = v;  // shortest text that reads back to the same double
    return j.dump();
}

}  // namespace

std::string isoTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    // Division truncates toward zero, so a time before 1970 with a fraction needs one second less.
    // For -1500 ms, -1500 / 1000 is -1 and the remainder -500, which gives second -2; the
    // milliseconds below become (-500 + 1000) % 1000 = 500, and -2 s + 500 ms is -1.5 s again.
    const std::time_t secs = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    const std::tm tm = utcTime(secs);
    char b[80];
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(((ms % 1000) + 1000) % 1000));
    return b;
}

std::string secondsText(double s) {
    char b[32];
    // %g drops trailing zeros and keeps six significant digits: 2.5 gives "2.5 s" and 30.0 gives
    // "30 s".
    std::snprintf(b, sizeof b, "%g s", s);
    return b;
}

Output::Output(std::ostream& out, bool json, bool liveLine) : out_(out), json_(json), liveLine_(liveLine && !json) {}

// Must run before the first monitor or noWeight: the format starts as Text even when JSON is on,
// and it is here that JSON overrides the requested format. In-place refreshing is switched off for
// Json and Csv, whose rows must each stay in the output.
void Output::monitorFormat(MonitorFormat format, bool timestamps) {
    monitorFormat_ = json_ ? MonitorFormat::Json : format;
    timestamps_ = timestamps;
    if (monitorFormat_ != MonitorFormat::Text) liveLine_ = false;
}

void Output::flush() {
    out_.flush();
    // Stream error states stick, so this also catches a write that failed earlier than the flush
    // itself.
    if (!out_) {
        // Copied at once, since building the message may change errno. Zero means the system gave
        // no cause, and the general text is used.
        const int err = errno;
        // Nothing more can go there; the message goes to standard error.
        throw runFailure(std::string("cannot write the output: ") + (err ? std::strerror(err) : "write failed"));
    }
}

void Output::endLine() {
    out_ << "\n";
    flush();
}

void Output::step(const std::string& name, const std::string& what) {
    // Remembered in both modes, but only emit reads it: in JSON the step shows up as a field of
    // the results that follow, not as a line of its own.
    step_ = name;
    if (!json_) {
        out_ << "\n== " << what;
        endLine();
    }
}

// Takes a copy so that the step can be added. The value must be an object once a step is set,
// because indexing an array or a string by key throws. An indent of -1 keeps the result on one
// line.
void Output::emit(nlohmann::json object) {
    if (!step_.empty()) object["step"] = step_;
    // Invalid UTF-8 from the scale becomes U+FFFD instead of ending the program.
    out_ << object.dump(-1, ' ', false, Json::error_handler_t::replace);
    endLine();
}

void Output::weight(const Reading& r) {
    if (json_) {
        emit(readingJson(r));
        return;
    }
    out_ << safe(r.value.asString().str()) << (r.stable ? " stable" : " unstable");
    if (r.net()) out_ << " net";
    if (r.hasError) out_ << " (" << errorText(r) << ")";
    endLine();
}

// `asGiven` may be null, and it is ignored when no tare is in force. With a scale in kg and a
// preset typed as 500 g, the text shows the scale's value first and the 500 g in brackets; JSON
// puts the latter under "given".
void Output::tare(const VTValueAndUnit& v, KXAbstractScale::diTaraT kind, const VTValueAndUnit* asGiven) {
    // A preset given in another unit than the scale's is shown as the scale took it and as given.
    const bool converted = asGiven && kind != KXAbstractScale::ENoTara && !(asGiven->unit() == v.unit());
    if (json_) {
        Json o = tareJson(v, kind);
        if (converted) o["given"] = valueJson(*asGiven);
        emit(o);
        return;
    }
    out_ << tareText(v, kind);
    if (converted) out_ << " (" << safe(asGiven->asString().str()) << ")";
    endLine();
}

void Output::serial(const std::string& serial) {
    if (json_) {
        emit(Json{{"serial", serial}});
        return;
    }
    out_ << "serial number " << safe(serial);
    endLine();
}

void Output::done(const std::string& command) {
    if (json_) {
        emit(Json{{"ok", true}});
        return;
    }
    out_ << command << ": done";
    endLine();
}

void Output::prompt(const std::string& text) {
    if (json_) {
        emit(Json{{"prompt", text}});
        return;
    }
    out_ << "> " << safeLines(text);
    endLine();
}

void Output::calibration(const CalibrationOutcome& c) {
    if (json_) {
        Json o{{"finished", c.finished}, {"result", c.result}, {"prompts", c.prompts}};
        // An empty result text means success. After a failure the planned weight and the deviation
        // are left out, so that their default values are not taken for measurements.
        if (c.result.empty()) {
            o["planned"] = valueJson(c.planned);
            o["delta"] = valueJson(c.delta);
        }
        if (c.weight) o["given"] = valueJson(*c.weight);
        emit(o);
    } else if (c.result.empty()) {
        out_ << "calibration finished: planned " << safe(c.planned.asString().str());
        // A weight given in another unit than the scale's: as the scale took it and as given.
        if (c.weight && !(c.weight->unit() == c.planned.unit())) out_ << " (" << safe(c.weight->asString().str()) << ")";
        out_ << ", deviation " << safe(c.delta.asString().str());
        endLine();
    }
    // A failure is told once, by the failure line on standard error that ends the run.
}

void Output::monitor(const Reading& s) {
    switch (monitorFormat_) {
    case MonitorFormat::Json: {
        Json o = readingJson(s);
        // Scale number 0 means a single scale, and the key is left out.
        if (s.scale) o["scale"] = s.scale;
        o["sequence"] = s.sequence;
        o["tare"] = tareJson(s.tare, s.tareKind);
        emit(o);
        return;
    }
    case MonitorFormat::Csv:
        // The header goes out with the first row, whichever of monitor and noWeight writes it.
        csvHeader(s.scale != 0);
        if (s.scale) out_ << s.scale << ',';
        // The fields must keep the order of the names in csvHeader. The last comma leaves the
        // no_weight column empty, as this row has a weight.
        out_ << isoTime(s.time) << ',' << number(s.value.valueAsDouble()) << ',' << csvField(s.value.unit().str())
             << ',' << s.value.decimals() << ',' << (s.stable ? "true" : "false") << ',' << (s.net() ? "true" : "false")
             << ',' << number(s.tare.valueAsDouble()) << ',' << csvField(s.tare.unit().str()) << ','
             << kxTareKindName(s.tareKind) << ',' << (s.hasError ? std::to_string(s.error) : "") << ','
             << csvField(s.hasError ? kxDriverErrorMeaning(s.error) : "") << ',' << s.sequence << ',';
        endLine();
        return;
    case MonitorFormat::Text: break;
    }
    std::string line = timestamps_ ? isoTime(s.time) + "  " : "";
    if (s.scale) line += "scale " + std::to_string(s.scale) + "  ";
    line += safe(s.value.asString().str()) + (s.stable ? "  stable" : "  moving") + "  " + tareText(s.tare, s.tareKind);
    if (s.hasError) line += "  " + errorText(s);
    monitorLine(line, s.scale != 0);
}

void Output::noWeight(const NoWeight& n) {
    switch (monitorFormat_) {
    case MonitorFormat::Json: {
        // "weight" is null here, while a reading has "value" instead; that tells the two kinds of
        // sample apart. The kind and the detail appear only in JSON.
        Json reason{{"kind", n.kind}, {"text", n.text},
                    {"error", n.hasError ? Json{{"code", n.error}, {"meaning", kxDriverErrorMeaning(n.error)}}
                                         : Json(nullptr)}};
        if (!n.detail.empty()) reason["detail"] = n.detail;
        Json o{{"weight", nullptr}, {"reason", reason}, {"time", isoTime(n.time)}};
        if (n.scale) o["scale"] = n.scale;
        emit(o);
        return;
    }
    case MonitorFormat::Csv:
        // The weight's columns stay empty; the error state, where there is one, stands in its own.
        csvHeader(n.scale != 0);
        if (n.scale) out_ << n.scale << ',';
        // The run of commas skips value to tare_kind so that the error code lands in its own
        // column; the pair further on skips sequence. A new column in csvHeader needs a change
        // here and in monitor.
        out_ << isoTime(n.time) << ",,,,,,,,," << (n.hasError ? std::to_string(n.error) : "") << ','
             << csvField(n.hasError ? kxDriverErrorMeaning(n.error) : "") << ",," << csvField(n.text);
        endLine();
        return;
    case MonitorFormat::Text: break;
    }
    std::string line = timestamps_ ? isoTime(n.time) + "  " : "";
    if (n.scale) line += "scale " + std::to_string(n.scale) + "  ";
    monitorLine(line + "no weight: " + safe(n.text), n.scale != 0);
}

// The first row decides for the whole output whether there is a scale column, so one run must give
// a scale number in all samples or in none. The header is not flushed here; the endLine of the row
// does that.
void Output::csvHeader(bool withScale) {
    if (csvHeaderDone_) return;
    out_ << (withScale ? "scale," : "")
         << "time,value,unit,decimals,stable,net,tare,tare_unit,tare_kind,error,error_meaning,sequence,no_weight\n";
    csvHeaderDone_ = true;
}

void Output::monitorLine(const std::string& line, bool ownLine) {
    // Several scales take turns line by line; one line refreshed in place would hide all but one.
    if (liveLine_ && !ownLine) {
        // Carriage return and erase-to-end-of-line: the line refreshes in place.
        out_ << "\r" << line << "\x1b[K";
        flush();
        // Tells endMonitor that the cursor still stands on an unfinished line.
        lineOpen_ = true;
    } else {
        out_ << line;
        endLine();
    }
}

void Output::scanned(int scale, const std::string& serial) {
    if (json_) {
        emit(Json{{"scale", scale}, {"serial", serial}});
        return;
    }
    out_ << "scale " << scale << "  serial " << (serial.empty() ? "(none given)" : safe(serial));
    endLine();
}

void Output::endMonitor() {
    if (lineOpen_) {
        // Cleared first, so that a second call writes nothing even if endLine throws.
        lineOpen_ = false;
        endLine();
    }
}

void Output::item(const decode::Item& it) {
    const char* dir = decode::directionName(it.direction);
    if (json_) {
        Json o{{"frame", decode::hexText(it.bytes)}};
        if (!it.time.empty()) o["time"] = it.time;
        if (*dir) o["direction"] = dir;
        o["valid"] = it.kind == decode::ItemKind::Telegram;
        if (it.kind == decode::ItemKind::Telegram) {
            o["request"] = it.request;
            o["telegram"] = it.text;
            // The key tells the role of the function: "function" for the one a request calls,
            // "answers" for the one a reply belongs to.
            if (!it.function.empty()) o[it.request ? "function" : "answers"] = it.function;
            if (!it.note.empty()) o["note"] = it.note;
        } else {
            o["problem"] = it.text;
        }
        emit(o);
        return;
    }
    std::string line;
    if (!it.time.empty()) line += safe(it.time) + " ";
    if (*dir) line += std::string(dir) + " ";
    // An item that is no telegram shows its problem followed by the raw bytes in hex.
    if (it.kind == decode::ItemKind::Telegram) {
        line += safe(it.text);
        if (!it.function.empty()) line += std::string(it.request ? "  = " : "  = answer to ") + it.function;
        if (!it.note.empty()) line += " (" + safe(it.note) + ")";
    } else
        line += safe(it.text) + ": " + decode::hexText(it.bytes);
    out_ << line << "\n";
    // Good lines stay buffered, so the caller has to call flush after the last item to have them
    // written and checked. In JSON, emit flushes each item.
    if (!out_) flush();  // decode writes many lines; a failed one ends it at once
}

void Output::port(const PortInfo& p) {
    if (json_) {
        Json o{{"device", p.device}, {"driver", p.driver}, {"accessible", p.accessible}};
        // Unknown by-id names and ports that are not on USB give null, so both keys are present
        // for every port.
        o["by_id"] = p.byId.empty() ? Json(nullptr) : Json(p.byId);
        o["usb"] = p.usb.present() ? Json{{"vendor_id", p.usb.vendorId}, {"product_id", p.usb.productId},
                                          {"manufacturer", p.usb.manufacturer}, {"product", p.usb.product},
                                          {"serial", p.usb.serial}}
                                   : Json(nullptr);
        emit(o);
        return;
    }
    out_ << safe(p.device);
    if (!p.driver.empty()) out_ << "  (" << safe(p.driver) << ")";
    if (p.usb.present()) {
        out_ << "  USB " << safe(p.usb.vendorId) << ":" << safe(p.usb.productId);
        for (const std::string* s : {&p.usb.manufacturer, &p.usb.product})
            if (!s->empty()) out_ << " " << safe(*s);
        if (!p.usb.serial.empty()) out_ << ", serial " << safe(p.usb.serial);
    }
    if (!p.byId.empty()) out_ << "  " << safe(p.byId);
    if (!p.accessible) out_ << "  [" << portNotOpenableNote() << "]";
    endLine();
}

void Output::entry(const nlohmann::json& object, const std::string& text) {
    if (json_) {
        emit(object);
        return;
    }
    // Only the text form is escaped here; in JSON the dump escapes control characters below 0x20
    // itself.
    out_ << safe(text);
    endLine();
}

// The text is written as it is, unlike in entry, so anything that came from a device must be
// escaped by the caller.
void Output::note(const std::string& text) {
    if (json_) return;
    out_ << text;
    endLine();
}

}  // namespace scalectl
