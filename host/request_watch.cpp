/*
 * Tells errors and refusals that come during a request from those already standing: the
 * constructor notes the driver's status, and the later checks compare against it.
 */
#include "kxrequestwatch.h"

namespace {

bool hasRefusal(const KXScaleDriverStatus& status) {
    int ignored = 0;
    return status.scaleError(ignored);
}

}  // namespace

KXRequestWatch::KXRequestWatch(const KXScaleDriverStatus& status)
    : status_(status),
      // Noted first: a change that comes while the states are read is not missed by the wait.
      seen_(status.changeCount()) {
    hadError_ = status.error(errorBefore_);
    hadRefusal_ = hasRefusal(status);
}

bool KXRequestWatch::freshError(int& code) const {
    int now = 0;
    // The same code as before counts as old: with 5 noted, 5 is not fresh but 7 is.
    if (!status_.error(now) || (hadError_ && now == errorBefore_)) return false;
    code = now;
    return true;
}

bool KXRequestWatch::commandFailed(int& code) const {
    int fresh = 0;
    if (!freshError(fresh) || (fresh != EErrCommandFailed && fresh != EErrCommandThrew)) return false;
    code = fresh;
    return true;
}

// Unlike errors, refusals are not compared by code: one standing at construction hides later ones.
bool KXRequestWatch::freshRefusal(int& code) const { return !hadRefusal_ && status_.scaleError(code); }

bool KXRequestWatch::waitForNews(std::chrono::steady_clock::time_point deadline) {
    const std::uint64_t now = status_.waitForChange(seen_, deadline);
    const bool changed = now != seen_;
    // The next wait starts from this count, so one change is not reported twice.
    seen_ = now;
    return changed;
}
