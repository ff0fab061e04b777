#include "record_courier.h"

#include <algorithm>
#include <vector>

#include "kxlog.h"

namespace scaled {

RecordCourier::RecordCourier(records::RecordStore& store, Publish publish) : store_(store), publish_(std::move(publish)) {
    std::lock_guard<std::mutex> lock(mutex_);
    refill();
}

void RecordCourier::refill() {
    if (window_.size() >= kWindow) return;
    for (records::Record& r : store_.undelivered(loadedUpTo_, kWindow - window_.size())) {
        loadedUpTo_ = r.number;
        window_.push_back(std::move(r));
    }
}

void RecordCourier::add(const records::Record& record) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (record.number == loadedUpTo_ + 1 && window_.size() < kWindow) {
            window_.push_back(record);
            loadedUpTo_ = record.number;
        } else if (record.number > loadedUpTo_) {
            // Another runner's record came first, or the window is full: the store has them in order.
            refill();
        }
    }
    if (pendingChanged_) pendingChanged_();
    pump();
}

void RecordCourier::brokerUp() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        up_ = true;
        ++connection_;
        sent_.clear();
        inFlight_.clear();
        earlyAcks_.clear();
        earlyOrder_.clear();
    }
    pump();
}

void RecordCourier::brokerDown() {
    std::lock_guard<std::mutex> lock(mutex_);
    up_ = false;
    // Whatever was in flight goes again, from the first, when the broker is back.
    sent_.clear();
    inFlight_.clear();
    earlyAcks_.clear();
    earlyOrder_.clear();
}

void RecordCourier::pump() {
    for (;;) {
        records::Record next;
        unsigned connection = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!up_) return;
            auto it = std::find_if(window_.begin(), window_.end(),
                                   [this](const records::Record& r) { return sent_.count(r.number) == 0; });
            if (it == window_.end()) return;
            next = *it;
            sent_.insert(next.number);
            connection = connection_;
        }
        const int mid = publish_(next, records::recordJson(next).dump());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (connection != connection_) continue;  // the connection changed meanwhile: it goes again
            if (mid < 0) {
                sent_.erase(next.number);  // goes again at the next connection
                return;
            }
            if (!earlyAcks_.erase(mid)) {
                inFlight_[mid] = next.number;
                continue;
            }
        }
        // The acknowledgement came before the publish returned its id.
        delivered(next.number);
    }
}

void RecordCourier::delivered(std::int64_t number) {
    std::string why;
    if (!store_.markDelivered({number}, why))
        KXLogLine(0) << "records: record " << number << " was delivered but cannot be marked so (" << why
                     << "); it goes out again after a restart";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        window_.erase(std::remove_if(window_.begin(), window_.end(),
                                     [&](const records::Record& r) { return r.number == number; }),
                      window_.end());
        sent_.erase(number);
        refill();
    }
    if (pendingChanged_) pendingChanged_();
}

void RecordCourier::acknowledged(int mid, bool accepted) {
    std::int64_t number = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!up_) return;
        auto it = inFlight_.find(mid);
        if (it == inFlight_.end()) {
            // A record whose publish has not returned its id yet, or another message of the
            // gateway: kept for a while either way.
            if (earlyAcks_.insert(mid).second) earlyOrder_.push_back(mid);
            while (earlyOrder_.size() > kEarlyAcks) {
                earlyAcks_.erase(earlyOrder_.front());
                earlyOrder_.pop_front();
            }
            return;
        }
        number = it->second;
        inFlight_.erase(it);
        if (!accepted) {
            // Stays pending: it goes again at the next connection.
            KXLogLine(0) << "records: the broker refused record " << number << "; it goes again after a reconnect";
            return;
        }
    }
    delivered(number);
    pump();
}

}  // namespace scaled
