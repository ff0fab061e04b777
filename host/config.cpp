// Configuration lookup of the host: an INI-style file plus values set by the program.
//
// File format (docs/configuration.md):
//
//     # comment            ; comment
//     [DRIVERS/XBPI]       a block: section "DRIVERS", subsection "XBPI"
//     RS485 = true         key = value; blanks around both are dropped
//     trace = "/tmp/x"     a value in double quotes keeps its blanks; the quotes go
//     key = v   # note     after a value, " #" or " ;" (a blank first) begins a comment
//
// Only a regular file of at most 1 MiB is read; a directory, FIFO, device or larger file is
// refused with the reason, as an unreadable one is.
//
// Sections, subsections and keys are matched without regard to case (as Windows profile files
// are). A later line for the same key replaces an earlier one. Lines that are none of the above
// are logged at level 0 with file and line and ignored.
//
// Values set with KXConfig::set lie over the file's: they survive a later load and are dropped
// only by clear().
//
// All state sits behind one mutex; log lines are written after it has been released, so a log
// that itself looks something up cannot dead-lock.
#include "kxrsc.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <locale>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "kxconfig.h"
#include "kxfile.h"
#include "kxlog.h"

namespace {

// A line about the configuration, composed before it is reported.
class ProblemText {
public:
    ProblemText() { os_.imbue(std::locale::classic()); }
    template <class T>
    ProblemText& operator<<(const T& v) {
        os_ << v;
        return *this;
    }
    std::string str() const { return os_.str(); }

private:
    std::ostringstream os_;
};

std::mutex listenerMutex;
std::function<void(const std::string&)>& problemListener() {
    static std::function<void(const std::string&)> listener;
    return listener;
}

// Logged at level 0, and handed to the program's listener.
void report(const ProblemText& text) {
    const std::string line = text.str();
    KXLogLine(0) << line;
    std::function<void(const std::string&)> listener;
    {
        std::lock_guard<std::mutex> lock(listenerMutex);
        listener = problemListener();
    }
    if (listener) listener(line);
}

struct Entry {
    std::string value;
    std::string origin;      // "path:line", or "set by the program"
    std::string subsection;  // as written, for KXConfig::subsections
    std::string section, key;  // as written, for KXConfig::entries
    int line = 0;              // in the file; 0 when set by the program
};

using Key = std::tuple<std::string, std::string, std::string>;

struct Store {
    std::mutex m;
    bool envRead = false;          // KX_CONFIG looked at (or an explicit load happened)
    std::map<Key, Entry> file;     // values of the loaded file
    std::vector<KXConfigEntry> heads;  // block heads of the loaded file, in order
    std::map<Key, Entry> set;      // values set by the program; win over the file's
    std::map<Key, Entry> defaults; // the program's defaults; the file's values win over them
};

Store& store() {
    static Store s;
    return s;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    std::size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

Key makeKey(const std::string& section, const std::string& subsection, const std::string& key) {
    return Key(lower(trim(section)), lower(trim(subsection)), lower(trim(key)));
}

// A configuration file larger than this is refused: it is a few dozen lines, so anything this
// large is the wrong file.
constexpr std::size_t kMaxFileBytes = 1u << 20;

// Reads the file into `out`; on failure returns false with the system's reason in `error`.
// Complaints about single lines go to `notes` (logged by the caller).
bool parseFile(const std::string& path, std::map<Key, Entry>& out, std::vector<KXConfigEntry>& heads,
               std::string& error, std::vector<std::string>& notes) {
    std::string content;
    if (!kxReadRegularFile(path, kMaxFileBytes, content, error)) return false;
    std::istringstream in(content);
    std::string section, subsection;
    std::string raw;
    int lineNo = 0;
    while (std::getline(in, raw)) {
        ++lineNo;
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        std::string where = path + ":" + std::to_string(lineNo);
        if (line[0] == '[') {
            std::size_t close = line.find(']');
            std::string rest = close == std::string::npos ? "" : trim(line.substr(close + 1));
            if (close == std::string::npos || !(rest.empty() || rest[0] == '#' || rest[0] == ';')) {
                notes.push_back("config " + where + ": cannot read the block head '" + line + "'; line ignored");
                continue;
            }
            std::string head = trim(line.substr(1, close - 1));
            std::size_t slash = head.find('/');
            section = trim(head.substr(0, slash));
            subsection = slash == std::string::npos ? "" : trim(head.substr(slash + 1));
            heads.push_back(KXConfigEntry{section, subsection, "", "", where, lineNo});
            continue;
        }
        std::size_t eq = line.find('=');
        if (eq == std::string::npos || trim(line.substr(0, eq)).empty()) {
            notes.push_back("config " + where + ": '" + line + "' is not 'key = value'; line ignored");
            continue;
        }
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        if (!value.empty() && value[0] == '"') {
            std::size_t endQuote = value.find('"', 1);
            if (endQuote == std::string::npos) {
                notes.push_back("config " + where + ": " + key + " has no closing quote; line ignored");
                continue;
            }
            value = value.substr(1, endQuote - 1);
        } else if (!value.empty() && (value[0] == '#' || value[0] == ';') && (line[eq + 1] == ' ' || line[eq + 1] == '\t')) {
            value.clear();  // "key =   ; note": an empty value and its comment
        } else {
            // A comment after the value needs a blank before its mark, so that "a#b" stays a value.
            for (std::size_t i = 1; i < value.size(); ++i) {
                if ((value[i] == '#' || value[i] == ';') && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
                    value = trim(value.substr(0, i));
                    break;
                }
            }
        }
        out[makeKey(section, subsection, key)] = Entry{value, where, subsection, section, key, lineNo};
    }
    return true;
}

}  // namespace

void KXConfig::onProblem(std::function<void(const std::string&)> listener) {
    std::lock_guard<std::mutex> lock(listenerMutex);
    problemListener() = std::move(listener);
}

namespace {

void logAll(const std::vector<std::string>& notes) {
    for (const std::string& n : notes) report(ProblemText() << n);
}

// Loads under the store's lock; notes are logged by the caller once the lock is released.
bool loadLocked(Store& s, const std::string& path, std::vector<std::string>& notes, bool fromEnvironment,
                std::string& error) {
    std::map<Key, Entry> values;
    std::vector<KXConfigEntry> heads;
    if (!parseFile(path, values, heads, error, notes)) {
        notes.push_back("config " + path + ": cannot read it: " + error +
                        (fromEnvironment ? " (named by KX_CONFIG); using the defaults"
                                         : "; the previous configuration stays"));
        return false;
    }
    s.file = std::move(values);
    s.heads = std::move(heads);
    return true;
}

void readEnvironmentLocked(Store& s, std::vector<std::string>& notes) {
    if (s.envRead) return;
    s.envRead = true;
    const char* path = std::getenv("KX_CONFIG");
    std::string error;
    if (path && *path) loadLocked(s, path, notes, true, error);
}

bool lookupEntry(const std::string& section, const std::string& subsection, const std::string& key,
                 Entry& entry) {
    std::vector<std::string> notes;
    bool found = false;
    {
        Store& s = store();
        std::lock_guard<std::mutex> lock(s.m);
        readEnvironmentLocked(s, notes);
        Key k = makeKey(section, subsection, key);
        auto it = s.set.find(k);
        if (it != s.set.end()) {
            entry = it->second;
            found = true;
        } else if ((it = s.file.find(k)) != s.file.end()) {
            entry = it->second;
            found = true;
        } else if ((it = s.defaults.find(k)) != s.defaults.end()) {
            entry = it->second;
            found = true;
        }
    }
    logAll(notes);
    return found;
}

// Numbers are read in the "C" locale whatever the process's locale says: "2.5", never "2,5".
bool parseDouble(const std::string& text, double& out) {
    std::string t = trim(text);
    if (t.empty()) return false;
    std::istringstream is(t);
    is.imbue(std::locale::classic());
    double v = 0;
    is >> v;
    if (is.fail()) return false;
    char more;
    if (is >> more) return false;  // something follows the number
    if (!std::isfinite(v)) return false;
    out = v;
    return true;
}

bool parseLong(const std::string& text, long& out, bool& overflow) {
    std::string t = trim(text);
    overflow = false;
    if (t.empty()) return false;
    std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (i == t.size()) return false;
    for (std::size_t j = i; j < t.size(); ++j)
        if (!std::isdigit(static_cast<unsigned char>(t[j]))) return false;
    errno = 0;
    long v = std::strtol(t.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        overflow = true;
        return false;
    }
    out = v;
    return true;
}

// A range text: "" (none), "A-?" (at least A), "?-B" (at most B), "A-B"; A and B may carry a
// sign and decimals ("-5-5", "0.5-2.5"). False when the text cannot be read.
bool parseRange(const std::string& text, bool& hasLow, double& low, bool& hasHigh, double& high) {
    std::string t = trim(text);
    hasLow = hasHigh = false;
    if (t.empty()) return true;
    // The separating dash is the first one that is not a sign at the start.
    std::size_t dash = t.find('-', (t[0] == '-' || t[0] == '+') ? 1 : 0);
    if (dash == std::string::npos) return false;
    std::string a = trim(t.substr(0, dash));
    std::string b = trim(t.substr(dash + 1));
    if (a != "?" && !a.empty()) {
        if (!parseDouble(a, low)) return false;
        hasLow = true;
    }
    if (b != "?" && !b.empty()) {
        if (!parseDouble(b, high)) return false;
        hasHigh = true;
    }
    return true;
}

template <class T>
std::string show(T v) {
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os << v;
    return os.str();
}

std::string where(const Entry& e) { return "config " + e.origin + ": "; }

// Checks `v` against the range text; logs and returns false when outside.
template <class T>
bool inRange(const Entry& e, const char* key, const char* range, double v, T defaultValue) {
    bool hasLow, hasHigh;
    double low = 0, high = 0;
    if (!parseRange(range ? range : "", hasLow, low, hasHigh, high)) {
        report(ProblemText() << where(e) << key << ": the range text '" << range << "' cannot be read; range not checked");
        return true;
    }
    if ((hasLow && v < low) || (hasHigh && v > high)) {
        report(ProblemText() << where(e) << key << " = '" << e.value << "' is outside " << range << "; using the default "
                     << show(defaultValue));
        return false;
    }
    return true;
}

}  // namespace

bool KXConfig::load(const std::string& path, std::string* why) {
    std::vector<std::string> notes;
    std::string error;
    bool ok;
    {
        Store& s = store();
        std::lock_guard<std::mutex> lock(s.m);
        s.envRead = true;  // an explicit file wins over the environment
        ok = loadLocked(s, path, notes, false, error);
    }
    logAll(notes);
    if (!ok && why) *why = error;
    return ok;
}

void KXConfig::set(const std::string& section, const std::string& subsection, const std::string& key,
                   const std::string& value) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.m);
    s.set[makeKey(section, subsection, key)] =
        Entry{trim(value), "[" + section + "/" + subsection + "] set by the program", trim(subsection), section, key, 0};
}

void KXConfig::setDefault(const std::string& section, const std::string& subsection, const std::string& key,
                          const std::string& value) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.m);
    s.defaults[makeKey(section, subsection, key)] = Entry{
        trim(value), "[" + section + "/" + subsection + "] the program's default", trim(subsection), section, key, 0};
}

std::vector<std::string> KXConfig::subsections(const std::string& section) {
    std::vector<std::string> notes;
    std::vector<std::string> names;
    {
        Store& s = store();
        std::lock_guard<std::mutex> lock(s.m);
        readEnvironmentLocked(s, notes);
        const std::string wanted = lower(trim(section));
        std::map<std::string, std::string> seen;  // lower-case name -> first spelling met
        for (const std::map<Key, Entry>* values : {&s.file, &s.set})
            for (const auto& kv : *values)
                if (std::get<0>(kv.first) == wanted) seen.emplace(std::get<1>(kv.first), kv.second.subsection);
        for (const auto& kv : seen) names.push_back(kv.second);
    }
    logAll(notes);
    return names;
}

std::vector<KXConfigEntry> KXConfig::entries() {
    std::vector<std::string> notes;
    std::vector<KXConfigEntry> out;
    {
        Store& s = store();
        std::lock_guard<std::mutex> lock(s.m);
        readEnvironmentLocked(s, notes);
        for (const auto& kv : s.file) {
            const Entry& e = kv.second;
            out.push_back(KXConfigEntry{e.section, e.subsection, e.key, e.value, e.origin, e.line});
        }
    }
    logAll(notes);
    std::sort(out.begin(), out.end(), [](const KXConfigEntry& a, const KXConfigEntry& b) { return a.line < b.line; });
    return out;
}

std::vector<KXConfigEntry> KXConfig::blocks() {
    std::vector<std::string> notes;
    std::vector<KXConfigEntry> out;
    {
        Store& s = store();
        std::lock_guard<std::mutex> lock(s.m);
        readEnvironmentLocked(s, notes);
        out = s.heads;
    }
    logAll(notes);
    return out;
}

void KXConfig::clear() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.m);
    s.file.clear();
    s.heads.clear();
    s.set.clear();
    s.defaults.clear();
    s.envRead = false;
}

bool KXConfig::lookup(const std::string& section, const std::string& subsection, const std::string& key,
                      std::string& value, std::string* origin) {
    Entry e;
    if (!lookupEntry(section, subsection, key, e)) return false;
    value = e.value;
    if (origin) *origin = e.origin;
    return true;
}

bool KXRscBool::find(const char* section, const char* subsection, const char* key, bool defaultValue,
                     const char* description) {
    (void)description;
    Entry e;
    if (!lookupEntry(section ? section : "", subsection ? subsection : "", key ? key : "", e)) return defaultValue;
    std::string v = lower(e.value);
    if (v == "true" || v == "yes" || v == "on" || v == "1") return true;
    if (v == "false" || v == "no" || v == "off" || v == "0") return false;
    report(ProblemText() << where(e) << key << " = '" << e.value
                 << "' is not a truth value (true/false, yes/no, on/off, 1/0); using the default "
                 << (defaultValue ? "true" : "false"));
    return defaultValue;
}

long KXRscLong::find(const char* section, const char* subsection, const char* key, long defaultValue,
                     const char* description, const char* range) {
    (void)description;
    Entry e;
    if (!lookupEntry(section ? section : "", subsection ? subsection : "", key ? key : "", e)) return defaultValue;
    long v = 0;
    bool overflow = false;
    if (!parseLong(e.value, v, overflow)) {
        double d;
        const char* what = overflow ? "too large a number" : parseDouble(e.value, d) ? "not a whole number"
                                                                                    : "not a number";
        report(ProblemText() << where(e) << key << " = '" << e.value << "' is " << what << "; using the default "
                     << defaultValue);
        return defaultValue;
    }
    if (!inRange(e, key, range, static_cast<double>(v), defaultValue)) return defaultValue;
    return v;
}

double KXRscFloat::find(const char* section, const char* subsection, const char* key, double defaultValue,
                        const char* description, const char* range) {
    (void)description;
    Entry e;
    if (!lookupEntry(section ? section : "", subsection ? subsection : "", key ? key : "", e)) return defaultValue;
    double v = 0;
    if (!parseDouble(e.value, v)) {
        report(ProblemText() << where(e) << key << " = '" << e.value << "' is not a number; using the default "
                     << show(defaultValue));
        return defaultValue;
    }
    if (!inRange(e, key, range, v, defaultValue)) return defaultValue;
    return v;
}
