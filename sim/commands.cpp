// The text commands of the simulator (xbpisim's standard input, Simulator::execute).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "simulator_impl.h"
#include "xbpisim.h"

namespace xbpisim {

namespace {

using Args = std::vector<std::string>;

// Thrown by the argument helpers and the commands for input they refuse; execute catches it and
// returns its text behind "error: ".
struct BadCommand : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

double number(const std::string& s, const char* what) {
  const char* b = s.c_str();
  char* e = nullptr;
  errno = 0;
  const double v = std::strtod(b, &e);
  // The whole word must be a number: "1.5kg" stops at the k and is refused, and so are an empty
  // word, NaN, infinity and anything beyond 1e9 either way.
  if (e == b || *e != '\0' || errno == ERANGE || !std::isfinite(v) || std::fabs(v) > 1e9)
    throw BadCommand(std::string("not a usable number for ") + what + ": '" + s + "'");
  return v;
}

long integer(const std::string& s, const char* what, long lo, long hi) {
  const char* b = s.c_str();
  char* e = nullptr;
  errno = 0;
  // Base 10 is fixed, so "010" is ten and not octal. "4.0" is refused because the conversion stops
  // at the point.
  const long v = std::strtol(b, &e, 10);
  if (e == b || *e != '\0' || errno == ERANGE || v < lo || v > hi)
    throw BadCommand(std::string(what) + " must be a whole number from " + std::to_string(lo) +
                     " to " + std::to_string(hi) + ", not '" + s + "'");
  return v;
}

std::chrono::milliseconds millis(const std::string& s, const char* what) {
  const double v = number(s, what);
  if (v < 0 || v > 86400000.0) throw BadCommand(std::string(what) + " must be 0 ms to one day");
  // Fractions are accepted and rounded to whole milliseconds, halves away from zero: "2.5" gives 3
  // ms.
  return std::chrono::milliseconds(std::lround(v));
}

// Only these lower-case spellings count, since execute lowers the command word but not its
// arguments.
bool onOff(const std::string& s) {
  if (s == "on" || s == "1" || s == "true" || s == "yes") return true;
  if (s == "off" || s == "0" || s == "false" || s == "no") return false;
  throw BadCommand("expected on or off, not '" + s + "'");
}

void want(const Args& a, size_t lo, size_t hi, const char* usage) {
  // The command word itself is not counted. `a` must hold at least that word, or the unsigned
  // subtraction would wrap around.
  if (a.size() - 1 < lo || a.size() - 1 > hi) throw BadCommand(std::string("usage: ") + usage);
}

// A value with an optional unit behind it, converted into the scale's current unit.
double quantity(const Args& a, size_t i, Unit current, const char* what) {
  double v = number(a.at(i), what);
  if (i + 1 < a.size()) {
    // A following word that is no unit is passed over here, because in "ramp 2 500" it is the
    // time. Callers that allow nothing but a unit check it with unitOnlyAt.
    if (auto u = unitFromName(a[i + 1])) {
      // A unit equal to the current one skips the conversion, so it works even where no factor to
      // grams is known.
      if (*u != current) {
        const auto from = gramsPer(*u), to = gramsPer(current);
        if (!from || !to)
          throw BadCommand("cannot convert " + a[i + 1] + " into " + unitName(current));
        // Goes by way of grams: with the scale in g, "1.5 kg" becomes 1.5 * 1000 / 1 = 1500.
        v = v * *from / *to;
      }
    }
  }
  return v;
}

// Commands that act on the line, not on one of its scales.
bool isLineCommand(const std::string& cmd) {
  // A word listed here is refused with a scale number in front; one not listed needs that number
  // on a line of several scales, "status" excepted. A new command for the whole line therefore has
  // to be entered here.
  static const char* const kLine[] = {"help",   "unplug", "plug",  "unplug-time", "latency", "pace",
                                      "echo",   "stats",  "record", "clear"};
  return std::any_of(std::begin(kLine), std::end(kLine), [&](const char* c) { return cmd == c; });
}

std::string addressList(const std::vector<uint8_t>& all) {
  std::string text;
  for (uint8_t a : all) text += (text.empty() ? "" : ", ") + std::to_string(a);
  return text;
}

bool hasUnitAt(const Args& a, size_t i) { return i < a.size() && unitFromName(a[i]).has_value(); }

// For commands whose only optional word is a unit.
void unitOnlyAt(const Args& a, size_t i) {
  // Rejects a misspelt unit that quantity would pass over, so "load 5 kgg" does not load 5 of the
  // current unit.
  if (i < a.size() && !hasUnitAt(a, i)) throw BadCommand("unknown unit '" + a[i] + "'");
}

}  // namespace

// A raw string, so spaces and line breaks go out exactly as typed. The commands are matched
// separately in execute, and a change there has to be repeated here.
std::string Simulator::commandHelp() {
  return R"(Commands (values are in the scale's current unit unless a unit follows them):
  load V [UNIT]            constant gross load from now on (drops any script)
  ramp V [UNIT] MS         move the load to V over MS milliseconds (after the script so far)
  hold MS                  keep the load for MS milliseconds (script)
  step V [UNIT]            jump to V (after the script so far)
  noise A [UNIT]           uniform noise of +-A on every reading (0: off)
  threshold A [UNIT]       noise up to A still reads stable (0: five display digits)
  settle MS                a step or the end of a ramp reads unstable for MS
  unit NAME                g kg ct lb oz ozt tlh tls tlt gr dwt mg /lb tlc mom Kt tol bat MS t
  decimals N               0..15
  error temp|temp-stays|fatal|1|2|none ...   set error flags (several may follow each other);
                           temp-stays: a temporary error that error resets do not clear
  reading normal|marker|nan|inf   weight readings carry the weight, or no number: the FF FF
                           marker, a NaN or an infinity
  status-length N          data bytes of every status block, 0..63 (8: a sound scale)
  busy N|forever|off       busy for the next N status answers, for ever, or not
  busy-after N             status answers that read busy after zero, tare and reset
  serial DIGITS            serial number, 1 to 10 digits
  calib                    show the calibration settings
  calib planned V | delta V | readings N | settling N | finish-polls N
  fault KIND P|once|off    KIND: noreply badcheck garbage unsolicited temp fatal busy unplug
                           twice;
                           P is the probability per request, 0..1
  fault off                no faults
  unplug SECONDS           device path gone for that long (fractions allowed), then a new pty
  plug                     end an unplug now
  unplug-time SECONDS      how long the unplug fault lasts
  delay MS                 this scale answers MS later than the line's latency
  babble on|off            this scale answers every request, whatever its address
  latency MS | pace on|off | echo on|off | address N
  status | stats | record [N] | clear | help
On a line of several scales, a command for one scale begins with its address:
  2 load 1.5 kg            2 fault noreply 1            3 serial 4711)";
}

// Runs one command line and returns its answer: "" for a blank line, "ok" or a text on success,
// "error: ..." on failure. The line is split into words, an optional scale number is taken off,
// the target is chosen, and then the first matching command parses its arguments and acts.
// Failures derived from std::exception are turned into text at the end, so a bad line does not
// stop the caller.
std::string Simulator::execute(const std::string& line) {
  try {
    // Everything from '#' on is a remark. Without one, find gives npos and substr keeps the whole
    // line.
    std::string text = line.substr(0, line.find('#'));
    std::istringstream in(text);
    Args a;
    for (std::string t; in >> t;) a.push_back(t);
    if (a.empty()) return "";
    // A leading number names the scale of the line that the command is for.
    std::optional<uint8_t> scaleNo;
    // Only a word made of digits alone is a scale number; "-1" or "1.5" is taken for a command
    // word and ends as an error.
    if (std::all_of(a[0].begin(), a[0].end(), [](unsigned char c) { return std::isdigit(c); })) {
      // The range is checked before the cast, so 258 is refused instead of turning into scale 2.
      scaleNo = static_cast<uint8_t>(integer(a[0], "scale address", 0, 255));
      a.erase(a.begin());
      if (a.empty()) throw BadCommand("a scale number needs a command after it, e.g. '2 load 1.5 kg'");
    }
    std::string cmd = a[0];
    // Commands match in any case. a[0] keeps its spelling for the message about an unknown
    // command.
    std::transform(cmd.begin(), cmd.end(), cmd.begin(), [](unsigned char c) {
      return static_cast<char>(std::tolower(c));
    });
    // Asked anew for each line, since the address command can change the answer.
    const std::vector<uint8_t> all = addresses();
    const bool lineCommand = isLineCommand(cmd);
    if (scaleNo && lineCommand)
      throw BadCommand("'" + cmd + "' is for the whole line, not for one scale");
    // With several scales a command for one of them must say which. "status" is exempt because it
    // can describe them all. all[1] exists here, as the size is above one.
    if (!scaleNo && !lineCommand && all.size() > 1 && cmd != "status")
      throw BadCommand("this line has the scales " + addressList(all) +
                       ": put the scale number first, e.g. '" + std::to_string(all[1]) + " " +
                       line.substr(line.find_first_not_of(" \t")) + "'");
    // Without a number the simulator itself stands in as the control. On a line of several scales
    // only line commands and "status" get this far that way.
    ScaleControl target = scaleNo ? scale(*scaleNo) : static_cast<ScaleControl>(*this);
    const Unit unit = target.model().unit();
    std::ostringstream out;

    if (cmd == "help") return commandHelp();
    if (cmd == "load") {
      want(a, 1, 2, "load V [UNIT]");
      unitOnlyAt(a, 2);
      target.setLoad(quantity(a, 1, unit, "load"));
      return "ok";
    }
    if (cmd == "ramp") {
      want(a, 2, 3, "ramp V [UNIT] MS");
      // The word after the value decides the form: in "ramp 2 kg 500" the time is the third
      // argument, in "ramp 2 500" the second. The exact size check then refuses "ramp 2 kg", which
      // lacks its time, and "ramp 2 foo 500", whose unit is unknown.
      const bool u = hasUnitAt(a, 2);
      if (a.size() != (u ? 4u : 3u)) throw BadCommand("usage: ramp V [UNIT] MS");
      target.rampTo(quantity(a, 1, unit, "ramp target"), millis(a[u ? 3 : 2], "ramp time"));
      return "ok";
    }
    if (cmd == "hold") {
      want(a, 1, 1, "hold MS");
      target.hold(millis(a[1], "hold time"));
      return "ok";
    }
    if (cmd == "step") {
      want(a, 1, 2, "step V [UNIT]");
      unitOnlyAt(a, 2);
      target.stepTo(quantity(a, 1, unit, "step"));
      return "ok";
    }
    if (cmd == "noise" || cmd == "threshold") {
      want(a, 1, 2, "noise|threshold A [UNIT]");
      unitOnlyAt(a, 2);
      const double v = quantity(a, 1, unit, cmd.c_str());
      if (v < 0) throw BadCommand(cmd + " must not be negative");
      if (cmd == "noise") target.setNoise(v);
      else target.setStableBand(v);
      return "ok";
    }
    if (cmd == "settle") {
      want(a, 1, 1, "settle MS");
      target.setSettleTime(millis(a[1], "settle time"));
      return "ok";
    }
    if (cmd == "unit") {
      want(a, 1, 1, "unit NAME");
      const auto u = unitFromName(a[1]);
      if (!u) throw BadCommand("unknown unit '" + a[1] + "'");
      target.setUnit(*u);
      return "ok";
    }
    if (cmd == "decimals") {
      want(a, 1, 1, "decimals N");
      target.setDecimals(static_cast<int>(integer(a[1], "decimals", 0, 15)));
      return "ok";
    }
    if (cmd == "error") {
      want(a, 1, 4, "error temp|temp-stays|fatal|1|2|none ...");
      // Starts from the flags now set, so new ones are added to them. Words work from left to
      // right: "error none fatal" leaves only fatal. An unknown word throws before setErrors, and
      // the scale keeps its old flags.
      ErrorFlags e = target.errors();
      for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == "temp" || a[i] == "temporary") e.temporary = true;
        else if (a[i] == "temp-stays") e.temporary = e.temporaryStays = true;
        else if (a[i] == "fatal") e.fatal = true;
        else if (a[i] == "1") e.error1 = true;
        else if (a[i] == "2") e.error2 = true;
        else if (a[i] == "none" || a[i] == "off") e = ErrorFlags{};
        else throw BadCommand("unknown error '" + a[i] + "' (temp, temp-stays, fatal, 1, 2, none)");
      }
      target.setErrors(e);
      return "ok";
    }
    if (cmd == "reading") {
      want(a, 1, 1, "reading normal|marker|nan|inf");
      const auto r = readingFromName(a[1]);
      if (!r) throw BadCommand("unknown reading '" + a[1] + "' (normal, marker, nan, inf)");
      target.setReading(*r);
      return "ok";
    }
    if (cmd == "status-length") {
      want(a, 1, 1, "status-length N");
      target.setStatusLength(static_cast<int>(integer(a[1], "status-length", 0, 63)));
      return "ok";
    }
    if (cmd == "busy") {
      want(a, 1, 1, "busy N|forever|off");
      // The endless state and the count are set separately, so "off" has to clear both, and a
      // number has to end the endless state as well.
      if (a[1] == "forever") {
        target.setBusyForever(true);
      } else if (a[1] == "off") {
        target.setBusyForever(false);
        target.setBusyPolls(0);
      } else {
        target.setBusyForever(false);
        target.setBusyPolls(static_cast<int>(integer(a[1], "busy", 0, 1000000)));
      }
      return "ok";
    }
    if (cmd == "busy-after") {
      want(a, 1, 1, "busy-after N");
      target.setBusyAfterCommand(static_cast<int>(integer(a[1], "busy-after", 0, 1000000)));
      return "ok";
    }
    if (cmd == "serial") {
      want(a, 1, 1, "serial DIGITS");
      try {
        target.setSerialNumber(a[1]);
      } catch (const std::invalid_argument& e) {
        throw BadCommand(e.what());
      }
      return "ok";
    }
    if (cmd == "calib") {
      // Works on a copy that is stored only after all pairs have been read, so one bad pair leaves
      // the settings as they were.
      CalibrationConfig c = target.calibration();
      if (a.size() == 1) {
        out << "planned " << c.planned << ", delta " << c.delta << ", readings "
            << c.plannedReadings << ", settling " << c.settlingReadings << ", finish-polls "
            << c.finishPolls;
        return out.str();
      }
      // The command word plus whole pairs makes an odd number of words, five for "calib planned 5
      // readings 3". This check is what makes a[i + 1] below exist.
      if (a.size() % 2 != 1) throw BadCommand("usage: calib NAME VALUE [NAME VALUE ...]");
      for (size_t i = 1; i < a.size(); i += 2) {
        const std::string& k = a[i];
        if (k == "planned") c.planned = number(a[i + 1], "planned");
        else if (k == "delta") c.delta = number(a[i + 1], "delta");
        else if (k == "readings")
          c.plannedReadings = static_cast<int>(integer(a[i + 1], "readings", 0, 100000));
        else if (k == "settling")
          c.settlingReadings = static_cast<int>(integer(a[i + 1], "settling", 0, 100000));
        else if (k == "finish-polls")
          c.finishPolls = static_cast<int>(integer(a[i + 1], "finish-polls", 0, 100000));
        else throw BadCommand("unknown calibration setting '" + k + "'");
      }
      target.setCalibration(c);
      return "ok";
    }
    if (cmd == "delay") {
      want(a, 1, 1, "delay MS");
      target.setAnswerDelay(millis(a[1], "delay"));
      return "ok";
    }
    if (cmd == "babble") {
      want(a, 1, 1, "babble on|off");
      target.setAnswersAll(onOff(a[1]));
      return "ok";
    }
    if (cmd == "fault") {
      if (a.size() == 1) {
        std::lock_guard<std::mutex> lk(impl_->m);
        bool any = false;
        for (const auto& [f, s] : impl_->station(target.index_).faults) {
          // An entry with neither a pending single shot nor a probability has no effect and is not
          // listed. One with both shows as, for example, "noreply once p=0.5".
          if (!s.once && s.probability <= 0) continue;
          out << (any ? "; " : "") << faultName(f);
          if (s.once) out << " once";
          if (s.probability > 0) out << " p=" << s.probability;
          any = true;
        }
        return any ? out.str() : "no faults";
      }
      if (a.size() == 2 && (a[1] == "off" || a[1] == "none" || a[1] == "clear")) {
        target.clearFaults();
        return "ok";
      }
      want(a, 2, 2, "fault KIND P|once|off");
      Fault f;
      if (!faultFromName(a[1], f)) throw BadCommand("unknown fault '" + a[1] + "'");
      if (f == Fault::Unplug) {
        // The lock covers just this look at the options and is released before the calls on the
        // target below. The check comes before the last word is read, so it holds for "once",
        // "off" and a probability alike.
        std::lock_guard<std::mutex> lk(impl_->m);
        if (impl_->opts.linkPath.empty())
          throw BadCommand("the unplug fault needs a device link (--link)");
      }
      if (a[2] == "once") {
        target.injectFaultOnce(f);
      } else if (a[2] == "off") {
        // The fault table is changed directly here, so the mutex must be held. Erasing the entry
        // removes a pending single shot together with the probability.
        std::lock_guard<std::mutex> lk(impl_->m);
        impl_->station(target.index_).faults.erase(f);
      } else {
        const double p = number(a[2], "probability");
        if (p < 0 || p > 1) throw BadCommand("probability must be from 0 to 1");
        target.injectFault(f, p);
      }
      return "ok";
    }
    if (cmd == "unplug") {
      want(a, 1, 1, "unplug SECONDS");
      const double s = number(a[1], "unplug time");
      if (s < 0 || s > 86400) throw BadCommand("unplug time must be 0 to 86400 seconds");
      try {
        // Seconds become whole milliseconds: 0.25 gives 250. The limit of one day keeps the
        // product at 86400000, which fits a 32-bit long.
        unplug(std::chrono::milliseconds(std::lround(s * 1000)));
      } catch (const std::logic_error& e) {
        throw BadCommand(e.what());
      }
      out << "unplugged for " << s << " s";
      return out.str();
    }
    if (cmd == "plug") {
      want(a, 0, 0, "plug");
      replug();
      // The path is read after replug, because the device may come back under a new one.
      return "plugged: " + slavePath();
    }
    if (cmd == "unplug-time") {
      want(a, 1, 1, "unplug-time SECONDS");
      const double s = number(a[1], "unplug time");
      if (s < 0 || s > 86400) throw BadCommand("unplug time must be 0 to 86400 seconds");
      setUnplugDuration(std::chrono::milliseconds(std::lround(s * 1000)));
      return "ok";
    }
    if (cmd == "latency") {
      want(a, 1, 1, "latency MS");
      setReplyLatency(millis(a[1], "latency"));
      return "ok";
    }
    if (cmd == "pace") {
      want(a, 1, 1, "pace on|off");
      setPace(onOff(a[1]));
      return "ok";
    }
    if (cmd == "echo") {
      want(a, 1, 1, "echo on|off");
      setEcho(onOff(a[1]));
      return "ok";
    }
    if (cmd == "address") {
      want(a, 1, 1, "address N");
      target.setAddress(static_cast<uint8_t>(integer(a[1], "address", 0, 255)));
      return "ok";
    }
    if (cmd == "status") {
      std::lock_guard<std::mutex> lk(impl_->m);
      const auto& o = impl_->opts;
      // One time is taken for all scales, so their descriptions belong to the same moment; the
      // lock is held until the answer is complete.
      const auto now = Clock::now();
      if (scaleNo || impl_->stations.size() == 1) {
        out << impl_->station(target.index_).model.describe(now) << '\n';
      } else {
        for (const auto& st : impl_->stations)
          out << "scale " << static_cast<unsigned>(st.address) << ": " << st.model.describe(now)
              << '\n';
      }
      out << "line: " << (impl_->isPlugged ? impl_->slave : std::string("unplugged"));
      if (!o.linkPath.empty()) out << " (link " << o.linkPath << ")";
      // The label is completed by its value: "address 1" for a single scale, "addresses 1, 2" for
      // several.
      out << ", address" << (all.size() > 1 ? "es " + addressList(all) : " " + std::to_string(all[0]))
          << ", pace "
          << (o.pace ? "on" : "off") << ", echo " << (o.rs485Echo ? "on" : "off")
          << ", latency " << o.replyLatencyMs << " ms";
      return out.str();
    }
    if (cmd == "stats") {
      const Stats s = stats();
      out << "frames " << s.framesReceived << " (ignored " << s.framesIgnored << ": bad check "
          << s.badCheck << ", partial " << s.partial << ", other address " << s.notAddressed
          << ", malformed " << s.malformed << "), exchanges " << s.exchanges << ", replies "
          << s.repliesSent << ", faults " << s.faultsInjected << " (unsolicited "
          << s.unsolicitedSent << ", garbage " << s.garbageSent << "), bytes in "
          << s.bytesReceived << " out " << s.bytesSent << " echo " << s.echoBytes << " dropped "
          << s.bytesDropped << ", unplugs " << s.unplugs;
      return out.str();
    }
    if (cmd == "record") {
      want(a, 0, 1, "record [N]");
      const size_t n = a.size() > 1 ? static_cast<size_t>(integer(a[1], "N", 1, 100000)) : 10;
      const auto r = record();
      if (r.empty()) return "record empty";
      // Times count from the first entry of the whole record, not from the first one printed, so
      // an entry shows the same time whatever N is.
      const auto t0 = r.front().begin;
      // Prints the last n entries: with 25 recorded and n = 10 it starts at index 15. The
      // comparison keeps the unsigned difference from wrapping when fewer than n exist.
      for (size_t i = r.size() > n ? r.size() - n : 0; i < r.size(); ++i) {
        out << traceLine(r[i], t0) << (i + 1 < r.size() ? "\n" : "");
      }
      return out.str();
    }
    if (cmd == "clear") {
      clearRecord();
      return "ok";
    }
    // Reached on a line with one scale or after a scale number; otherwise an unknown word has
    // already been answered with the request for a number.
    return "error: unknown command '" + a[0] + "' (try help)";
  } catch (const std::exception& e) {
    // Besides BadCommand this catches what the setters and lookups throw, so their messages reach
    // the user in the same form.
    return std::string("error: ") + e.what();
  }
}

}  // namespace xbpisim
