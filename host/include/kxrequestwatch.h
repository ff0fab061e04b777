// Following one request to a driver, for hosts: what the status held before the request, so that
// an error state or a refusal that the request brought up tells itself apart from one that was
// there already, and a wait for the status's next change instead of a poll.
//
//   KXRequestWatch watch(driver.status_);     // before the request
//   driver.zeroRq();
//   while (!driver.zero()) {
//       int code;
//       if (watch.commandFailed(code)) ...;   // the driver did not carry it out
//       if (!watch.waitForNews(deadline)) ...; // nothing changed until the deadline
//   }
//
// The header is the host's: drivers do not see it.
#ifndef KX_KXREQUESTWATCH_H
#define KX_KXREQUESTWATCH_H

#include <chrono>
#include <cstdint>

#include "kxdrvsta.h"

class KXRequestWatch {
public:
    // Notes the status as it is now: make the watch before the request goes out.
    explicit KXRequestWatch(const KXScaleDriverStatus& status);

    // An error state that came up since the watch began: the status holds one, and it is not the
    // one it held then (a state that was there before and is still there is the scale's old news).
    bool freshError(int& code) const;
    // A fresh error state that says the driver did not carry the request out: 0 (the scale refused
    // a command, or its result is not available) or 4 (a command threw).
    bool commandFailed(int& code) const;
    // The code of a refusal by the scale (scaleError) that came up since the watch began; a refusal
    // that was there before hides later ones, since the status cannot tell them apart.
    bool freshRefusal(int& code) const;

    // Waits until the status changes after the previous wait (the first: after the watch began),
    // or until `deadline`; true on a change. Look at what you wait for after each return.
    bool waitForNews(std::chrono::steady_clock::time_point deadline);

    const KXScaleDriverStatus& status() const { return status_; }

private:
    const KXScaleDriverStatus& status_;
    std::uint64_t seen_;
    bool hadError_ = false;
    int errorBefore_ = 0;
    bool hadRefusal_ = false;
};

#endif
