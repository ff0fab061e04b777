// Test doubles for the driver's unit tests: a scripted serial peer, a recording sleep and a log
// capture. Each installs itself for the whole process while it lives and restores what was
// there before.
#ifndef XBPI_TESTS_SCRIPTED_PEER_H
#define XBPI_TESTS_SCRIPTED_PEER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kxos.h"
#include "kxserial.h"
#include "kxserialbackend.h"
#include "kxsleep.h"

namespace xbpitest {

using Bytes = std::vector<unsigned char>;

// A frame as the scale sends it: length byte, content, check byte. Computed here on its own, so
// that a fault in the driver's framing cannot hide behind the same fault in the test.
Bytes frame(const Bytes& content);
// The same frame with its check byte off by one.
Bytes badFrame(const Bytes& content);
// Concatenation, for replies made of several frames or of raw bytes.
Bytes operator+(Bytes a, const Bytes& b);

// The serial port's far end. Installed as the serial factory while it lives: every port opened
// meanwhile talks to it. Each frame the driver writes is matched against the rules in the order
// they were added; the first rule with uses left answers (its bytes go to the driver's input),
// otherwise the default answer, otherwise silence. A read waits for input on a condition
// variable, at most the port's read time-out, so the driver's thread does not spin.
class ScriptedPeer {
public:
    static constexpr int kAlways = -1;

    ScriptedPeer();
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // On a request with exactly this content (address and type byte included, no length and
    // check byte), answer `reply` (raw bytes: use frame()) `times` times.
    void on(const Bytes& request, const Bytes& reply, int times = 1);
    // On a request with this content, answer each of `replies` once, in order.
    void onSequence(const Bytes& request, const std::vector<Bytes>& replies);
    // The answer to every request no rule takes; empty: silence.
    void setDefault(const Bytes& reply);
    // Bytes that arrive unasked.
    void inject(const Bytes& bytes);
    // RS485 without auto-gating: every written byte comes back first; corruptAt >= 0 changes the
    // echo of that byte.
    void echo(bool on, int corruptAt = -1);
    // Called on the driver's thread for every frame written, before it is answered (may block).
    void onRequest(std::function<void(const Bytes& content)> hook);

    // Contents of the frames written so far, in order.
    std::vector<Bytes> requests() const;
    std::size_t count(const Bytes& request) const;
    // Every byte written, as written.
    Bytes written() const;
    std::size_t flushes() const;
    // The time-out of every read of the port's backend, in milliseconds, in order.
    std::vector<int> readTimeouts() const;
    // The reads of the port's backend that ended with nothing, each after its whole time-out.
    std::size_t emptyReads() const;
    std::size_t portsOpened() const;
    // Line settings of the last port opened.
    CIOConfig lastConfig() const;
    // Waits (bounded) until `n` frames have been written in all.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10));
    // Waits (bounded) until `predicate` holds for the requests written so far; re-checked on
    // every write and every read of the driver.
    bool waitUntil(const std::function<bool(const std::vector<Bytes>& requests)>& predicate,
                   std::chrono::milliseconds bound = std::chrono::seconds(10));
    void clearRecord();

private:
    struct State;
    class Backend;
    std::shared_ptr<State> state_;
    KXSerialFactory previous_;
};

// Holds the driver's thread inside the write of a request (every request, or only those with
// content `only`) until open(); each hold is bounded by 30 s so that a failing test cannot hang.
// Installs itself as the peer's request hook.
class RequestGate {
public:
    explicit RequestGate(ScriptedPeer& peer, Bytes only = {});
    ~RequestGate();  // opens the gate
    RequestGate(const RequestGate&) = delete;
    RequestGate& operator=(const RequestGate&) = delete;

    // Waits (bounded) until a request is held.
    bool waitUntilHeld(std::chrono::milliseconds bound = std::chrono::seconds(10));
    void open();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Deletes `owned` on a thread of its own, so that a test can watch a deletion that waits.
template <class T>
class DeletionInBackground {
public:
    explicit DeletionInBackground(std::unique_ptr<T>& owned)
        : thread_([this, &owned] {
              owned.reset();
              done_ = true;
          }) {}
    ~DeletionInBackground() { join(); }
    DeletionInBackground(const DeletionInBackground&) = delete;
    DeletionInBackground& operator=(const DeletionInBackground&) = delete;
    bool done() const { return done_; }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Replaces Sleep for the whole process: records each sleep and returns at once. A hook may run
// on each sleep (on the sleeping thread).
class SleepRecorder {
public:
    SleepRecorder();
    ~SleepRecorder();
    SleepRecorder(const SleepRecorder&) = delete;
    SleepRecorder& operator=(const SleepRecorder&) = delete;

    std::vector<unsigned long> sleeps() const;
    std::size_t count(unsigned long ms) const;
    void onSleep(std::function<void(unsigned long ms)> hook);
    void clear();

private:
    struct State;
    std::shared_ptr<State> state_;
    KXSleepFunction previous_;
};

// Sends the host log to memory with the levels 0, 2220 and 2230 active; back to standard error
// with level 0 afterwards.
class LogCapture {
public:
    explicit LogCapture(const std::string& levels = "0,2220,2230");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines as written: "path-line text".
    std::vector<std::string> lines() const;
    // The texts alone, without the source position.
    std::vector<std::string> texts() const;
    // Number of texts that begin with `prefix`.
    std::size_t count(const std::string& prefix) const;
    bool has(const std::string& prefix) const { return count(prefix) > 0; }
    // Waits (bounded, polling) until a text begins with `prefix`.
    bool waitFor(const std::string& prefix, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
    // The first line whose text begins with `prefix`, or "".
    std::string line(const std::string& prefix) const;
    void clear();

private:
    std::ostringstream out_;
};

}  // namespace xbpitest

#endif
