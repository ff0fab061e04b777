/*
 * Decides which log levels are active, parses the level list and directs the log to a stream or a
 * file. A KXLogLine gathers its text and hands it to the log that kxHostLog points to when it is
 * destroyed. Level checks take no lock: they read an immutable set through an atomic pointer,
 * which publish() exchanges. Changes of the output are made under mutex_, after endRepeats() has
 * run on the old one.
 */
#include "kxlog.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "platform.h"
#include "kxfile.h"
#include "kxlogrepeats.h"

namespace {

// Built on first use, so it exists by the time kxHostLog is initialized with its address.
KXLog& defaultLog() {
    static KXLog log;
    return log;
}

bool parseLevel(const std::string& text, int& level) {
    // Nine digits, at most 999999999, fit an int; atoi is undefined for numbers that do not.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    level = std::atoi(text.c_str());
    return true;
}

std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    std::size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

}  // namespace

KXLog* kxHostLog = &defaultLog();

// A set is published before anything can ask: isActive() reads through levels_ without a null
// check. Only level 0 is active at first.
KXLog::KXLog() : out_(&std::cerr), repeats_(std::make_unique<KXLogRepeats>()) { publish(false, {{0, 0}}); }

KXLog::~KXLog() {
    // Lines that end after this find a null pointer and are dropped.
    if (kxHostLog == this) kxHostLog = nullptr;
    IpcGuard guard(&mutex_);
    endRepeats();
}

bool KXLog::isActive(int level) const {
    const Levels* levels = levels_.load(std::memory_order_acquire);
    if (levels->all) return true;
    for (const Range& r : levels->ranges)
        if (level >= r.from && level <= r.to) return true;
    return false;
}

// A published set is never altered or freed while the log lives, because isActive() may be reading
// it in another thread without a lock.
void KXLog::publish(bool all, std::vector<Range> ranges) {
    std::lock_guard<std::mutex> lock(levelsMutex_);
    // A set seen before is published again, so that switching back and forth does not grow.
    for (const auto& known : levelSets_)
        if (known->all == all && std::equal(known->ranges.begin(), known->ranges.end(), ranges.begin(), ranges.end(),
                                            [](const Range& a, const Range& b) { return a.from == b.from && a.to == b.to; })) {
            levels_.store(known.get(), std::memory_order_release);
            return;
        }
    auto levels = std::make_unique<Levels>();
    levels->all = all;
    levels->ranges = std::move(ranges);
    levels_.store(levels.get(), std::memory_order_release);
    levelSets_.push_back(std::move(levels));
}

std::ostream& KXLog::set(int level) {
    (void)level;
    if (timeStamps_) {
        using namespace std::chrono;
        auto now = system_clock::now();
        std::time_t t = system_clock::to_time_t(now);
        // The rest modulo 1000 is the part within the second: 1700000000123 gives 123.
        auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
        const std::tm tm = kxclock::localTime(t);
        char stamp[96];
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
        *out_ << stamp;
    }
    return *out_;
}

// "1, 5-7" gives the ranges 1 to 1 and 5 to 7; an empty text or "none" switches every level off.
// Nothing is published before the whole text has been parsed, so a bad one leaves the levels as
// they were.
bool KXLog::setLevels(const std::string& text) {
    std::vector<Range> ranges;
    bool all = false;
    std::string s = trim(text);
    if (s == "all") {
        all = true;
    } else if (!s.empty() && s != "none") {
        std::size_t start = 0;
        // `<=` lets a trailing comma yield an empty item, which parseLevel() refuses: "1," is an
        // error.
        while (start <= s.size()) {
            std::size_t comma = s.find(',', start);
            std::string item = trim(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            std::size_t dash = item.find('-');
            Range r{};
            if (dash == std::string::npos) {
                if (!parseLevel(item, r.from)) return false;
                r.to = r.from;
            } else {
                if (!parseLevel(trim(item.substr(0, dash)), r.from) || !parseLevel(trim(item.substr(dash + 1)), r.to) ||
                    r.to < r.from)
                    return false;
            }
            ranges.push_back(r);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    publish(all, std::move(ranges));
    return true;
}

void KXLog::setAllActive(bool on) {
    if (on) {
        publish(true, levels_.load(std::memory_order_acquire)->ranges);
    } else {
        // The ranges are dropped too: switching off does not bring back the levels set before.
        publish(false, {});
    }
}

bool KXLog::toFile(const std::string& path, std::string* why) {
    // Checked first without blocking: a FIFO or a device must not hold the program in open().
    std::string reason;
    std::FILE* probe = kxAppendRegularFile(path, reason);
    if (!probe) {
        if (why) *why = reason;
        return false;
    }
    std::fclose(probe);
    auto file = std::make_unique<std::ofstream>(path, std::ios::app);
    if (!*file) {
        if (why) *why = std::strerror(errno);
        return false;
    }
    IpcGuard guard(&mutex_);
    endRepeats();
    // The assignment closes an earlier log file, to which out_ may still point; both must change
    // under the same lock.
    file_ = std::move(file);
    out_ = file_.get();
    return true;
}

// The stream is borrowed and must outlive its use as output. out_ is moved off the file before the
// file is closed.
void KXLog::toStream(std::ostream& os) {
    IpcGuard guard(&mutex_);
    endRepeats();
    out_ = &os;
    file_.reset();
}

void KXLog::toStandardError() { toStream(std::cerr); }

void KXLogLine::start(const char* file, int line) {
    text_.emplace();
    *text_ << file << "-" << line << " ";
}

// The line is written here, once its text is complete. An active line must have been through
// start(), since text_ is read unchecked.
KXLogLine::~KXLogLine() {
    if (!active_) return;
    KXLog* log = kxHostLog;
    if (!log) return;
    log->write(level_, text_->str());
}
