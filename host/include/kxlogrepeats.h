// The collapse of repeated log lines, as syslog does it.
//
// While a line is gone or a scale silent, the driver writes the same lines many times a second:
// not always one line, but a group of a few that comes round again and again (a command's "no
// reply" and the retry loop's "execute() failed" about every 30 ms). The log writes the first of
// a run of identical lines, or a group of up to kMaxGroup lines twice, holds back the repeats and
// then writes "last line repeated N times" ("last 2 lines repeated N times" for a group): when a
// different line ends the run, when the run has lasted kSummaryInterval since its first line or
// its last such summary, and when the log is closed or sent elsewhere. Identical means the same
// text (source, line and words); the time stamp the log may put in front does not count.
//
// A group is only collapsed after it has been written twice in a row, so that a line that merely
// comes again is not held back. A group that breaks off part way round has its lines of that round
// written when the break comes (with that time stamp), before the line that broke it: nothing is
// lost, and the order stays.
#ifndef KX_KXLOGREPEATS_H
#define KX_KXLOGREPEATS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

class KXLogRepeats {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kSummaryInterval{10};
    static constexpr std::size_t kMaxGroup = 4;

    struct Line {
        int level;
        std::string text;
    };

    // `now` tells the time; tests pass their own clock.
    explicit KXLogRepeats(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

    // Takes one record; returns the lines to write now, in order: a summary of the run it ends,
    // lines held back of a group that broke off, the record itself (none of them while it repeats).
    std::vector<Line> admit(int level, const std::string& text);
    // The summary of a run that is still held back and the lines of its last, unfinished round
    // (empty when none); the run is then over.
    std::vector<Line> finish();

    // "last line repeated N times" for a group of 1, "last G lines repeated N times" otherwise.
    static std::string summaryText(std::uint64_t repeats, std::size_t groupSize = 1);

private:
    struct Written {
        Line line;
        Clock::time_point at;
    };
    // The start of a run of `group` lines that the last written lines and `text` begin, or null.
    const Written* runStart(const std::string& text, std::size_t& group) const;
    // One more line of the group seen; a whole round is held back, and summarised when due.
    void roundSeen(Clock::time_point now, std::vector<Line>& out);

    std::function<Clock::time_point()> now_;
    std::deque<Written> recent_;  // the last lines written, newest last (at most 2 * kMaxGroup)
    std::vector<Line> group_;     // the group being held back; empty: no run
    std::size_t round_ = 0;       // lines of the group seen in the round under way
    std::uint64_t held_ = 0;      // whole rounds held back and not yet summarised
    Clock::time_point intervalStart_{};
};

#endif
