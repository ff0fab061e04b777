// The collapse of repeated log lines, as syslog does it.
//
// While a line is gone or a scale silent, the driver writes the same line many times a second.
// The log writes the first of a run of identical lines, holds back the repeats and then writes
// "last line repeated N times": when a different line ends the run, when the run has lasted
// kSummaryInterval since its first line or its last such summary, and when the log is closed or
// sent elsewhere. Identical means the same text (source, line and words); the time stamp the log
// may put in front does not count.
#ifndef KX_KXLOGREPEATS_H
#define KX_KXLOGREPEATS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class KXLogRepeats {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kSummaryInterval{10};

    // `now` tells the time; tests pass their own clock.
    explicit KXLogRepeats(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

    // Takes one record's text. Sets `summary` to the summary line to write first ("" for none)
    // and returns whether the text itself is to be written.
    bool admit(const std::string& text, std::string& summary);
    // The summary of a run that is still held back ("" when none); the run is then over.
    std::string finish();

    static std::string summaryText(std::uint64_t repeats);

private:
    std::function<Clock::time_point()> now_;
    std::string last_;
    bool haveLast_ = false;
    std::uint64_t held_ = 0;          // repeats of last_ not yet summarised
    Clock::time_point intervalStart_{};
};

#endif
