// The gateway's one picture of its scales: the state and the latest weight of each, and the
// listeners (MQTT publisher, HTTP events) that hear of every change as it happens.
//
// The scale runners post into it from their threads; snapshots are taken by the HTTP server and
// by the publisher when the broker comes back. Listeners are called on the posting runner's
// thread, after the board's locks have been released, and must be thread-safe themselves.
// Each scale's entry has a lock of its own: the drivers of many scales read at the same moments
// (their replies arrive together), and a weight of one scale does not wait for another's.
#ifndef SCALED_SCALE_BOARD_H
#define SCALED_SCALE_BOARD_H

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "scale_status.h"
#include "weight_json.h"

namespace scaled {

class BoardListener {
public:
    virtual ~BoardListener() = default;
    // `weight`: the weight's JSON text (weight_json.h) as it is published, made once for all.
    virtual void onWeight(const std::string& scale, const std::string& weight) = 0;
    // The same weight with the reading it was made of, which is what the board calls: a listener
    // that needs the figures rather than the text takes them from here.
    virtual void onReading(const std::string& scale, const WeightReading& reading, const std::string& weight) {
        (void)reading;
        onWeight(scale, weight);
    }
    // The status or its reason changed.
    virtual void onState(const std::string& scale, const ScaleStatus& status) = 0;
    // The scale's serial number, once the driver has read it (again after each reopen).
    virtual void onSerial(const std::string& scale, const std::string& serial) { (void)scale; (void)serial; }
};

class ScaleBoard {
public:
    explicit ScaleBoard(const std::vector<std::string>& names);
    ScaleBoard(const ScaleBoard&) = delete;
    ScaleBoard& operator=(const ScaleBoard&) = delete;

    // The listener must outlive the runners, or be removed before it goes. With `tellStates` it
    // first hears of every scale's state, under the board's lock (so that no newer state can
    // overtake it): such a listener must not call the board from onState.
    void addListener(BoardListener* listener, bool tellStates = false);
    // When it returns the listener is called no more, also not by a post under way.
    void removeListener(BoardListener* listener);
    // A scale added by a reload, before its runner starts; a scale known already is left as it is.
    void add(const std::string& scale);
    // A scale removed by a reload, after its runner has stopped (its offline went out): posts for
    // it are ignored from now on.
    void remove(const std::string& scale);

    // Every fresh weight the driver has: the API shows the newest. `weight` (its JSON text) when
    // it is to be published, null when it is the same as the last one published.
    void postFresh(const std::string& scale, const WeightReading& reading,
                   std::shared_ptr<const std::string> weight);
    // A state other than online also forgets the latest weight: nothing shows it as current. The
    // listeners hear of it when the state or its reason differs from the one known; `since` is
    // the moment of that change.
    void postState(const std::string& scale, ScaleState state, const Reason& reason);
    // Tells the listeners only when it differs from the one known.
    void postSerial(const std::string& scale, const std::string& serial);

    struct Entry {
        ScaleStatus status;
        std::shared_ptr<const std::string> weight;  // the last one published (JSON text); null while there is none
        std::optional<WeightReading> newest;
        std::optional<std::chrono::system_clock::time_point> lastWeightAt;  // kept while none comes
        std::string serial;     // empty until the scale has told it; kept while it is away
    };
    // In the order of the configuration, scales added by a reload last.
    std::vector<std::string> names() const;
    bool has(const std::string& scale) const;
    bool entry(const std::string& scale, Entry& out) const;
    // {"name", "status", "reason", "since", "weight", "serial"}: what GET /api/scales/NAME
    // answers; `weight` is the newest the driver has.
    nlohmann::json scaleJson(const std::string& scale) const;

private:
    struct Slot {
        mutable std::mutex mutex;  // guards entry
        Entry entry;
    };
    // Shared by the posts and the snapshots, which find their scale's slot under it and lock
    // only that; held alone to change the scales or the listeners.
    mutable std::shared_mutex mutex_;  // guards what follows (not the slots' entries)
    std::condition_variable_any listenersFreed_;
    std::vector<std::string> names_;
    std::map<std::string, std::unique_ptr<Slot>> entries_;  // the same keys as names_
    // Each post calls the listeners of the list it found; a list replaced by removeListener is
    // freed when the last post that holds it is done, which removeListener waits for.
    using Listeners = std::vector<BoardListener*>;
    std::shared_ptr<const Listeners> listeners_;
    // With mutex_ held alone; the list it returns must be let go after mutex_ is released.
    std::shared_ptr<const Listeners> replaceListeners(Listeners next);
};

}  // namespace scaled

#endif
