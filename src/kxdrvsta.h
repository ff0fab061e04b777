// The status object that the host keeps for each driver: the results that a driver posts and
// that the host's queries read. Safe for concurrent use; every set and drop takes the object's
// own lock for that operation alone.
//
// States are numbered (EDriverStates); each holds a value or is empty. setValue stores a value
// and returns true; dropValue empties a state and returns true. Both return false only for a
// state number outside EDriverStates, which changes nothing. So dropTara() empties all three tare
// states of a valid status.
//
// Every weight is stamped with a sequence number (1 for the first weight, counting every
// setWeighValue) and the monotonic time at which it was set, so that a host can tell a fresh
// weight from one it has seen and show its age (weighSample).
//
// Every set and drop, and every write of the calibration record, notifies the status's change
// signal, so that a host waits for news (waitForChange) instead of polling the queries.
#ifndef KX_KXDRVSTA_H
#define KX_KXDRVSTA_H

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ipcsem.h"
#include "kxabstract.h"
#include "kxlog.h"
#include "rwcstring.h"
#include "vtvalue.h"

enum EDriverStates {
    EDrvTara = 0,             // tare value and kind
    EDrvReset = 1,            // bool: reset done
    EDrvZero = 2,             // bool: zero done
    EDrvWeigh = 3,            // weight value and stability
    EDrvError = 4,            // int: an EDriverError
    EDrvNominal = 5,
    EDrvPrint = 6,
    EDrvPermanentWeigh = 7,   // bool
    EDrvSend2Device = 8,
    EDrvSwitchScale = 9,      // text: the scale switched to
    EDrvScaleHasTare = 10,
    EDrvKeys = 11,
    EDrvDeviceString = 12,    // text from the device
    EDrvCalibration = 13,
    EDrvSerialNo = 14,        // text: serial number
    EDrvScaleError = 15,      // int: the error code with which the scale refused the last command
    EDrvScaleCalibrating = 16,  // bool: the latest weighing reply's status shows the calibration bit
    EDrvTara2 = 18,           // second tare memory, for scales that report it separately
    EDrvTara3 = 19,           // third tare memory
    EDrvStateCount = 20
};

// The error states a driver posts in EDrvError. The numbers are what hosts read and compare.
enum EDriverError {
    EErrCommandFailed = 0,  // the scale refused a command, or its result is not available
    EErrStatusFlag1 = 1,    // the scale's status carries error flag 1
    EErrStatusFlag2 = 2,    // the scale's status carries error flag 2
    EErrScaleFatal = 3,     // the scale reports a fatal error and neither flag
    EErrCommandThrew = 4    // a command ended with an exception; the link goes on
};

// What an error state means, in a few words, for hosts that show it.
inline const char* kxDriverErrorMeaning(int code) {
    switch (code) {
    case EErrCommandFailed: return "command failed";
    case EErrStatusFlag1: return "scale status flag error 1";
    case EErrStatusFlag2: return "scale status flag error 2";
    case EErrScaleFatal: return "the scale reports a fatal error";
    case EErrCommandThrew: return "command threw";
    default: return "unknown error state";
    }
}

// The kind of a tare (EDrvTara) as hosts show it: "none", "tare" or "preset".
inline const char* kxTareKindName(KXAbstractScale::diTaraT kind) {
    switch (kind) {
    case KXAbstractScale::ETara: return "tare";
    case KXAbstractScale::EPresetTara: return "preset";
    default: return "none";
    }
}

// The kinds of line fault a driver counts (KXScaleDriverStatus::countLineFault), for hosts that
// show how healthy a line is.
enum ELineFault {
    ELineBadCheck = 0,      // a frame whose check byte is wrong (or that has no content)
    ELineNoReply = 1,       // a request that got no reply in time
    ELineCutFrame = 2,      // a frame that stopped before the length it announced
    ELineEchoMismatch = 3,  // RS485: the echo of a sent frame differed from it
    ELineFaultKinds = 4
};

// The name of a line fault kind as hosts show it: "bad-check", "no-reply", "cut-frame",
// "echo-mismatch".
inline const char* kxLineFaultName(int kind) {
    switch (kind) {
    case ELineBadCheck: return "bad-check";
    case ELineNoReply: return "no-reply";
    case ELineCutFrame: return "cut-frame";
    case ELineEchoMismatch: return "echo-mismatch";
    default: return "unknown";
    }
}

// KXCalibrationStatus::calState.
enum ECalibrationState {
    ECalInitial = 0,    // no calibration requested yet
    ECalRequested = 1,  // calRq has queued one; its outcome is not in yet
    ECalFinished = 2    // the outcome is in the record
};

// The calibration request and its outcome, exchanged between the host and a driver. Read and
// written only under KXScaleDriverStatus::calibrationMutex_.
struct KXCalibrationStatus {
    int calKind = 0;
    int calMode = 0;
    VTValueAndUnit calWeight;
    VTValueAndUnit plannedValue;
    VTValueAndUnit deltaValue;
    bool adjust = false;
    bool resultFlag1 = false;
    bool resultFlag2 = false;
    bool resultFlag3 = false;
    bool resultFlag4 = false;
    int calState = ECalInitial;  // an ECalibrationState
    RWCString resultText;
    RWCString promptText;
};

// One weight as the status holds it.
struct KXWeighSample {
    VTValueAndUnit value;
    bool stable = false;
    std::uint64_t sequence = 0;
    std::chrono::steady_clock::time_point setAt{};
};

// A count of changes that threads wait on. A status notifies its signal at every change (after
// its own lock is released, so that whoever hears of it may read it); several statuses may share
// one signal, and a host may notify it for news of its own (a new command, a stop), so that one
// thread waits for all of them in one place. Safe for concurrent use.
class KXChangeSignal {
public:
    std::uint64_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    void notify() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++count_;
        }
        if (!lookedAtOnce()) changed_.notify_all();
    }
    // A host may deal with a change itself at once, on the thread that made it, and spare its
    // waiting thread a wake-up: `look` is called after each notify, and when it returns true the
    // waiters are not woken (the count has moved on all the same, so a wait that begins after it
    // ends at once). One look at a time: a change made while another thread looks, or by the look
    // itself, wakes the waiters as before, and so does a look that throws. Returns once a look
    // under way has ended; an empty function ends the looking.
    void setLook(std::function<bool()> look) {
        std::lock_guard<std::mutex> lock(lookMutex_);
        look_ = std::move(look);
    }
    // Waits until the count is no longer `seen`, or until `deadline`; returns the count then. A
    // caller that notes the count before looking at what it waits for misses no change.
    std::uint64_t waitForChange(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_until(lock, deadline, [&] { return count_ != seen; });
        return count_;
    }

private:
    bool lookedAtOnce() {
        if (looker_.load() == std::this_thread::get_id()) return false;
        std::unique_lock<std::mutex> lock(lookMutex_, std::try_to_lock);
        if (!lock.owns_lock() || !look_) return false;
        looker_.store(std::this_thread::get_id());
        bool done = false;
        try {
            done = look_();
        } catch (...) {
            done = false;  // the waiters look instead
        }
        looker_.store(std::thread::id());
        return done;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::uint64_t count_ = 0;
    std::mutex lookMutex_;  // held while a look runs
    std::function<bool()> look_;
    std::atomic<std::thread::id> looker_{};  // the thread in look_, if any
};

// Told of every set and drop that a status receives, in order, whether it changed the state or
// not: for tests and tools that follow what a driver posts (KXScaleDriverStatus::recordPosts).
class KXStatusRecorder {
public:
    // The state of posted() for a write of the calibration record.
    static constexpr int kCalibrationRecord = -1;

    virtual ~KXStatusRecorder() = default;
    // `state` (an EDriverStates, or kCalibrationRecord) was set (true) or dropped (false). Called
    // on the posting thread with the status's lock held: it must not call the status back.
    virtual void posted(int state, bool set) = 0;
};

class KXScaleDriverStatus {
public:
    KXScaleDriverStatus() = default;
    KXScaleDriverStatus(const KXScaleDriverStatus&) = delete;
    KXScaleDriverStatus& operator=(const KXScaleDriverStatus&) = delete;
    virtual ~KXScaleDriverStatus() = default;

    // The change signal (see KXChangeSignal): note changeCount(), look at the states, and wait
    // with waitForChange(noted, deadline) for the next change when what you need is not there.
    std::uint64_t changeCount() const { return changeSignal()->count(); }
    std::uint64_t waitForChange(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
        return changeSignal()->waitForChange(seen, deadline);
    }
    std::shared_ptr<KXChangeSignal> changeSignal() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return signal_;
    }
    // Notifies `signal` from now on instead of the status's own one (null: the own one again);
    // the waits in progress on the old signal see one change.
    void useChangeSignal(std::shared_ptr<KXChangeSignal> signal);
    // Tells `recorder` of every set and drop from now on (null: nobody).
    void recordPosts(std::shared_ptr<KXStatusRecorder> recorder);

    // Generic access; false for a state number outside EDriverStates.
    bool setValue(int state, bool value);
    bool setValue(int state, int value);
    bool setValue(int state, const RWCString& value);
    // Without this, setValue(state, "text") would pick the bool overload (pointer to bool is a
    // standard conversion and beats the conversion to RWCString) and store true.
    bool setValue(int state, const char* value) { return setValue(state, RWCString(value)); }
    bool dropValue(int state);
    bool hasValue(int state) const;

    // Queries of the host.
    bool weigh(VTValueAndUnit& value, bool stableOnly) const;
    bool weighSample(KXWeighSample& sample) const;
    bool zero() const { return boolState(EDrvZero); }
    bool reset() const { return boolState(EDrvReset); }
    bool permanentWeigh() const { return boolState(EDrvPermanentWeigh); }
    bool tare(VTValueAndUnit& value, KXAbstractScale::diTaraT& kind) const;
    bool error(int& code) const;
    // The error code of the scale's refusal that made the last weighing command fail (error
    // state 0), e.g. 3 for "value underflow/overflow"; false when the last failure was not a
    // refusal by the scale. Dropped when the next weighing command starts.
    bool scaleError(int& code) const;
    // True while the status of the scale's latest weighing reply shows the calibration bit (a
    // calibration runs, started by this driver or on the scale); dropped by the first status
    // without it. A calibrating scale sends no weight.
    bool scaleCalibrating() const { return boolState(EDrvScaleCalibrating); }
    bool getSerialNo(RWCString& text) const { return textState(EDrvSerialNo, text); }
    bool getDeviceString(RWCString& text) const { return textState(EDrvDeviceString, text); }

    // Posting of results, traced at level 2220.
    bool setWeighValue(const VTValueAndUnit& value, bool stable) {
        KXLogLine(kLogStatus) << "KXScaleDriverStatus::setWeighValue(" << value << ", " << stable << ")";
        return storeWeigh(value, stable);
    }
    // false: the weight is gone until the next setWeighValue; true: only its stable mark goes, so
    // that weigh(value, true) fails while weigh(value, false) still gives it.
    bool dropWeighValue(bool stableMarkOnly) {
        KXLogLine(kLogStatus) << "KXScaleDriverStatus::dropWeighValue(" << stableMarkOnly << ")";
        return clearWeigh(stableMarkOnly);
    }
    bool setTara(const VTValueAndUnit& value, KXAbstractScale::diTaraT kind) {
        KXLogLine(kLogStatus) << "KXScaleDriverStatus::setTara(" << value << ", " << static_cast<int>(kind) << ")";
        return storeTara(value, kind);
    }

    bool setReset(bool v) { KXLogLine(kLogStatus) << "KXScaleDriverStatus::setReset(" << v << ")"; return setValue(EDrvReset, v); }
    bool dropReset() { KXLogLine(kLogStatus) << "KXScaleDriverStatus::dropReset()"; return dropValue(EDrvReset); }
    bool setZero(bool v) { KXLogLine(kLogStatus) << "KXScaleDriverStatus::setZero(" << v << ")"; return setValue(EDrvZero, v); }
    bool dropZero() { KXLogLine(kLogStatus) << "KXScaleDriverStatus::dropZero()"; return dropValue(EDrvZero); }
    bool setError(int code) { KXLogLine(kLogStatus) << "KXScaleDriverStatus::setError(" << code << ")"; return setValue(EDrvError, code); }
    bool dropError() { KXLogLine(kLogStatus) << "KXScaleDriverStatus::dropError()"; return dropValue(EDrvError); }
    bool setScaleError(int code) {
        KXLogLine(kLogStatus) << "KXScaleDriverStatus::setScaleError(" << code << ")";
        return setValue(EDrvScaleError, code);
    }
    bool dropScaleError() { KXLogLine(kLogStatus) << "KXScaleDriverStatus::dropScaleError()"; return dropValue(EDrvScaleError); }
    bool setScaleCalibrating() {
        KXLogLine(kLogStatus) << "KXScaleDriverStatus::setScaleCalibrating()";
        return setValue(EDrvScaleCalibrating, true);
    }
    bool dropScaleCalibrating() {
        KXLogLine(kLogStatus) << "KXScaleDriverStatus::dropScaleCalibrating()";
        return dropValue(EDrvScaleCalibrating);
    }
    // Drops the error state only when it is `code` (dropErrorIf) or only when it is another one
    // (dropErrorUnless), in one step under the lock, so that a state another thread posts
    // meanwhile is not lost. True when a state was dropped.
    bool dropErrorIf(int code) { return dropErrorWhen(code, true); }
    bool dropErrorUnless(int code) { return dropErrorWhen(code, false); }
    bool setPermanentWeigh(bool on) {
        KXLogLine(kLogStatus) << "KXScaleDriverStatus::setPermanentWeigh(" << on << ")";
        return setValue(EDrvPermanentWeigh, on);
    }
    bool dropSwitchScale() { KXLogLine(kLogStatus) << "KXScaleDriverStatus::dropSwitchScale()"; return dropValue(EDrvSwitchScale); }
    bool dropDeviceString() { KXLogLine(kLogStatus) << "KXScaleDriverStatus::dropDeviceString()"; return dropValue(EDrvDeviceString); }
    bool setSerialNo(const RWCString& text) {
        KXLogLine(kLogStatus) << "KXScaleDriverStatus::setSerialNo(" << text << ")";
        return setValue(EDrvSerialNo, text);
    }
    bool dropSerialNo() { KXLogLine(kLogStatus) << "KXScaleDriverStatus::dropSerialNo()"; return dropValue(EDrvSerialNo); }
    // Drops state 0, then 18 only if that gave true, then 19 only if that gave true.
    bool dropTara() {
        KXLogLine(kLogStatus) << "KXScaleDriverStatus::dropTara()";
        bool ok = dropValue(EDrvTara);
        if (ok) ok = dropValue(EDrvTara2);
        if (ok) ok = dropValue(EDrvTara3);
        return ok;
    }

    // Counts one line fault of an ELineFault kind (others are ignored); lock-free, any thread.
    void countLineFault(int kind) {
        if (kind >= 0 && kind < ELineFaultKinds) lineFaults_[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
    }
    // The faults of that kind counted since the status was made.
    std::uint64_t lineFaults(int kind) const {
        return kind >= 0 && kind < ELineFaultKinds ? lineFaults_[static_cast<std::size_t>(kind)].load(std::memory_order_relaxed) : 0;
    }

    // The calibration record, copied out and in under calibrationMutex_. The lock is held for
    // the copy alone, never across an exchange with the scale or a sleep.
    KXCalibrationStatus calibration() const {
        IpcGuard guard(&calibrationMutex_);
        return calibration_;
    }
    void calibration(const KXCalibrationStatus& record) {
        {
            IpcGuard guard(&calibrationMutex_);
            calibration_ = record;
        }
        changed();
    }
    // Copies the record as it is now, lets `change` set some of its fields and writes it back, in
    // one hold of the lock, so that what another thread wrote meanwhile into the other fields is
    // kept. `change` must not wait.
    void updateCalibration(const std::function<void(KXCalibrationStatus&)>& change) {
        {
            IpcGuard guard(&calibrationMutex_);
            KXCalibrationStatus record = calibration_;
            change(record);
            calibration_ = record;
        }
        changed();
    }

    // The record itself; use the accessors above rather than locking by hand.
    KXCalibrationStatus calibration_;
    mutable ipcMutexSemaphore calibrationMutex_;

private:
    struct Slot {
        bool present = false;
        bool b = false;
        int i = 0;
        RWCString text;
        VTValueAndUnit value;
        std::uint64_t sequence = 0;
        std::chrono::steady_clock::time_point setAt{};
    };
    static bool valid(int state) { return state >= 0 && state < EDrvStateCount; }
    bool boolState(int state) const;
    bool intState(int state, int& value) const;
    bool storeWeigh(const VTValueAndUnit& value, bool stable);
    bool clearWeigh(bool stableMarkOnly);
    bool storeTara(const VTValueAndUnit& value, KXAbstractScale::diTaraT kind);
    bool dropErrorWhen(int code, bool equal);
    bool textState(int state, RWCString& text) const;
    // A change made under mutex_ notifies the signal once the lock is released: declared before
    // the lock, `Notice notice;` and then `notice.note(*this)` under it.
    class Notice {
    public:
        Notice() = default;
        Notice(const Notice&) = delete;
        Notice& operator=(const Notice&) = delete;
        ~Notice() {
            if (signal_) signal_->notify();
        }
        void note(const KXScaleDriverStatus& status) { signal_ = status.signal_; }

    private:
        std::shared_ptr<KXChangeSignal> signal_;
    };
    // A write of the calibration record: recorded, and notified.
    void changed() const;
    // Tells the recorder of a set or drop; with mutex_ held.
    void recordLocked(int state, bool set) const {
        if (recorder_) recorder_->posted(state, set);
    }

    mutable std::mutex mutex_;
    std::shared_ptr<KXStatusRecorder> recorder_;
    std::shared_ptr<KXChangeSignal> ownSignal_ = std::make_shared<KXChangeSignal>();
    std::shared_ptr<KXChangeSignal> signal_ = ownSignal_;
    std::array<Slot, EDrvStateCount> slots_{};
    std::uint64_t weighSequence_ = 0;
    std::array<std::atomic<std::uint64_t>, ELineFaultKinds> lineFaults_{};
};

#endif
