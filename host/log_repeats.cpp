#include "kxlogrepeats.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kxlog.h"
#include "kxtext.h"

std::vector<KXLogRepeats::Line> KXLogRepeats::admit(int level, const std::string& text) {
    std::vector<Line> out;
    const Clock::time_point now = now_();
    if (!group_.empty()) {
        if (text == group_[round_].text) {
            roundSeen(now, out);
            return out;
        }
        out = finish();
    }
    std::size_t group = 0;
    if (const Written* start = runStart(text, group)) {
        for (std::size_t i = recent_.size() - group; i < recent_.size(); ++i) group_.push_back(recent_[i].line);
        intervalStart_ = start->at;
        roundSeen(now, out);
        return out;
    }
    out.push_back({level, text});
    recent_.push_back({{level, text}, now});
    if (recent_.size() > 2 * kMaxGroup) recent_.pop_front();
    return out;
}

void KXLogRepeats::roundSeen(Clock::time_point now, std::vector<Line>& out) {
    if (++round_ < group_.size()) return;
    round_ = 0;
    ++held_;
    if (now - intervalStart_ >= kSummaryInterval) {
        out.push_back({group_.front().level, summaryText(held_, group_.size())});
        held_ = 0;
        intervalStart_ = now;
    }
}

const KXLogRepeats::Written* KXLogRepeats::runStart(const std::string& text, std::size_t& group) const {
    // One line: its first repeat already starts the run.
    if (!recent_.empty() && recent_.back().line.text == text) {
        group = 1;
        return &recent_.back();
    }
    // A group: written twice in a row, and `text` begins it a third time.
    for (std::size_t size = 2; size <= kMaxGroup && 2 * size <= recent_.size(); ++size) {
        const std::size_t first = recent_.size() - 2 * size;
        if (recent_[first + size].line.text != text) continue;
        bool twice = true;
        for (std::size_t i = 0; i < size && twice; ++i)
            twice = recent_[first + i].line.text == recent_[first + size + i].line.text;
        if (twice) {
            group = size;
            return &recent_[first];
        }
    }
    return nullptr;
}

std::vector<KXLogRepeats::Line> KXLogRepeats::finish() {
    std::vector<Line> out;
    if (held_ > 0) out.push_back({group_.front().level, summaryText(held_, group_.size())});
    for (std::size_t i = 0; i < round_; ++i) out.push_back(group_[i]);
    group_.clear();
    round_ = 0;
    held_ = 0;
    // The next line starts a run of its own and is written, also when it is the same text.
    recent_.clear();
    return out;
}

std::string KXLogRepeats::summaryText(std::uint64_t repeats, std::size_t groupSize) {
    const std::string what = groupSize == 1 ? "last line" : "last " + std::to_string(groupSize) + " lines";
    return what + " repeated " + std::to_string(repeats) + (repeats == 1 ? " time" : " times");
}

// ---- the log's side: where the collapse sits between a record and its stream ----------------

void KXLog::emit(int level, const std::string& line) {
    std::ostream& os = set(level);
    errno = 0;
    os << line << std::endl;
    if (os) return;
    const int err = errno;
    os.clear();  // the next line tries again: the disk may have room by then
    ++lost_;
    if (lossTold_) return;
    lossTold_ = true;
    // Said where someone may still see it, once: a full disk would otherwise hear it per line.
    std::fprintf(stderr, "log: a line could not be written%s%s%s; lines that cannot be written are lost and counted\n",
                 err ? " (" : "", err ? std::strerror(err) : "", err ? ")" : "");
    std::fflush(stderr);
}

std::uint64_t KXLog::lostLines() const { return lost_; }

void KXLog::write(int level, const std::string& text) {
    const std::string line = kxEscapeControls(text);
    IpcGuard guard(&mutex_);
    if (!collapse_) {
        emit(level, line);
        return;
    }
    for (const KXLogRepeats::Line& l : repeats_->admit(level, line)) emit(l.level, l.text);
}

void KXLog::endRepeats() {
    for (const KXLogRepeats::Line& l : repeats_->finish()) emit(l.level, l.text);
}

void KXLog::collapseRepeats(bool on) {
    IpcGuard guard(&mutex_);
    if (!on) endRepeats();
    collapse_ = on;
}

void KXLog::setRepeatClock(std::function<std::chrono::steady_clock::time_point()> now) {
    IpcGuard guard(&mutex_);
    *repeats_ = KXLogRepeats(std::move(now));
}
