// Delivery of registered weights, at least once: every record of the store goes to
// PREFIX/ID/SCALE/record with QoS 1 and is marked delivered in the store only when the broker has
// acknowledged it (PUBACK). Records not acknowledged yet (the broker away, the gateway killed)
// go out again, in the order of their numbers, after the reconnect or the restart. A subscriber
// may see a record twice, never not at all; its number makes it idempotent.
//
// At most kWindow records are held in memory and in flight; the rest wait in the store and are
// read from there as acknowledgements make room, so that a long outage costs no memory.
//
// The publisher calls brokerUp/brokerDown/acknowledged from its network thread; add() comes from
// the runners' threads. Publishing is never done under the courier's lock: an acknowledgement
// that overtakes the return of the publish is kept until the publish has said its message id.
#ifndef SCALED_RECORD_COURIER_H
#define SCALED_RECORD_COURIER_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "broker_watcher.h"
#include "record_store.h"

namespace scaled {

class RecordCourier : public BrokerWatcher {
public:
    // Publishes a record with QoS 1: its message id, or -1 when it could not be handed over.
    using Publish = std::function<int(const records::Record& record, const std::string& payload)>;
    // Told whenever the number of records waiting for an acknowledgement changes.
    using PendingChanged = std::function<void()>;

    RecordCourier(records::RecordStore& store, Publish publish);
    RecordCourier(const RecordCourier&) = delete;
    RecordCourier& operator=(const RecordCourier&) = delete;

    void onPendingChanged(PendingChanged changed) { pendingChanged_ = std::move(changed); }

    // A record just committed.
    void add(const records::Record& record);
    void brokerUp() override;
    void brokerDown() override;
    // `accepted` false for a refusal (an MQTT 5 reason code of 128 or more): the record stays
    // pending.
    void acknowledged(int mid, bool accepted) override;

private:
    static constexpr std::size_t kWindow = 64;
    // Reads records that wait in the store into the window; under mutex_.
    void refill();
    // Publishes what is in the window and not in flight, outside the lock.
    void pump();
    // Marks a record delivered in the store and makes room in the window.
    void delivered(std::int64_t number);
    static constexpr std::size_t kEarlyAcks = 256;

    records::RecordStore& store_;
    Publish publish_;
    PendingChanged pendingChanged_;

    std::mutex mutex_;
    bool up_ = false;
    std::deque<records::Record> window_;     // undelivered, in order of number
    std::int64_t loadedUpTo_ = 0;            // every record up to this number is in the window or delivered
    std::set<std::int64_t> sent_;            // in flight on this connection
    std::map<int, std::int64_t> inFlight_;   // message id -> record number
    std::set<int> earlyAcks_;                // acknowledged before the publish returned its id
    std::deque<int> earlyOrder_;             // earlyAcks_ in the order they came, to bound them
    unsigned connection_ = 0;                // counts connections, so a publish of an old one is dropped
};

}  // namespace scaled

#endif
