// The shared-line arbiter: ports that name the same line take turns on its one backend
// (rules in kxline.h and docs/serial.md).
//
// Everything the turns depend on is kept under m_; the backend is called outside the lock with
// inIo_ set, and only ever by one thread at a time: the holder, or a lone port reading its line.
#include "kxline.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "kxexc.h"
#include "kxlog.h"
#include "kxrsc.h"
#include "kxserialbackend.h"

namespace {

using Steady = std::chrono::steady_clock;

class SteadyLineClock : public KXLineClock {
public:
    TimePoint now() override { return Steady::now(); }
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint until) override {
        cv.wait_until(lock, until);
    }
    void quietRead(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int ms) override {
        const TimePoint until = Steady::now() + std::chrono::milliseconds(ms);
        while (Steady::now() < until) cv.wait_until(lock, until);
    }
};

long long msBetween(KXLineClock::TimePoint from, KXLineClock::TimePoint to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

std::shared_ptr<KXLineClock> kxSteadyLineClock() {
    static const std::shared_ptr<KXLineClock> clock = std::make_shared<SteadyLineClock>();
    return clock;
}

// ---- a port's view of the line ---------------------------------------------------------------

class KXSharedLine::Client : public KXSerialBackend {
public:
    Client(std::shared_ptr<KXSharedLine> line, int id) : line_(std::move(line)), id_(id) {}
    ~Client() override { line_->detach(id_); }

    std::size_t read(unsigned char* buffer, std::size_t max, int timeoutMs) override {
        return line_->read(id_, buffer, max, timeoutMs);
    }
    bool write(const unsigned char* bytes, std::size_t count, int timeoutMs) override {
        return line_->write(id_, bytes, count, timeoutMs);
    }
    void flushInput() override { line_->flush(id_); }

private:
    std::shared_ptr<KXSharedLine> line_;
    int id_;
};

// ---- the line ----------------------------------------------------------------------------------

KXSharedLine::KXSharedLine(std::string name, std::unique_ptr<KXSerialBackend> backend,
                           std::shared_ptr<KXLineClock> clock, KXLineSettings settings)
    : name_(std::move(name)),
      backend_(std::move(backend)),
      clock_(clock ? std::move(clock) : kxSteadyLineClock()),
      settings_(settings) {}

KXSharedLine::~KXSharedLine() = default;

std::unique_ptr<KXSerialBackend> KXSharedLine::attach(int port, int framing, int replyReads) {
    std::lock_guard<std::mutex> lock(m_);
    const int id = nextId_++;
    ports_[id].number = port;
    ports_[id].framing = framing;
    ports_[id].replyReads = replyReads > 0 ? replyReads : 0;
    if (ports_.size() > 1)
        KXLogLine(2230) << "serial line " << name_ << ": port " << port << " joins, " << ports_.size()
                        << " ports take turns";
    return std::make_unique<Client>(shared_from_this(), id);
}

KXSharedLine::Stats KXSharedLine::stats() const {
    std::lock_guard<std::mutex> lock(m_);
    return stats_;
}

int KXSharedLine::clients() const {
    std::lock_guard<std::mutex> lock(m_);
    return static_cast<int>(ports_.size());
}

int KXSharedLine::holderPort() const {
    std::lock_guard<std::mutex> lock(m_);
    return holder_ ? portOf(holder_) : 0;
}

std::size_t KXSharedLine::waiting() const {
    std::lock_guard<std::mutex> lock(m_);
    return queue_.size();
}

bool KXSharedLine::unclean() const {
    std::lock_guard<std::mutex> lock(m_);
    return unclean_;
}

int KXSharedLine::guardMs() const {
    std::lock_guard<std::mutex> lock(m_);
    return guardMsLocked();
}

std::chrono::microseconds KXSharedLine::roundTime() const {
    std::lock_guard<std::mutex> lock(m_);
    return std::chrono::microseconds(averageTurnUs_ * static_cast<long long>(ports_.size()));
}

int kxLineGuardMs(const KXLineSettings& settings, int longestReadTimeoutMs) {
    if (settings.guardMs > 0) return settings.guardMs;
    // A reply later than the window is a fault of its own; two windows of quiet let even a reply
    // that comes twice the window late die away before the next request. More would cost every
    // silent scale's turn more (a scan of 47 numbers is mostly silent turns).
    return kxLineGuardMsOfWindow(settings, static_cast<long long>(settings.replyWindowReads) * std::max(0, longestReadTimeoutMs));
}

int kxLineGuardMsOfWindow(const KXLineSettings& settings, long long longestReplyWindowMs) {
    if (settings.guardMs > 0) return settings.guardMs;
    const long long ms = 2LL * std::max(0LL, longestReplyWindowMs);
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int KXSharedLine::guardMsLocked() const {
    long long longest = 0;
    for (const auto& p : ports_)
        longest = std::max(longest, static_cast<long long>(replyReadsOf(p.first)) * p.second.readTimeoutMs);
    return kxLineGuardMsOfWindow(settings_, longest);
}

int KXSharedLine::replyReadsOf(int id) const {
    auto it = ports_.find(id);
    return it != ports_.end() && it->second.replyReads > 0 ? it->second.replyReads : settings_.replyWindowReads;
}

int KXSharedLine::longestReadMs() const {
    int longest = 0;
    for (const auto& p : ports_) longest = std::max(longest, p.second.readTimeoutMs);
    return longest;
}

bool KXSharedLine::framed(int id) const {
    auto it = ports_.find(id);
    return it != ports_.end() && it->second.framing == CIOConfig::EFramingLengthByte;
}

int KXSharedLine::portOf(int id) const {
    auto it = ports_.find(id);
    return it == ports_.end() ? 0 : it->second.number;
}

int KXSharedLine::holdMs() const {
    const long long ms = msBetween(holdStart_, clock_->now());
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// How long the holder may stay away from the line before the others may take it: twice its reply
// window, so that a holder that is only slow to come back (a loaded machine) keeps it.
static std::chrono::milliseconds awayLimit(int replyWindowReads, int readTimeoutMs) {
    return std::chrono::milliseconds(2LL * replyWindowReads * readTimeoutMs);
}

void KXSharedLine::grantNext() {
    if (holder_ != 0 || inIo_ || queue_.empty()) return;
    holder_ = queue_.front();
    queue_.pop_front();
    holdStart_ = lastActivity_ = grantedAt_ = clock_->now();
    // The new holder's exchange begins with its write; until then it has asked nothing.
    ex_ = Exchange{};
    spoiled_ = flushed_ = false;
    ++stats_.grants;
    cv_.notify_all();
}

bool KXSharedLine::replyComplete() const {
    if (!ex_.replied || spoiled_ || flushed_) return false;
    return !ex_.framed || ex_.complete;
}

void KXSharedLine::release(std::uint64_t& reason) {
    ++reason;
    const long long turnUs =
        std::chrono::duration_cast<std::chrono::microseconds>(clock_->now() - grantedAt_).count();
    averageTurnUs_ = averageTurnUs_ == 0 ? turnUs : averageTurnUs_ + (turnUs - averageTurnUs_) / 16;
    if (!replyComplete() && !ex_.written.empty()) {
        // Whatever was asked may still be answered: the next request waits for the line's quiet.
        // (A holder that asked nothing, one that closed before its request, leaves it clean.)
        late_ = ex_;
        lateSpoiled_ = spoiled_ || flushed_;
        unclean_ = true;
        quietSince_ = clock_->now();
        ++stats_.uncleanTurns;
    }
    holder_ = 0;
    if (!queue_.empty()) {
        handoverFrom_ = Steady::now();
        handoverTimed_ = true;
    }
    grantNext();
    cv_.notify_all();
}

void KXSharedLine::takeOverIfDue() {
    if (holder_ == 0 || inIo_) return;
    const Clock::TimePoint now = clock_->now();
    auto it = ports_.find(holder_);
    const int timeoutMs = it == ports_.end() ? 0 : it->second.readTimeoutMs;
    if (now - lastActivity_ < awayLimit(replyReadsOf(holder_), timeoutMs)) return;
    if (ex_.replied) {
        release(stats_.releasedAway);
    } else if (holdMs() >= settings_.holdLimitMs) {
        KXLogLine(2230) << "serial line " << name_ << ": port " << portOf(holder_) << " held the line "
                        << holdMs() << " ms without coming back; the next port takes it";
        release(stats_.releasedBound);
    }
}

KXLineClock::TimePoint KXSharedLine::nextCheck() const {
    const Clock::TimePoint now = clock_->now();
    if (holder_ == 0 || inIo_) return now + std::chrono::seconds(1);  // a notify comes first
    auto it = ports_.find(holder_);
    const int timeoutMs = it == ports_.end() ? 0 : it->second.readTimeoutMs;
    Clock::TimePoint at = lastActivity_ + awayLimit(replyReadsOf(holder_), timeoutMs);
    if (!ex_.replied) at = std::max(at, holdStart_ + std::chrono::milliseconds(settings_.holdLimitMs));
    return std::max(at, now + std::chrono::milliseconds(1));
}

bool KXSharedLine::Exchange::take(unsigned char b) {
    if (complete) return false;
    if (!replied) {
        // The holder's own bytes come back first on a two-wire bus; they are no reply.
        if (echoed < written.size() && static_cast<char>(b) == written[echoed]) {
            ++echoed;
            return true;
        }
        replied = true;
        if (echoed > 0 && echoed < written.size()) {
            // Not an echo after all: the reply began like the request.
            replyBytes = echoed;
            replyLength = 1u + static_cast<unsigned char>(written[0]);
        }
        echoed = 0;
    }
    if (replyBytes == 0) replyLength = 1u + b;
    ++replyBytes;
    if (framed && replyBytes >= replyLength) complete = true;
    return true;
}

std::size_t KXSharedLine::noteReceived(int id, const unsigned char* bytes, std::size_t n) {
    quietSince_ = clock_->now();
    for (std::size_t i = 0; i < n; ++i) {
        const bool wasReplied = ex_.replied;
        if (ex_.take(bytes[i])) {
            if (!wasReplied && ex_.replied) ++stats_.repliesByPort[portOf(id)];
            continue;
        }
        // The reply is whole: what follows is no part of it. On a shared line it would be read as
        // a telegram of its own and credited to this port's scale, or, arriving later, to the next
        // port's: it goes, and the line needs its quiet before the next request.
        if (ports_.size() < 2) return n;
        const std::size_t dropped = n - i;
        stats_.discardedBytes += dropped;
        if (!spoiled_) ++stats_.secondTelegrams;
        spoiled_ = true;
        if (!secondLogged_) {
            secondLogged_ = true;
            KXLogLine(0) << "serial line " << name_ << ": port " << portOf(id)
                         << " got more bytes after its complete reply (a telegram sent twice, or a device "
                            "that answers requests not meant for it); they are dropped, and so are further "
                            "ones, logged no more";
        } else {
            KXLogLine(2230) << "serial line " << name_ << ": port " << portOf(id) << ": " << dropped
                            << " bytes after the complete reply dropped";
        }
        return i;
    }
    return n;
}

void KXSharedLine::noteLate(const unsigned char* bytes, std::size_t n) {
    quietSince_ = clock_->now();
    for (std::size_t i = 0; i < n; ++i)
        if (!late_.take(bytes[i])) lateSpoiled_ = true;
}

std::size_t KXSharedLine::backendRead(std::unique_lock<std::mutex>& lock, unsigned char* buffer, std::size_t max,
                                      int ms) {
    inIo_ = true;
    lock.unlock();
    const std::size_t n = backend_->read(buffer, max, ms);
    lock.lock();
    inIo_ = false;
    return std::min(n, max);
}

bool KXSharedLine::discardRead(std::unique_lock<std::mutex>& lock, int ms) {
    unsigned char sink[256];
    const std::size_t n = backendRead(lock, sink, sizeof sink, std::max(0, ms));
    if (holder_ != 0) lastActivity_ = clock_->now();  // the holder is busy with the line
    if (n == 0) return false;
    stats_.discardedBytes += n;
    noteLate(sink, n);
    KXLogLine(2230) << "serial line " << name_ << ": " << n << " bytes between turns thrown away";
    return true;
}

void KXSharedLine::discardPending(std::unique_lock<std::mutex>& lock) {
    unsigned char sink[256];
    // Bounded, for a line that never stops sending: the guard handles that one.
    for (int i = 0; i < 64; ++i) {
        const std::size_t n = backendRead(lock, sink, sizeof sink, 0);
        if (n == 0) return;
        stats_.discardedBytes += n;
        noteLate(sink, n);
        KXLogLine(2230) << "serial line " << name_ << ": " << n << " bytes nobody asked for thrown away";
    }
}

void KXSharedLine::awaitQuiet(std::unique_lock<std::mutex>& lock, int id) {
    ++stats_.guards;
    const auto realStart = Steady::now();
    const Clock::TimePoint start = clock_->now();
    const Clock::TimePoint giveUp = start + std::chrono::milliseconds(settings_.holdLimitMs);
    for (;;) {
        // The late reply came whole and nothing after it: the quiet that ends a clean turn (a
        // read time-out) is enough, as after a reply in time.
        const bool lateWhole = unclean_ && late_.complete && !lateSpoiled_;
        const Clock::TimePoint quietAt = quietSince_ + std::chrono::milliseconds(lateWhole ? longestReadMs() : guardMsLocked());
        const Clock::TimePoint now = clock_->now();
        if (now >= quietAt) break;
        if (now >= giveUp) {
            ++stats_.guardsUnquiet;
            if (!unquietLogged_) {
                unquietLogged_ = true;
                KXLogLine(0) << "serial line " << name_ << ": not quiet for " << guardMsLocked() << " ms within "
                             << settings_.holdLimitMs << " ms; the request of port " << portOf(id)
                             << " goes out anyway (logged once)";
            }
            break;
        }
        // A read that finds nothing has waited its time-out (the backends' contract): the line has
        // been quiet that long. Bytes start the quiet again.
        if (!discardRead(lock, static_cast<int>(std::max(1LL, msBetween(now, std::min(quietAt, giveUp))))))
            break;
    }
    unclean_ = false;
    late_ = Exchange{};
    stats_.guardWait += Steady::now() - realStart;
}

std::size_t KXSharedLine::read(int id, unsigned char* buffer, std::size_t max, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_);
    auto self = ports_.find(id);
    if (self != ports_.end()) self->second.readTimeoutMs = timeoutMs > 0 ? timeoutMs : 0;
    const bool holding = holder_ == id;
    const bool alone = ports_.size() == 1 && holder_ == 0 && !inIo_;
    if (!holding && !alone) {
        ++stats_.quietReads;
        clock_->quietRead(lock, cv_, timeoutMs > 0 ? timeoutMs : 0);
        return 0;
    }
    const Clock::TimePoint readUntil = clock_->now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    std::size_t n = 0;
    for (;;) {
        const std::size_t got = backendRead(lock, buffer, max, timeoutMs);
        if (!holding && got > 0 && unclean_) noteLate(buffer, got);  // the guard counts from the last byte
        n = holding && got > 0 ? noteReceived(id, buffer, got) : got;
        // Bytes that were all dropped are no answer to this read: it goes on for its time-out.
        if (n > 0 || got == 0) break;
        const long long left = msBetween(clock_->now(), readUntil);
        if (left <= 0) break;
        timeoutMs = static_cast<int>(left);
    }
    if (holding) {
        lastActivity_ = clock_->now();
        if (n == 0 && ex_.replied)
            release(stats_.releasedReplied);
        else if (n == 0 && ++silentReads_ >= replyReadsOf(id))
            release(stats_.releasedSilent);
        if (holder_ == id && !queue_.empty()) {
            const int held = holdMs();
            if ((n == 0 && held >= settings_.holdLimitMs) || held >= 2 * settings_.holdLimitMs) {
                KXLogLine(2230) << "serial line " << name_ << ": port " << portOf(id) << " reached the hold bound ("
                                << held << " ms); the next port takes the line";
                if (n > 0) spoiled_ = true;  // taken while bytes still flow
                release(stats_.releasedBound);
            }
        }
    }
    grantNext();  // a port that came while the line was busy
    cv_.notify_all();
    return n;
}

bool KXSharedLine::write(int id, const unsigned char* bytes, std::size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_);
    if (holder_ == id && !queue_.empty() && holdMs() >= settings_.holdLimitMs) {
        KXLogLine(2230) << "serial line " << name_ << ": port " << portOf(id) << " reached the hold bound ("
                        << holdMs() << " ms); it waits for its next turn";
        release(stats_.releasedBound);
    }
    const bool granted = holder_ != id;
    if (granted) {
        queue_.push_back(id);
        for (;;) {
            if (holder_ == 0)
                grantNext();
            else
                takeOverIfDue();
            if (holder_ == id) break;
            clock_->waitUntil(lock, cv_, nextCheck());
        }
        if (handoverTimed_) {
            stats_.handoverWait += Steady::now() - handoverFrom_;
            ++stats_.handovers;
            handoverTimed_ = false;
        }
    }
    // A request after an unclean turn, or after an exchange of this holder that went wrong, waits
    // for the line's quiet: a late answer must not meet it.
    if (unclean_ || (!granted && (spoiled_ || flushed_))) awaitQuiet(lock, id);
    // A new hold on a shared line starts on an empty input: what is there belongs to nobody (a late
    // reply to the previous holder, a telegram nobody asked for).
    const bool flushFirst = granted && ports_.size() > 1;
    if (flushFirst) discardPending(lock);
    if (granted) holdStart_ = clock_->now();  // the hold is the holder's use of the line, not its wait for quiet
    ++stats_.exchanges;
    ++stats_.exchangesByPort[portOf(id)];
    ex_ = Exchange{};
    ex_.written.assign(reinterpret_cast<const char*>(bytes), count);
    ex_.framed = framed(id);
    silentReads_ = 0;
    spoiled_ = flushed_ = false;
    inIo_ = true;
    lock.unlock();
    if (flushFirst) backend_->flushInput();
    const bool ok = backend_->write(bytes, count, timeoutMs);
    lock.lock();
    inIo_ = false;
    lastActivity_ = clock_->now();
    cv_.notify_all();
    return ok;
}

void KXSharedLine::flush(int id) {
    std::unique_lock<std::mutex> lock(m_);
    const bool alone = ports_.size() == 1 && holder_ == 0 && !inIo_;
    if (holder_ != id && !alone) {
        ++stats_.ignoredFlushes;  // the input may hold the holder's reply
        return;
    }
    // The holder throws away what it read: its exchange went wrong, and more of it may follow.
    if (holder_ == id && ex_.replied) flushed_ = true;
    inIo_ = true;
    lock.unlock();
    backend_->flushInput();
    lock.lock();
    inIo_ = false;
    grantNext();
    cv_.notify_all();
}

void KXSharedLine::detach(int id) {
    std::lock_guard<std::mutex> lock(m_);
    for (auto it = queue_.begin(); it != queue_.end();) it = *it == id ? queue_.erase(it) : it + 1;
    if (holder_ == id) {
        KXLogLine(2230) << "serial line " << name_ << ": port " << portOf(id) << " closed while holding the line";
        // A port empties its input as it closes: that throws away no reply that was whole.
        if (ex_.framed && ex_.complete) flushed_ = false;
        release(stats_.releasedClosed);
    }
    ports_.erase(id);
    cv_.notify_all();
}

// ---- the lines of the process ----------------------------------------------------------------

namespace {

struct LineEntry {
    std::weak_ptr<KXSharedLine> line;
    CIOConfig config;
};

struct Lines {
    std::mutex m;
    std::condition_variable opened;  // a name left `opening`
    std::map<std::string, LineEntry> byName;
    std::set<std::string> opening;   // names whose first port is opening the line right now
    std::shared_ptr<KXLineClock> clock;
};

Lines& lines() {
    static Lines l;
    return l;
}

bool sameLineSettings(const CIOConfig& a, const CIOConfig& b) {
    return a.ulBaudrate() == b.ulBaudrate() && a.nDataBits() == b.nDataBits() &&
           std::toupper(static_cast<unsigned char>(a.chParity())) == std::toupper(static_cast<unsigned char>(b.chParity())) &&
           a.nStopBits() == b.nStopBits();
}

std::string settingsText(const CIOConfig& c) {
    return std::to_string(c.ulBaudrate()) + " " + std::to_string(c.nDataBits()) + c.chParity() +
           std::to_string(c.nStopBits());
}

// The running line of `name`, checked against `config`; null when there is none.
std::unique_ptr<KXSerialBackend> attachRunning(Lines& l, const std::string& name, const CIOConfig& config) {
    auto it = l.byName.find(name);
    if (it == l.byName.end()) return nullptr;
    std::shared_ptr<KXSharedLine> line = it->second.line.lock();
    if (!line) {
        l.byName.erase(it);
        return nullptr;
    }
    if (!sameLineSettings(it->second.config, config))
        throw KXExternalException(__FILE__, __LINE__, nullptr, 3,
                                  "cannot open serial port " + std::to_string(config.nComPort()) + " (" + name +
                                      ") at " + settingsText(config) + ": another port uses that line at " +
                                      settingsText(it->second.config));
    return line->attach(config.nComPort(), config.nFraming(), config.lineTiming().replyReads);
}

}  // namespace

std::unique_ptr<KXSerialBackend> kxAttachSharedLine(const std::string& name, const CIOConfig& config,
                                                    const std::function<std::unique_ptr<KXSerialBackend>()>& open) {
    Lines& l = lines();
    std::shared_ptr<KXLineClock> clock;
    {
        std::unique_lock<std::mutex> lock(l.m);
        // Ports that start together wait for the first one's open: a second open of the device
        // would find it busy.
        l.opened.wait(lock, [&] { return l.opening.count(name) == 0; });
        if (std::unique_ptr<KXSerialBackend> client = attachRunning(l, name, config)) return client;
        l.opening.insert(name);
        clock = l.clock;
    }
    // Opened outside the lock, so that other lines are not held up: a network line may take
    // seconds to answer.
    const auto doneOpening = [&] {
        l.opening.erase(name);
        l.opened.notify_all();
    };
    std::unique_ptr<KXSerialBackend> backend;
    KXLineSettings settings;
    try {
        backend = open();
        settings.holdLimitMs = static_cast<int>(
            KXRscLong::find("HOST", "SERIAL", "lineHoldMs", settings.holdLimitMs,
                            "longest hold of a shared serial line by one port while others wait, in ms", "10-60000"));
        settings.guardMs = static_cast<int>(
            KXRscLong::find("HOST", "SERIAL", "lineGuardMs", settings.guardMs,
                            "quiet a serial line needs after a turn without a complete reply before the next "
                            "request, in ms (0: two reply windows)",
                            "0-60000"));
    } catch (...) {
        std::lock_guard<std::mutex> lock(l.m);
        doneOpening();
        throw;
    }
    // Registered in the same step that lets the waiting ports look again.
    std::lock_guard<std::mutex> lock(l.m);
    doneOpening();
    if (!backend) return nullptr;
    auto line = std::make_shared<KXSharedLine>(name, std::move(backend), clock, settings);
    l.byName[name] = LineEntry{line, config};
    return line->attach(config.nComPort(), config.nFraming(), config.lineTiming().replyReads);
}

std::shared_ptr<KXSharedLine> kxFindSharedLine(const std::string& name) {
    Lines& l = lines();
    std::lock_guard<std::mutex> lock(l.m);
    auto it = l.byName.find(name);
    return it == l.byName.end() ? nullptr : it->second.line.lock();
}

std::shared_ptr<KXLineClock> kxSetLineClock(std::shared_ptr<KXLineClock> clock) {
    Lines& l = lines();
    std::lock_guard<std::mutex> lock(l.m);
    std::shared_ptr<KXLineClock> previous = std::move(l.clock);
    l.clock = std::move(clock);
    return previous;
}

std::string kxLineName(const std::string& portText) {
    if (portText.empty() || portText[0] != '/') return portText;
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::canonical(portText, ec);
    return ec ? portText : resolved.string();
}
