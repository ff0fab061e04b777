/*
 * Keeps the latest state, weight and serial number of each scale and passes changes on to
 * listeners. A post finds its slot under the shared board lock, updates it under the slot's own
 * lock, takes a reference to the current listener list and calls the listeners after both locks
 * are released. Listener lists are not changed in place: adding or removing one installs a new
 * list, and a post goes on with the one it took. The board lock comes before a slot's lock, an
 * order that new code must keep.
 */
#include "scale_board.h"

#include <algorithm>
#include <utility>

namespace scaled {

// Starts with an empty list rather than a null pointer, because posts dereference the list without
// a check.
ScaleBoard::ScaleBoard(const std::vector<std::string>& names) : listeners_(std::make_shared<const Listeners>()) {
    for (const std::string& n : names) add(n);
}

void ScaleBoard::add(const std::string& scale) {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    if (entries_.count(scale)) return;
    auto slot = std::make_unique<Slot>();
    slot->entry.status.since = std::chrono::system_clock::now();
    entries_[scale] = std::move(slot);
    names_.push_back(scale);
}

void ScaleBoard::remove(const std::string& scale) {
    // A post under way holds mutex_ shared: the slot goes when it is done.
    std::lock_guard<std::shared_mutex> lock(mutex_);
    if (entries_.erase(scale) == 0) return;
    // The find cannot miss: names_ holds the same keys as entries_, and the erase above has just
    // found this one.
    names_.erase(std::find(names_.begin(), names_.end(), scale));
}

std::vector<std::string> ScaleBoard::names() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return names_;
}

bool ScaleBoard::has(const std::string& scale) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return entries_.count(scale) != 0;
}

std::shared_ptr<const ScaleBoard::Listeners> ScaleBoard::replaceListeners(Listeners next) {
    // Leaves listeners_ null until the next statement, which no post can see because the caller
    // holds mutex_ alone. The old list goes back to the caller: dropping its last reference here
    // would run the deleter, which locks the same mutex_.
    std::shared_ptr<const Listeners> old = std::move(listeners_);
    // The deleter runs where the last holder lets go: a post's thread, or removeListener's.
    listeners_ = std::shared_ptr<const Listeners>(new Listeners(std::move(next)), [this](const Listeners* l) {
        delete l;
        std::lock_guard<std::shared_mutex> lock(mutex_);
        listenersFreed_.notify_all();
    });
    return old;
}

void ScaleBoard::addListener(BoardListener* listener, bool tellStates) {
    std::shared_ptr<const Listeners> old;  // let go after the lock: its deleter takes it
    // Held alone: no post runs meanwhile, so the states told are the newest.
    std::lock_guard<std::shared_mutex> lock(mutex_);
    Listeners next = *listeners_;
    next.push_back(listener);
    old = replaceListeners(std::move(next));
    if (!tellStates) return;
    // The entries are read without their slot locks: whoever changes one holds mutex_ shared,
    // which is shut out here.
    for (const std::string& name : names_) listener->onState(name, entries_[name]->entry.status);
}

void ScaleBoard::removeListener(BoardListener* listener) {
    std::shared_ptr<const Listeners> old;
    {
        std::lock_guard<std::shared_mutex> lock(mutex_);
        Listeners next = *listeners_;
        next.erase(std::remove(next.begin(), next.end(), listener), next.end());
        old = replaceListeners(std::move(next));
    }
    // Watches the old list without keeping it alive. A listener must not remove itself from within
    // a callback: the post calling it still holds the list, so the wait below would not end.
    const std::weak_ptr<const Listeners> gone = old;
    old.reset();
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // The wait releases mutex_ while it sleeps, which lets the deleter on a post's thread lock it
    // and notify. Since the deleter notifies under that lock, the wake-up cannot fall between the
    // check and the sleep.
    listenersFreed_.wait(lock, [&] { return gone.expired(); });
}

void ScaleBoard::postFresh(const std::string& scale, const WeightReading& reading,
                           std::shared_ptr<const std::string> weight) {
    std::shared_ptr<const Listeners> listeners;  // let go after the lock: see replaceListeners
    std::shared_ptr<const std::string> replaced;  // freed after the locks
    {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        auto it = entries_.find(scale);
        if (it == entries_.end()) return;
        Slot& slot = *it->second;
        {
            std::lock_guard<std::mutex> own(slot.mutex);
            slot.entry.newest = reading;
            slot.entry.lastWeightAt = reading.time;
            // A weight not due for publishing still updates the newest reading and its time, but
            // the listeners are not called.
            if (!weight) return;
            // Swaps only the pointer under the lock; the old text is freed when replaced goes out
            // of scope. The new one is copied, not moved, as the listeners need it below.
            replaced = std::exchange(slot.entry.weight, weight);
        }
        listeners = listeners_;
    }
    for (BoardListener* l : *listeners) l->onReading(scale, reading, *weight);
}

void ScaleBoard::postState(const std::string& scale, ScaleState state, const Reason& reason) {
    std::shared_ptr<const Listeners> listeners;  // let go after the lock: see replaceListeners
    std::shared_ptr<const std::string> replaced;  // freed after the locks
    ScaleStatus status;
    {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        auto it = entries_.find(scale);
        if (it == entries_.end()) return;
        Slot& slot = *it->second;
        {
            std::lock_guard<std::mutex> own(slot.mutex);
            Entry& e = slot.entry;
            // Comes before the comparison below, so the weight is dropped even when the state and
            // reason are repeated.
            if (state != ScaleState::Online) {
                replaced = std::move(e.weight);  // leaves it null
                e.newest.reset();
            }
            // A repeated state keeps its since: no weight at 10:00 and again at 10:05 for the same
            // reason still shows 10:00.
            if (e.status.state == state && e.status.reason == reason) return;
            e.status = ScaleStatus{state, reason, std::chrono::system_clock::now()};
            // Copied so that the listeners get this very change, even if another post alters the
            // entry before they are called.
            status = e.status;
        }
        listeners = listeners_;
    }
    for (BoardListener* l : *listeners) l->onState(scale, status);
}

void ScaleBoard::postSerial(const std::string& scale, const std::string& serial) {
    std::shared_ptr<const Listeners> listeners;  // let go after the lock: see replaceListeners
    {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        auto it = entries_.find(scale);
        if (it == entries_.end()) return;
        Slot& slot = *it->second;
        {
            std::lock_guard<std::mutex> own(slot.mutex);
            if (slot.entry.serial == serial) return;
            slot.entry.serial = serial;
        }
        listeners = listeners_;
    }
    for (BoardListener* l : *listeners) l->onSerial(scale, serial);
}

bool ScaleBoard::entry(const std::string& scale, Entry& out) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = entries_.find(scale);
    if (it == entries_.end()) return false;
    std::lock_guard<std::mutex> own(it->second->mutex);
    // Copies the whole entry under its lock, so the caller gets values that belong together and
    // can use them without a lock.
    out = it->second->entry;
    return true;
}

nlohmann::json ScaleBoard::scaleJson(const std::string& scale) const {
    Entry e;
    if (!entry(scale, e)) return nullptr;
    nlohmann::json status = statusJson(e.status);
    // The weight is made from the newest reading, which can be later than the last published text;
    // without a reading, or with an empty serial, the field is null.
    return nlohmann::json{{"name", scale},
                          {"status", status["status"]},
                          {"reason", status["reason"]},
                          {"since", status["since"]},
                          {"weight", e.newest ? weightJson(*e.newest) : nlohmann::json(nullptr)},
                          {"serial", e.serial.empty() ? nlohmann::json(nullptr) : nlohmann::json(e.serial)}};
}

}  // namespace scaled
