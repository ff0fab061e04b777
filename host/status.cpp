/*
 * Holds the latest state of a scale driver in numbered slots behind one mutex and notifies waiters
 * when something changes. A post goes through setValue, storeWeigh or storeTara, which take the
 * lock, call recordLocked and then update the slot; a value equal to the stored one ends there
 * without a notice, except for weights. The getters copy out under the same lock, so a caller
 * keeps its own copy. Weight and tare share the general slots: the bool serves as the stable mark,
 * the int as the kind of tare.
 */
#include "kxdrvsta.h"

namespace {

// The same value as the status shows it: a value set again changes nothing, and its waiters are
// not woken for it.
bool sameValue(const VTValueAndUnit& a, const VTValueAndUnit& b) {
    // The numbers are compared exactly, and decimals count: 1.5 kg with one decimal and 1.50 kg
    // with two are different values. A NaN differs even from itself, so it counts as a change.
    return a.valueAsDouble() == b.valueAsDouble() && a.decimals() == b.decimals() && a.unit() == b.unit();
}

}  // namespace

bool KXScaleDriverStatus::setValue(int state, bool value) {
    if (!valid(state)) return false;
    // Declared before the lock, so it is destroyed after the mutex is released; with the two lines
    // swapped its destructor would run under the mutex.
    Notice notice;
    std::lock_guard<std::mutex> lock(mutex_);
    // Comes before the comparison, so a repeated value is recorded too, although it raises no
    // notice.
    recordLocked(state, true);
    Slot& s = slots_[state];
    if (s.present && s.b == value) return true;
    s.present = true;
    s.b = value;
    notice.note(*this);
    return true;
}

bool KXScaleDriverStatus::setValue(int state, int value) {
    if (!valid(state)) return false;
    Notice notice;
    std::lock_guard<std::mutex> lock(mutex_);
    recordLocked(state, true);
    Slot& s = slots_[state];
    if (s.present && s.i == value) return true;
    s.present = true;
    s.i = value;
    notice.note(*this);
    return true;
}

bool KXScaleDriverStatus::setValue(int state, const RWCString& value) {
    if (!valid(state)) return false;
    Notice notice;
    std::lock_guard<std::mutex> lock(mutex_);
    recordLocked(state, true);
    Slot& s = slots_[state];
    if (s.present && s.text == value) return true;
    s.present = true;
    s.text = value;
    notice.note(*this);
    return true;
}

bool KXScaleDriverStatus::dropValue(int state) {
    if (!valid(state)) return false;
    Notice notice;
    std::lock_guard<std::mutex> lock(mutex_);
    recordLocked(state, false);
    // Dropping an absent value succeeds without a notice; false is kept for an invalid state.
    if (!slots_[state].present) return true;
    slots_[state] = Slot();
    notice.note(*this);
    return true;
}

bool KXScaleDriverStatus::hasValue(int state) const {
    if (!valid(state)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_[state].present;
}

// An absent value reads as false, so a caller that must tell the two apart asks hasValue.
bool KXScaleDriverStatus::boolState(int state) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Slot& s = slots_[state];
    return s.present && s.b;
}

bool KXScaleDriverStatus::textState(int state, RWCString& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Slot& s = slots_[state];
    if (!s.present) return false;
    text = s.text;
    return true;
}

bool KXScaleDriverStatus::weigh(VTValueAndUnit& value, bool stableOnly) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Slot& s = slots_[EDrvWeigh];
    // With stableOnly a weight without the stable mark counts as absent, and `value` is left
    // untouched.
    if (!s.present || (stableOnly && !s.b)) return false;
    value = s.value;
    return true;
}

bool KXScaleDriverStatus::weighSample(KXWeighSample& sample) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Slot& s = slots_[EDrvWeigh];
    if (!s.present) return false;
    sample.value = s.value;
    sample.stable = s.b;
    sample.sequence = s.sequence;
    sample.setAt = s.setAt;
    return true;
}

bool KXScaleDriverStatus::tare(VTValueAndUnit& value, KXAbstractScale::diTaraT& kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Slot& s = slots_[EDrvTara];
    if (!s.present) return false;
    value = s.value;
    kind = static_cast<KXAbstractScale::diTaraT>(s.i);
    return true;
}

bool KXScaleDriverStatus::intState(int state, int& value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Slot& s = slots_[state];
    if (!s.present) return false;
    value = s.i;
    return true;
}

bool KXScaleDriverStatus::error(int& code) const { return intState(EDrvError, code); }

bool KXScaleDriverStatus::scaleError(int& code) const { return intState(EDrvScaleError, code); }

bool KXScaleDriverStatus::storeWeigh(const VTValueAndUnit& value, bool stable) {
    // Always a change: every weight the scale sends is a new one, with its own sequence number.
    Notice notice;
    std::lock_guard<std::mutex> lock(mutex_);
    recordLocked(EDrvWeigh, true);
    Slot& s = slots_[EDrvWeigh];
    s.present = true;
    s.value = value;
    s.b = stable;
    // The counter lives outside the slot, so resetting the slot in clearWeigh does not restart the
    // numbering.
    s.sequence = ++weighSequence_;
    s.setAt = std::chrono::steady_clock::now();
    notice.note(*this);
    return true;
}

bool KXScaleDriverStatus::clearWeigh(bool stableMarkOnly) {
    Notice notice;
    std::lock_guard<std::mutex> lock(mutex_);
    recordLocked(EDrvWeigh, false);
    Slot& s = slots_[EDrvWeigh];
    // With stableMarkOnly the weight keeps its value, sequence and time and merely stops being
    // stable; if it was not stable already, nothing changes and no notice is raised.
    if (!s.present || (stableMarkOnly && !s.b)) return true;
    if (stableMarkOnly)
        s.b = false;
    else
        s = Slot();
    notice.note(*this);
    return true;
}

bool KXScaleDriverStatus::storeTara(const VTValueAndUnit& value, KXAbstractScale::diTaraT kind) {
    Notice notice;
    std::lock_guard<std::mutex> lock(mutex_);
    recordLocked(EDrvTara, true);
    Slot& s = slots_[EDrvTara];
    if (s.present && s.i == static_cast<int>(kind) && sameValue(s.value, value)) return true;
    s.present = true;
    s.value = value;
    s.i = static_cast<int>(kind);
    notice.note(*this);
    return true;
}

bool KXScaleDriverStatus::dropErrorWhen(int code, bool equal) {
    {
        Notice notice;
        std::lock_guard<std::mutex> lock(mutex_);
        Slot& s = slots_[EDrvError];
        // With code 5 stored, (5, true) and (7, false) drop the error, while (5, false) and (7,
        // true) keep it. Unlike dropValue, this records only a real drop, and true means that one
        // took place.
        if (!s.present || (s.i == code) != equal) return false;
        recordLocked(EDrvError, false);
        s = Slot();
        notice.note(*this);
    }
    // Logged after the inner block, with the mutex released, so that writing the log holds up no
    // reader.
    KXLogLine(2220) << "KXScaleDriverStatus::dropError()";
    return true;
}

// Raises a notice although no slot is altered.
void KXScaleDriverStatus::changed() const {
    Notice notice;
    std::lock_guard<std::mutex> lock(mutex_);
    recordLocked(KXStatusRecorder::kCalibrationRecord, true);
    notice.note(*this);
}

void KXScaleDriverStatus::recordPosts(std::shared_ptr<KXStatusRecorder> recorder) {
    std::lock_guard<std::mutex> lock(mutex_);
    recorder_ = std::move(recorder);
}

void KXScaleDriverStatus::useChangeSignal(std::shared_ptr<KXChangeSignal> signal) {
    std::shared_ptr<KXChangeSignal> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = signal_;
        // A null signal goes back to the object's own one.
        signal_ = signal ? std::move(signal) : ownSignal_;
    }
    // Whoever waits on the replaced signal is notified once more, since later changes go to the
    // new one. The local copy keeps it alive, and the lock is already released.
    old->notify();
}
