// Which tare the link may post while host tare requests are under way. A host tare request drops
// the tare from the status, and its command posts the scale's tare again once the scale has done
// it. A tare read that another exchange brought meanwhile (a net weight asks for one) holds the
// tare from before the request, and a host waiting for its request's tare would take it for the
// result. So while a host tare command exists (queued or running), only a command's own read-back
// is posted.
//
// Lock-free: requests begin on the host's threads and end wherever their command is deleted; the
// link posts on its own thread.
#ifndef XBPI_XBPITAREREQUESTS_H
#define XBPI_XBPITAREREQUESTS_H

#include <atomic>
#include <cstdint>

class XBPITareRequests {
public:
    // A host tare command is made: before its request drops the tare, so that a post racing with
    // the drop sees it (post).
    void begin() {
        begun_.fetch_add(1);
        open_.fetch_add(1);
    }
    // That command is deleted: done, failed, or dropped unrun.
    void end() { open_.fetch_sub(1); }

    // Posts a tare through `set` when it may be posted: a command's read-back (readBack) always, any
    // other read only while no host tare command exists. A request that began while `set` ran may
    // have dropped the tare before `set` posted it: then `undo` drops it again, as that request's
    // command will post the tare. True when the tare stands posted.
    template <class Set, class Undo>
    bool post(bool readBack, Set&& set, Undo&& undo) {
        const std::uint64_t begun = begun_.load();
        if (!readBack && open_.load() > 0) return false;
        set();
        if (begun_.load() == begun) return true;
        undo();
        return false;
    }

private:
    std::atomic<std::uint64_t> begun_{0};
    std::atomic<int> open_{0};
};

#endif
