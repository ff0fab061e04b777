/*
 * Replaces the serial port, the sleep function and the log output with versions a test can script
 * and watch. ScriptedPeer installs a serial factory whose Backend records each written frame, runs
 * the hook and queues the matching reply for read(). RequestGate uses that hook to stop a writer
 * until the test lets it go. ScriptedPeer and SleepRecorder put the previous function back when
 * destroyed, so nested ones must end in reverse order; LogCapture returns the log to fixed
 * settings.
 */
#include "scripted_peer.h"

#include <deque>
#include <iostream>

#include "kxlog.h"
#include "kxserialbackend.h"
#include "kxsleep.h"

namespace xbpitest {

// The length byte counts itself and the content but not the checksum: content 10 20 (hex) gives 03
// 10 20 33, with 03+10+20=33. Content may hold at most 254 bytes, or the length no longer fits in
// its byte.
Bytes frame(const Bytes& content) {
    Bytes out;
    out.push_back(static_cast<unsigned char>(content.size() + 1));
    out.insert(out.end(), content.begin(), content.end());
    unsigned sum = 0;
    for (unsigned char b : out) sum += b;
    out.push_back(static_cast<unsigned char>(sum & 0xFF));
    return out;
}

Bytes badFrame(const Bytes& content) {
    Bytes out = frame(content);
    out.back() = static_cast<unsigned char>(out.back() + 1);
    return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Shared by the peer, the installed factory and each open Backend, so a port that outlives the
// peer still works on live data. m guards all fields.
struct ScriptedPeer::State {
    struct Rule {
        Bytes request;
        Bytes reply;
        // Counts down while positive; 0 is used up, a negative value has no limit.
        int usesLeft;
    };

    mutable std::mutex m;
    std::condition_variable cv;
    std::deque<unsigned char> input;
    std::vector<Rule> rules;
    Bytes defaultReply;
    bool echo = false;
    // Position within each single write, not in the whole stream; -1 leaves the echo as it is.
    int corruptAt = -1;
    std::function<void(const Bytes&)> hook;

    Bytes pending;  // written bytes not yet a whole frame
    Bytes written;
    std::vector<Bytes> requests;
    std::size_t flushes = 0;
    std::vector<int> readTimeouts;
    std::size_t emptyReads = 0;
    std::size_t portsOpened = 0;
    CIOConfig lastConfig;

    // Called with m held; answers one whole frame.
    void answer(const Bytes& content) {
        // The first rule in the order added that still has uses wins. After onSequence(q, {A, B})
        // the requests q get A, then B, then the default reply; an empty default queues nothing.
        for (Rule& r : rules) {
            if (r.usesLeft != 0 && r.request == content) {
                if (r.usesLeft > 0) --r.usesLeft;
                input.insert(input.end(), r.reply.begin(), r.reply.end());
                return;
            }
        }
        input.insert(input.end(), defaultReply.begin(), defaultReply.end());
    }
};

class ScriptedPeer::Backend : public KXSerialBackend {
public:
    explicit Backend(std::shared_ptr<State> state) : s_(std::move(state)) {}

    // Waits until some input is there, not until max bytes are, so it may return fewer. The wait
    // gives up m, so write() and inject() can add input meanwhile.
    std::size_t read(unsigned char* buffer, std::size_t max, int timeoutMs) override {
        std::unique_lock<std::mutex> lock(s_->m);
        s_->readTimeouts.push_back(timeoutMs);
        s_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !s_->input.empty(); });
        std::size_t n = 0;
        while (n < max && !s_->input.empty()) {
            buffer[n++] = s_->input.front();
            s_->input.pop_front();
        }
        if (n == 0) ++s_->emptyReads;
        s_->cv.notify_all();
        return n;
    }

    bool write(const unsigned char* bytes, std::size_t count, int) override {
        std::vector<Bytes> frames;
        std::function<void(const Bytes&)> hook;
        {
            std::lock_guard<std::mutex> lock(s_->m);
            s_->written.insert(s_->written.end(), bytes, bytes + count);
            if (s_->echo) {
                for (std::size_t i = 0; i < count; ++i) {
                    unsigned char b = bytes[i];
                    // Changes the echo only; written keeps the true byte. With corruptAt 1, 03 10
                    // 20 33 comes back as 03 4A 20 33.
                    if (static_cast<int>(i) == s_->corruptAt) b = static_cast<unsigned char>(b ^ 0x5A);
                    s_->input.push_back(b);
                }
            }
            s_->pending.insert(s_->pending.end(), bytes, bytes + count);
            // A frame may arrive over several writes. With 03 10 20 33 02 pending, l is 3, the
            // content is 10 20, four bytes go and 02 waits for the rest. The checksum is dropped
            // without a check.
            while (!s_->pending.empty() && s_->pending.size() >= s_->pending[0] + 1u) {
                std::size_t l = s_->pending[0];
                Bytes content(s_->pending.begin() + 1, s_->pending.begin() + static_cast<long>(l));
                s_->pending.erase(s_->pending.begin(), s_->pending.begin() + static_cast<long>(l) + 1);
                s_->requests.push_back(content);
                frames.push_back(content);
            }
            hook = s_->hook;
        }
        for (const Bytes& content : frames) {
            // Runs without m, because a hook that calls the peer, such as inject(), would
            // otherwise deadlock on it. The answer is queued only after the hook returns, which
            // lets RequestGate hold a reply back.
            if (hook) hook(content);
            std::lock_guard<std::mutex> lock(s_->m);
            s_->answer(content);
        }
        s_->cv.notify_all();
        return true;
    }

    // Drops replies not read yet; a partly written frame in pending is kept.
    void flushInput() override {
        std::lock_guard<std::mutex> lock(s_->m);
        s_->input.clear();
        ++s_->flushes;
        s_->cv.notify_all();
    }

private:
    std::shared_ptr<State> s_;
};

ScriptedPeer::ScriptedPeer() : state_(std::make_shared<State>()) {
    std::shared_ptr<State> state = state_;
    previous_ = kxSetSerialFactory([state](const CIOConfig& config) -> std::unique_ptr<KXSerialBackend> {
        {
            std::lock_guard<std::mutex> lock(state->m);
            ++state->portsOpened;
            state->lastConfig = config;
        }
        return std::make_unique<Backend>(state);
    });
}

ScriptedPeer::~ScriptedPeer() { kxSetSerialFactory(previous_); }

// Rules are only added: a second rule for the same request gets its turn once the first is used
// up, so never after one without a limit.
void ScriptedPeer::on(const Bytes& request, const Bytes& reply, int times) {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->rules.push_back({request, reply, times});
}

void ScriptedPeer::onSequence(const Bytes& request, const std::vector<Bytes>& replies) {
    for (const Bytes& r : replies) on(request, r, 1);
}

void ScriptedPeer::setDefault(const Bytes& reply) {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->defaultReply = reply;
}

void ScriptedPeer::inject(const Bytes& bytes) {
    {
        std::lock_guard<std::mutex> lock(state_->m);
        state_->input.insert(state_->input.end(), bytes.begin(), bytes.end());
    }
    state_->cv.notify_all();
}

void ScriptedPeer::echo(bool on, int corruptAt) {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->echo = on;
    state_->corruptAt = corruptAt;
}

// There is one hook: a new one replaces the last, also that of a RequestGate. A write in progress
// keeps the copy it took.
void ScriptedPeer::onRequest(std::function<void(const Bytes&)> hook) {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->hook = std::move(hook);
}

std::vector<Bytes> ScriptedPeer::requests() const {
    std::lock_guard<std::mutex> lock(state_->m);
    return state_->requests;
}

std::size_t ScriptedPeer::count(const Bytes& request) const {
    std::lock_guard<std::mutex> lock(state_->m);
    std::size_t n = 0;
    for (const Bytes& r : state_->requests) n += (r == request);
    return n;
}

Bytes ScriptedPeer::written() const {
    std::lock_guard<std::mutex> lock(state_->m);
    return state_->written;
}

std::size_t ScriptedPeer::flushes() const {
    std::lock_guard<std::mutex> lock(state_->m);
    return state_->flushes;
}

std::vector<int> ScriptedPeer::readTimeouts() const {
    std::lock_guard<std::mutex> lock(state_->m);
    return state_->readTimeouts;
}

std::size_t ScriptedPeer::emptyReads() const {
    std::lock_guard<std::mutex> lock(state_->m);
    return state_->emptyReads;
}

std::size_t ScriptedPeer::portsOpened() const {
    std::lock_guard<std::mutex> lock(state_->m);
    return state_->portsOpened;
}

CIOConfig ScriptedPeer::lastConfig() const {
    std::lock_guard<std::mutex> lock(state_->m);
    return state_->lastConfig;
}

bool ScriptedPeer::waitForRequests(std::size_t n, std::chrono::milliseconds bound) {
    return waitUntil([n](const std::vector<Bytes>& r) { return r.size() >= n; }, bound);
}

// The predicate runs with m held, so it must use only the list it is given and not call the peer.
bool ScriptedPeer::waitUntil(const std::function<bool(const std::vector<Bytes>&)>& predicate,
                             std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(state_->m);
    return state_->cv.wait_for(lock, bound, [&] { return predicate(state_->requests); });
}

// Rules, hook, unread input, a partial frame, portsOpened and lastConfig stay; only the record of
// the traffic goes.
void ScriptedPeer::clearRecord() {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->requests.clear();
    state_->written.clear();
    state_->flushes = 0;
    state_->readTimeouts.clear();
    state_->emptyReads = 0;
}

struct SleepRecorder::State {
    mutable std::mutex m;
    std::vector<unsigned long> sleeps;
    std::function<void(unsigned long)> hook;
};

// The installed function returns without sleeping unless the hook waits; it runs the hook after
// releasing m, so the hook may call sleeps() or count().
SleepRecorder::SleepRecorder() : state_(std::make_shared<State>()) {
    std::shared_ptr<State> state = state_;
    previous_ = setSleepFunction([state](unsigned long ms) {
        std::function<void(unsigned long)> hook;
        {
            std::lock_guard<std::mutex> lock(state->m);
            state->sleeps.push_back(ms);
            hook = state->hook;
        }
        if (hook) hook(ms);
    });
}

SleepRecorder::~SleepRecorder() { setSleepFunction(previous_); }

std::vector<unsigned long> SleepRecorder::sleeps() const {
    std::lock_guard<std::mutex> lock(state_->m);
    return state_->sleeps;
}

std::size_t SleepRecorder::count(unsigned long ms) const {
    std::lock_guard<std::mutex> lock(state_->m);
    std::size_t n = 0;
    for (unsigned long s : state_->sleeps) n += (s == ms);
    return n;
}

void SleepRecorder::onSleep(std::function<void(unsigned long)> hook) {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->hook = std::move(hook);
}

void SleepRecorder::clear() {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->sleeps.clear();
}

LogCapture::LogCapture(const std::string& levels) {
    kxHostLog->toStream(out_);
    kxHostLog->setLevels(levels);
    kxHostLog->collapseRepeats(false);  // tests count the driver's own records
}

// Sets fixed values rather than those found before. out_ is destroyed after this body, so the log
// must have left it by then.
LogCapture::~LogCapture() {
    kxHostLog->setLevels("0");
    kxHostLog->collapseRepeats(true);
    kxHostLog->toStandardError();
}

std::vector<std::string> LogCapture::lines() const {
    std::string all;
    {
        // Other threads may be logging into out_, so it is copied under the log's own mutex and
        // split afterwards.
        IpcGuard guard(kxHostLog->mtxSem());
        all = out_.str();
    }
    std::vector<std::string> out;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
        // Cuts through the first blank: "a b c" gives "b c". A line without one gives an empty
        // text, so the entries match lines() one for one.
        std::size_t blank = line.find(' ');
        out.push_back(blank == std::string::npos ? std::string() : line.substr(blank + 1));
    }
    return out;
}

std::size_t LogCapture::count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const std::string& t : texts()) n += (t.compare(0, prefix.size(), prefix) == 0);
    return n;
}

std::string LogCapture::line(const std::string& prefix) const {
    for (const std::string& line : lines()) {
        std::size_t blank = line.find(' ');
        if (blank != std::string::npos && line.compare(blank + 1, prefix.size(), prefix) == 0) return line;
    }
    return "";
}

void LogCapture::clear() {
    IpcGuard guard(kxHostLog->mtxSem());
    out_.str("");
    out_.clear();
}

// held and open are never set back, so a gate works once. The hook shares this state and may stay
// in the peer after the gate is gone; the destructor opened it, so requests then pass at once.
struct RequestGate::State {
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    bool open = false;
};

RequestGate::RequestGate(ScriptedPeer& peer, Bytes only) : state_(std::make_shared<State>()) {
    std::shared_ptr<State> state = state_;
    peer.onRequest([state, only](const Bytes& content) {
        if (!only.empty() && content != only) return;
        std::unique_lock<std::mutex> lock(state->m);
        if (state->open) return;
        state->held = true;
        state->cv.notify_all();
        // Blocks the writing thread; after 30 s the write goes on with the gate still shut, so a
        // failing test does not hang.
        state->cv.wait_for(lock, std::chrono::seconds(30), [&] { return state->open; });
    });
}

RequestGate::~RequestGate() { open(); }

bool RequestGate::waitUntilHeld(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(state_->m);
    return state_->cv.wait_for(lock, bound, [&] { return state_->held; });
}

void RequestGate::open() {
    {
        std::lock_guard<std::mutex> lock(state_->m);
        state_->open = true;
    }
    state_->cv.notify_all();
}

bool LogCapture::waitFor(const std::string& prefix, std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!has(prefix)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace xbpitest
