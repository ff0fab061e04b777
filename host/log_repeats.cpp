#include "kxlogrepeats.h"

#include "kxlog.h"
#include "kxtext.h"

bool KXLogRepeats::admit(const std::string& text, std::string& summary) {
    summary.clear();
    const Clock::time_point now = now_();
    if (haveLast_ && text == last_) {
        ++held_;
        if (now - intervalStart_ >= kSummaryInterval) {
            summary = summaryText(held_);
            held_ = 0;
            intervalStart_ = now;
        }
        return false;
    }
    summary = finish();
    last_ = text;
    haveLast_ = true;
    intervalStart_ = now;
    return true;
}

std::string KXLogRepeats::finish() {
    std::string summary = held_ > 0 ? summaryText(held_) : "";
    held_ = 0;
    // The next line starts a run of its own and is written, also when it is the same text.
    haveLast_ = false;
    return summary;
}

std::string KXLogRepeats::summaryText(std::uint64_t repeats) {
    return "last line repeated " + std::to_string(repeats) + (repeats == 1 ? " time" : " times");
}

// ---- the log's side: where the collapse sits between a record and its stream ----------------

void KXLog::write(int level, const std::string& text) {
    const std::string line = kxEscapeControls(text);
    IpcGuard guard(&mutex_);
    std::string summary;
    const bool show = !collapse_ || repeats_.admit(line, summary);
    if (!summary.empty()) set(level) << summary << std::endl;
    if (show) set(level) << line << std::endl;
}

void KXLog::endRepeats() {
    const std::string summary = repeats_.finish();
    if (!summary.empty()) set(0) << summary << std::endl;
}

void KXLog::collapseRepeats(bool on) {
    IpcGuard guard(&mutex_);
    if (!on) endRepeats();
    collapse_ = on;
}

void KXLog::setRepeatClock(std::function<KXLogRepeats::Clock::time_point()> now) {
    IpcGuard guard(&mutex_);
    repeats_ = KXLogRepeats(std::move(now));
}
