#include "output.h"

#include <nlohmann/json.hpp>

#include "failure.h"

namespace scalectl {

namespace {

using Json = nlohmann::json;

Json valueJson(const VTValueAndUnit& v) {
    return Json{{"value", v.valueAsDouble()}, {"unit", v.unit().str()}, {"decimals", v.decimals()}};
}

Json tareJson(const VTValueAndUnit& v, KXAbstractScale::diTaraT kind) {
    return Json{{"tare", v.valueAsDouble()}, {"unit", v.unit().str()}, {"decimals", v.decimals()},
                {"kind", tareKindName(kind)}};
}

std::string tareText(const VTValueAndUnit& v, KXAbstractScale::diTaraT kind) {
    switch (kind) {
    case KXAbstractScale::ETara: return "tare " + v.asString().str();
    case KXAbstractScale::EPresetTara: return "preset tare " + v.asString().str();
    default: return "no tare";
    }
}

}  // namespace

const char* tareKindName(KXAbstractScale::diTaraT kind) {
    switch (kind) {
    case KXAbstractScale::ETara: return "tare";
    case KXAbstractScale::EPresetTara: return "preset";
    default: return "none";
    }
}

Output::Output(std::ostream& out, bool json, bool liveLine) : out_(out), json_(json), liveLine_(liveLine && !json) {}

void Output::step(const std::string& name, const std::string& what) {
    step_ = name;
    if (!json_) out_ << "\n== " << what << "\n";
}

void Output::emit(nlohmann::json object) {
    if (!step_.empty()) object["step"] = step_;
    out_ << object.dump() << "\n" << std::flush;
}

void Output::weight(const VTValueAndUnit& v, bool stable) {
    if (json_) {
        Json o = valueJson(v);
        o["stable"] = stable;
        emit(o);
    } else {
        out_ << v.asString() << (stable ? " stable" : " unstable") << "\n" << std::flush;
    }
}

void Output::tare(const VTValueAndUnit& v, KXAbstractScale::diTaraT kind) {
    if (json_)
        emit(tareJson(v, kind));
    else
        out_ << tareText(v, kind) << "\n" << std::flush;
}

void Output::serial(const std::string& serial) {
    if (json_)
        emit(Json{{"serial", serial}});
    else
        out_ << "serial number " << serial << "\n" << std::flush;
}

void Output::done(const std::string& command) {
    if (json_)
        emit(Json{{"ok", true}});
    else
        out_ << command << ": done\n" << std::flush;
}

void Output::prompt(const std::string& text) {
    if (json_)
        emit(Json{{"prompt", text}});
    else
        out_ << "> " << text << "\n" << std::flush;
}

void Output::calibration(const CalibrationOutcome& c) {
    if (json_) {
        Json o{{"finished", c.finished}, {"result", c.result}, {"prompts", c.prompts}};
        if (c.result.empty()) {
            o["planned"] = valueJson(c.planned);
            o["delta"] = valueJson(c.delta);
        }
        emit(o);
    } else if (c.result.empty()) {
        out_ << "calibration finished: planned " << c.planned.asString() << ", deviation " << c.delta.asString()
             << "\n" << std::flush;
    } else {
        out_ << "calibration failed: " << c.result << "\n" << std::flush;
    }
}

void Output::monitor(const MonitorSample& s) {
    if (json_) {
        Json o = valueJson(s.value);
        o["stable"] = s.stable;
        o["sequence"] = s.sequence;
        o["tare"] = tareJson(s.tare, s.tareKind);
        o["error"] = s.hasError ? Json{{"code", s.error}, {"meaning", errorStateMeaning(s.error)}} : Json(nullptr);
        emit(o);
        return;
    }
    std::string line = s.value.asString().str() + (s.stable ? "  stable" : "  moving") + "  " + tareText(s.tare, s.tareKind);
    if (s.hasError) line += "  error " + std::to_string(s.error) + ": " + errorStateMeaning(s.error);
    if (liveLine_) {
        // Carriage return and erase-to-end-of-line: the line refreshes in place.
        out_ << "\r" << line << "\x1b[K" << std::flush;
        lineOpen_ = true;
    } else {
        out_ << line << "\n" << std::flush;
    }
}

void Output::endMonitor() {
    if (lineOpen_) out_ << "\n" << std::flush;
    lineOpen_ = false;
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
        } else {
            o["problem"] = it.text;
        }
        emit(o);
        return;
    }
    std::string line;
    if (!it.time.empty()) line += it.time + " ";
    if (*dir) line += std::string(dir) + " ";
    if (it.kind == decode::ItemKind::Telegram)
        line += it.text;
    else
        line += it.text + ": " + decode::hexText(it.bytes);
    out_ << line << "\n";
}

void Output::port(const PortInfo& p) {
    if (json_) {
        Json o{{"device", p.device}, {"driver", p.driver}, {"accessible", p.accessible}};
        o["by_id"] = p.byId.empty() ? Json(nullptr) : Json(p.byId);
        emit(o);
        return;
    }
    out_ << p.device;
    if (!p.driver.empty()) out_ << "  (" << p.driver << ")";
    if (!p.byId.empty()) out_ << "  " << p.byId;
    if (!p.accessible) out_ << "  [no access for this user: see the dialout group]";
    out_ << "\n";
}

void Output::note(const std::string& text) {
    if (!json_) out_ << text << "\n" << std::flush;
}

}  // namespace scalectl
