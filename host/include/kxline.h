// A serial line that several ports share: the host's arbiter between CBasisIO and a backend.
//
// On an RS485 bus several scales hang on one pair of wires, each answering only the frames with its
// own address. A driver knows nothing of the others, so the host lets them take turns: every port
// that names the same line gets a client of one KXSharedLine, which owns the one open backend.
//
// The rules (serial.md in the installed docs, share/doc/xbpi_driver/, "Several scales on one line"):
// * A port's write waits until the line is free and it is first in line (first come, first
//   served), then the port holds the line for its exchange. Bytes that arrive go to the holder only.
// * The holder keeps the line while it writes and reads. It releases it when one of its reads times
//   out after bytes of its reply arrived (the reply is complete and the line quiet), or, when no
//   reply comes, after the reply window of silent reads (three: the driver reads a reply's length
//   byte up to three times), so that a late reply cannot meet the next port's request.
// * A holder that stays away from the line with its reply in (a driver that pauses between status
//   polls) gives the line up once it has been away for twice its reply window and others wait.
// * In any case the hold ends at the bound (holdLimitMs, 1000 ms by default) when others wait: at
//   the holder's next write or next quiet read; a holder that does nothing at all loses the line once
//   it has been away for twice its reply window; a line that never goes quiet, at twice the bound.
// * Another port's read, while the line is held or shared, waits its time-out and returns nothing,
//   as on a quiet line. A port that is alone on its line reads it directly, so a lone driver sees
//   the line exactly as a private one (telegrams nobody asked for included).
// * Flushing: the holder's flush empties the line's input; another port's flush empties only its
//   own buffer, so it cannot throw away the holder's reply. When the line passes to another port,
//   what is left in the input (it belongs to nobody) is thrown away first.
// * RS485 echo: the holder's own bytes coming back are recognised (they repeat what it wrote) and
//   do not count as its reply; it reads them as on a private line.
// * A port that closes while holding the line releases it; the line closes with its last port.
// Replies carry no address, so a reply that comes too late, or twice, would be taken for the next
// port's. Hence the rules of clean turns (serial.md, "Clean turns"):
// * A turn that ends without a complete reply (no reply in the window, a reply cut short, one
//   the driver threw away, more than one telegram) leaves the line unclean. Before the next
//   request goes out on an unclean line, the line must have been quiet for the guard time
//   (guardMs; by default twice the longest reply window of its ports); what arrives
//   meanwhile is read and thrown away; once that is the whole late reply (framed ports) and nothing
//   follows it, a read time-out of quiet is enough. That holds for a port alone on its line too
//   (its reads between requests still get what comes).
// * On a shared line, what has arrived when a new holder is about to write belongs to nobody: it
//   is read, counted and thrown away before the request goes out.
// * On a shared line whose ports delimit their frames by a length byte (CIOConfig::nFraming),
//   the reply is complete when its last byte is in; what follows within the same exchange is a
//   second telegram: it is not handed to the holder, it is counted, logged once per line, and
//   makes the line unclean.
// * A line that does not go quiet within the hold bound gets the request anyway (logged once).
#ifndef KX_KXLINE_H
#define KX_KXLINE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kxserial.h"
#include "kxserialbackend.h"

// The time the arbiter measures holds with, and how its waits pass. Tests give it a clock of their
// own so that no test waits for a real second.
class KXLineClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~KXLineClock() = default;
    virtual TimePoint now() = 0;
    // Waits on `cv` (with `lock` held) until notified or until `until` has come; may return early.
    virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint until) = 0;
    // The wait of a read that the line does not serve (another port holds it): `ms` of quiet.
    virtual void quietRead(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int ms) = 0;
};

// The real clock: std::chrono::steady_clock and real waits.
std::shared_ptr<KXLineClock> kxSteadyLineClock();

struct KXLineSettings {
    int holdLimitMs = 1000;   // the bound on one port's hold while others wait
    // Silent reads after a request before a missing reply is given up, for ports whose driver does
    // not publish its own (KXLineTiming::replyReads).
    int replyWindowReads = 3;
    // Quiet the line needs after an unclean turn before the next request; 0: derived, twice the
    // longest reply window (replyWindowReads times a read time-out) of the line's ports.
    int guardMs = 0;
};

// The guard time derived from the longest read time-out of a line's ports.
int kxLineGuardMs(const KXLineSettings& settings, int longestReadTimeoutMs);
// The same from the longest reply window (reply reads times read time-out) of a line's ports.
int kxLineGuardMsOfWindow(const KXLineSettings& settings, long long longestReplyWindowMs);

class KXSharedLine : public std::enable_shared_from_this<KXSharedLine> {
public:
    struct Stats {
        std::uint64_t grants = 0;          // the line given to a port that did not hold it
        std::uint64_t handovers = 0;       // of these, to another port than the previous holder
        std::uint64_t exchanges = 0;       // writes by the holder
        std::uint64_t releasedReplied = 0; // released at a quiet read after the reply
        std::uint64_t releasedSilent = 0;  // released after the reply window passed without a reply
        std::uint64_t releasedAway = 0;    // released while the holder stayed away from the line
        std::uint64_t releasedBound = 0;   // released at the bound
        std::uint64_t releasedClosed = 0;  // the holder's port closed
        std::uint64_t quietReads = 0;      // reads answered "nothing" because another port held the line
        std::uint64_t ignoredFlushes = 0;  // flushes of ports that did not hold the line
        std::uint64_t uncleanTurns = 0;    // turns that ended without a complete reply
        std::uint64_t guards = 0;          // requests that first waited for the line to be quiet
        std::uint64_t guardsUnquiet = 0;   // of these, the ones the line never gave its quiet
        std::uint64_t discardedBytes = 0;  // bytes between turns or before a request, thrown away
        std::uint64_t secondTelegrams = 0; // exchanges whose reply was followed by more bytes
        std::chrono::nanoseconds guardWait{0};     // time requests waited for the guard, summed
        std::chrono::nanoseconds handoverWait{0};  // release to the next holder's write, summed
        std::map<int, std::uint64_t> exchangesByPort;  // exchanges per port number
        std::map<int, std::uint64_t> repliesByPort;    // of these, the ones that bytes answered
    };

    // Takes the backend; `name` is for the log.
    KXSharedLine(std::string name, std::unique_ptr<KXSerialBackend> backend,
                 std::shared_ptr<KXLineClock> clock = kxSteadyLineClock(), KXLineSettings settings = {});
    ~KXSharedLine();
    KXSharedLine(const KXSharedLine&) = delete;
    KXSharedLine& operator=(const KXSharedLine&) = delete;

    // A new client for the port `port` (for the log and the statistics) whose frames are delimited
    // as `framing` says (CIOConfig::EFraming). The client keeps the line alive. Must be called on a
    // line owned by a std::shared_ptr.
    // `replyReads`: the reads without a byte after which the port's driver gives a reply up, as it
    // publishes it (KXLineTiming); 0 for a driver that says nothing: the line's replyWindowReads.
    std::unique_ptr<KXSerialBackend> attach(int port, int framing = CIOConfig::EFramingNone, int replyReads = 0);

    const std::string& name() const { return name_; }
    Stats stats() const;
    int clients() const;
    // The port number of the holder, or 0 when the line is free.
    int holderPort() const;
    // Ports waiting in their write for their turn.
    std::size_t waiting() const;
    // True while the last turn's end leaves the next request to wait for the guard.
    bool unclean() const;
    // The guard time now (settings, or derived from the ports' read time-outs).
    int guardMs() const;
    // How long a port waits from one of its turns to the next while every port takes turns: the
    // average turn of the last ones (grant to release) times the number of ports; zero before the
    // first turn ended. A host that expects a fresh reply from each port in every round scales its
    // patience with it.
    std::chrono::microseconds roundTime() const;

private:
    class Client;
    friend class Client;
    using Clock = KXLineClock;

    // Each runs under m_; the client id is a number of this line.
    std::size_t read(int id, unsigned char* buffer, std::size_t max, int timeoutMs);
    bool write(int id, const unsigned char* bytes, std::size_t count, int timeoutMs);
    void flush(int id);
    void detach(int id);

    void release(std::uint64_t& reason);
    void grantNext();
    void takeOverIfDue();
    Clock::TimePoint nextCheck() const;
    // Takes the holder's bytes into the exchange; returns how many of them are the holder's (the
    // rest follows a complete reply and is dropped).
    std::size_t noteReceived(int id, const unsigned char* bytes, std::size_t n);
    bool replyComplete() const;
    bool framed(int id) const;
    int guardMsLocked() const;
    int longestReadMs() const;
    // Bytes that arrived between turns: they count for the quiet and for the late reply.
    void noteLate(const unsigned char* bytes, std::size_t n);
    // One read of at most `ms`; what it brings is thrown away. True when bytes came. The backend
    // call runs outside the lock.
    bool discardRead(std::unique_lock<std::mutex>& lock, int ms);
    // Reads and throws away what has arrived already.
    void discardPending(std::unique_lock<std::mutex>& lock);
    // Before a request on an unclean line: waits until the line has been quiet for the guard.
    void awaitQuiet(std::unique_lock<std::mutex>& lock, int id);
    std::size_t backendRead(std::unique_lock<std::mutex>& lock, unsigned char* buffer, std::size_t max, int ms);
    int holdMs() const;
    int portOf(int id) const;
    // The reply reads of port `id`: its driver's, or the line's replyWindowReads.
    int replyReadsOf(int id) const;

    const std::string name_;
    std::unique_ptr<KXSerialBackend> backend_;
    std::shared_ptr<KXLineClock> clock_;
    const KXLineSettings settings_;

    mutable std::mutex m_;
    std::condition_variable cv_;
    struct Port {
        int number = 0;
        int readTimeoutMs = 10;
        int framing = CIOConfig::EFramingNone;
        int replyReads = 0;  // 0: the line's replyWindowReads
    };
    std::map<int, Port> ports_;
    int nextId_ = 1;
    std::deque<int> queue_;  // ids waiting in their write, first come first
    int holder_ = 0;          // id, 0: free
    bool inIo_ = false;       // a backend call is running (outside the lock)
    Clock::TimePoint holdStart_{};
    Clock::TimePoint grantedAt_{};
    long long averageTurnUs_ = 0;  // moving average over about 16 turns
    Clock::TimePoint lastActivity_{};
    // handoverWait: from a release with ports waiting to the next holder's write (real time)
    std::chrono::steady_clock::time_point handoverFrom_{};
    bool handoverTimed_ = false;
    // What a port asked and what has come back of it.
    struct Exchange {
        std::string written;
        bool framed = false;
        std::size_t echoed = 0;        // bytes that repeat the request (RS485 echo)
        bool replied = false;          // a byte that is no echo came
        std::size_t replyBytes = 0;    // bytes of the reply (after the echo) so far
        std::size_t replyLength = 0;   // framed: the reply's whole length once its first byte came
        bool complete = false;         // framed: the reply's last byte is in
        // Takes one received byte; false when it lies beyond the complete reply.
        bool take(unsigned char b);
    };
    Exchange ex_;                  // the holder's
    int silentReads_ = 0;
    bool spoiled_ = false;         // the exchange cannot count as a clean one
    bool flushed_ = false;         // the holder threw away what it read of its reply
    // The exchange that left the line unclean, while its late bytes come: once its reply is
    // whole (and nothing follows it), a read time-out of quiet is enough.
    Exchange late_;
    bool lateSpoiled_ = false;
    // between turns
    bool unclean_ = false;
    Clock::TimePoint quietSince_{};  // the last byte seen, or the end of the unclean turn
    bool secondLogged_ = false;
    bool unquietLogged_ = false;
    Stats stats_;
};

// The shared line of `name`, opened with `open` when no port uses it yet. Ports of one line must
// agree on the line settings (baud rate, data bits, parity, stop bits): a port that asks for others
// gets KXExternalException type 3. `open` may throw; then nothing is registered.
std::unique_ptr<KXSerialBackend> kxAttachSharedLine(const std::string& name, const CIOConfig& config,
                                                    const std::function<std::unique_ptr<KXSerialBackend>()>& open);
// The open line of that name, or null; for statistics.
std::shared_ptr<KXSharedLine> kxFindSharedLine(const std::string& name);
// The name under which a port's line is shared: a device path with its links resolved (two paths
// of one device are one line), other port texts as they are.
std::string kxLineName(const std::string& portText);
// The clock for lines opened from now on; null restores the real one. Returns the previous one.
std::shared_ptr<KXLineClock> kxSetLineClock(std::shared_ptr<KXLineClock> clock);

#endif
