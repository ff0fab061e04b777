#include "monitor.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "commands.h"
#include "failure.h"
#include "interrupt.h"
#include "kxdrvsta.h"
#include "kxline.h"
#include "kxlinestate.h"

namespace scalectl {

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// One scale's weights as the monitor follows them: which one it showed last, and since when no
// fresh one came.
class WeightWatch {
public:
    WeightWatch(const MonitoredScale& scale, std::string device, std::shared_ptr<KXSharedLine> line)
        : scale_(scale), device_(std::move(device)), line_(std::move(line)), lastFresh_(Clock::now()) {
        noteExchanges();
    }

    // Waits until a fresh weight has come, or the weight is gone, or none came for `staleAfter`;
    // Failure 130 on Ctrl-C.
    std::optional<Reading> next(Clock::duration staleAfter, NoWeight& lost) {
        KXScaleDriverStatus& status = scale_.driver->status_;
        for (;;) {
            // Noted before looking: a change while the states are read ends the wait below at once.
            const std::uint64_t changes = status.changeCount();
            if (interrupted()) throw Failure(kExitInterrupted, "interrupted");
            std::string why;
            const bool gone = kxLineGone(device_, &why);
            KXWeighSample s;
            const bool have = status.weighSample(s);
            if (!gone && have && s.sequence > seen_) {
                seen_ = s.sequence;
                lastFresh_ = Clock::now();
                noteExchanges();
                Reading r = readingOf(*scale_.driver, s);
                r.scale = scale_.scale;
                return r;
            }
            if (gone || !have || Clock::now() - lastFresh_ >= staleAfter) {
                lost = reason(gone, why, have, staleAfter);
                return std::nullopt;
            }
            // News in the status (a weight, a dropped one) ends the wait; a line that is gone
            // and Ctrl-C signal nothing and are looked at every kInterruptCheck.
            status.waitForChange(changes, std::min(Clock::now() + kInterruptCheck, lastFresh_ + staleAfter));
        }
    }

    Clock::duration sinceFresh() const { return Clock::now() - lastFresh_; }

private:
    void noteExchanges() {
        if (!line_) return;
        const KXSharedLine::Stats st = line_->stats();
        repliesAtFresh_ = countOf(st.repliesByPort);
    }
    std::uint64_t countOf(const std::map<int, std::uint64_t>& byPort) const {
        const auto it = byPort.find(scale_.port);
        return it == byPort.end() ? 0 : it->second;
    }

    NoWeight reason(bool gone, const std::string& why, bool have, Clock::duration staleAfter) const {
        NoWeight n;
        n.scale = scale_.scale;
        n.time = std::chrono::system_clock::now();
        KXScaleDriverStatus& status = scale_.driver->status_;
        int code = 0;
        if (gone) {
            n.kind = "device-gone";
            n.text = "device gone";
            n.detail = why;
        } else if (status.error(code) && (code == EErrStatusFlag1 || code == EErrStatusFlag2 || code == EErrScaleFatal)) {
            n.kind = "scale-error";
            n.text = std::string(kxDriverErrorMeaning(code)) + " (" + std::to_string(code) + ")";
            n.hasError = true;
            n.error = code;
        } else if (status.scaleCalibrating()) {
            n.kind = "calibrating";
            n.text = "the scale is calibrating";
        } else if (have) {
            // The driver still holds a weight, but none came in so long.
            n.kind = "stale";
            n.text = "no fresh weight for " +
                     secondsText(std::chrono::duration<double>(staleAfter).count());
        } else {
            // Bytes came back since the last weight, but none made a weight: garbage, bad check
            // bytes, a weight that is no number. Without any, the line is silent.
            const KXSharedLine::Stats st = line_ ? line_->stats() : KXSharedLine::Stats{};
            if (line_ && countOf(st.repliesByPort) > repliesAtFresh_) {
                n.kind = "no-valid-weight";
                n.text = "the scale sends no valid weight";
            } else {
                n.kind = "no-answer";
                n.text = "no answer from the line";
            }
        }
        if (!n.hasError && status.error(code)) {
            n.hasError = true;
            n.error = code;
        }
        return n;
    }

    MonitoredScale scale_;
    std::string device_;
    std::shared_ptr<KXSharedLine> line_;
    std::uint64_t seen_ = 0;
    Clock::time_point lastFresh_;
    std::uint64_t repliesAtFresh_ = 0;
};

}  // namespace

void monitorScales(const std::vector<MonitoredScale>& scales, const std::string& device, const CommandOptions& o,
                   double staleSeconds, Output& out) {
    std::shared_ptr<KXSharedLine> line = kxFindSharedLine(kxLineName(device));
    std::vector<WeightWatch> watches;
    for (const MonitoredScale& s : scales) watches.emplace_back(s, device, line);
    // With --exit-on-loss a weight that stays without a fresh one ends the run at that bound; with
    // 0 only a weight the driver dropped does, not one whose successor is merely under way.
    const bool boundedLoss = o.exitOnLossSeconds && *o.exitOnLossSeconds > 0;
    const Clock::duration staleAfter =
        seconds(boundedLoss ? std::min(*o.exitOnLossSeconds, staleSeconds) : staleSeconds);
    try {
        for (long rounds = 0; !interrupted() && (o.count == 0 || rounds < o.count);) {
            for (std::size_t i = 0; i < watches.size(); ++i) {
                NoWeight lost;
                if (std::optional<Reading> r = watches[i].next(staleAfter, lost)) {
                    out.monitor(*r);
                    continue;
                }
                out.noWeight(lost);
                if (o.exitOnLossSeconds && watches[i].sinceFresh() >= seconds(*o.exitOnLossSeconds)) {
                    const std::string from = scales[i].scale ? " from scale " + std::to_string(scales[i].scale) : "";
                    throw runFailure("monitor: no fresh weight" + from + " within " +
                                     secondsText(*o.exitOnLossSeconds) + " (no weight: " + lost.text + ")");
                }
            }
            ++rounds;
            if (o.count == 0 || rounds < o.count) sleepUnlessInterrupted(std::chrono::milliseconds(o.intervalMs));
        }
    } catch (const Failure& f) {
        out.endMonitor();
        if (f.code() == kExitInterrupted) return;  // Ctrl-C is how a monitor ends
        throw;
    }
    out.endMonitor();
}

}  // namespace scalectl
