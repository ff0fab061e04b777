// A serial line over a TCP connection: tcp:// and socket:// (raw bytes), and the connection under
// rfc2217:// (serial_rfc2217.cpp adds the Telnet codec).
//
// Opening resolves the host name once and connects, bounded by kConnectTimeoutMs over all the
// addresses the name has; a name that does not resolve, a refused connection or no connection in
// time is the open failure, as a missing device is for a local port.
//
// The socket: non-blocking, TCP_NODELAY (a telegram goes out at once, not after the previous
// one's acknowledgement), keep-alive after kKeepIdleS idle seconds with kKeepCount probes
// kKeepIntervalS apart, and TCP_USER_TIMEOUT kUserTimeoutMs for data that is never acknowledged:
// the driver writes every 100 ms, so the connection is never idle and keep-alive alone would not
// fire. A device server that vanishes without a FIN is noticed within about 10 s. Received data
// is acknowledged at once (TcpLine::received, below). The system calls are socket.h's (on
// Windows the probe count is the system's and TCP_MAXRT stands for TCP_USER_TIMEOUT).
//
// Receiving: through the same coalescer as a local port (rx_coalesce.h, [HOST/SERIAL]
// rxBatchChars). A device server that passes every byte on as it comes (ser2net with
// `chardelay: false`) sends a segment per character; read one by one that is a wake-up, a
// receive and an acknowledgement per byte. While a reply flows, a read lets its segments gather
// in the socket and takes them in one receive; the first byte after a quiet line still comes at
// once, no wait passes the read's time-out, and the bytes come whole and in order. As every
// receive is acknowledged at once, a server that holds the rest of a reply for our
// acknowledgement (Nagle's rule, ser2net's default) gets it at each of these receives and sends
// what it held in one segment.
//
// Waiting for a reply: for kReplyWindowMs after a write (or the driver's own reply window, its
// published reply reads times its read time-out, where that is longer), a read waits at least
// until the window ends, whatever the caller's time-out (once data is there it returns at once,
// as always). On a
// local port the bytes of a reply come one character time apart; behind a device server they come
// in TCP segments, as the server's own timer and the scheduling of one more process and the
// network let them, so the first bytes may come later than the driver's 3 reads of 10 ms allow
// and a reply may pause for longer than its 10 ms between bytes. The window covers a weighing's
// exchange: the request (7 bytes, 8 ms at 9600 baud) and its reply (21 bytes, 24 ms), so the read
// after the reply (the silence the driver listens to between exchanges) starts near the window's
// end and keeps its own time-out: an answering scale costs no time, a silent one up to
// kReplyWindowMs per request.
//
// A lost connection (end of file, reset, time-out) is logged once at level 0, "serial port
// tcp://HOST:PORT gone: REASON; reconnecting". Then the line behaves like an unplugged adapter:
// reads wait their time-out and return nothing, writes fail. Reconnecting runs inside reads,
// non-blocking, so no read waits longer than its time-out: the first attempt kFirstRetryMs after
// the loss, each failed one doubling the pause up to kMaxRetryMs (failed attempts are logged at
// level 2230 only). The pause starts again from kFirstRetryMs only once a connection has
// delivered data, so a server that accepts and closes at once is not hammered. When a connection
// is up again, "serial port tcp://HOST:PORT back" is logged once at level 0.
//
// Nothing stale after a reconnection: what the device server read from the serial line while we
// were away answers requests of the old connection (the scale answered into the void, and the
// server passes it on when a client comes). So on a connection that replaces a lost one, bytes
// that arrive before the host has written anything are dropped, for at most kStaleWindowMs (a
// host that only listens gets its data after that). The first connection keeps everything.
//
// The resolved addresses are kept: a name is not looked up again while the driver runs (a look-up
// can block for seconds).
#include "serial_tcp.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "kxlinestate.h"
#include "kxlog.h"
#include "kxserialbackend.h"
#include "rx_coalesce.h"
#include "serial_line.h"
#include "socket.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnectTimeoutMs = 3000;
constexpr int kFirstRetryMs = 150;
constexpr int kMaxRetryMs = 2000;
constexpr int kKeepIdleS = 4;
constexpr int kKeepIntervalS = 2;
constexpr int kKeepCount = 3;
constexpr unsigned kUserTimeoutMs = 10000;
const kxsock::Tuning kTuning{kKeepIdleS, kKeepIntervalS, kKeepCount, kUserTimeoutMs};
constexpr std::size_t kMaxFlushBytes = 64 * 1024;  // a flush ends even if the peer never stops sending
constexpr int kStaleWindowMs = 1000;
constexpr int kReplyWindowMs = kxTcpReplyWindowMs;

using kxsock::Endpoint;
using kxsock::Result;

std::vector<Endpoint> resolve(const KXNetAddress& a, std::string& why) {
    std::vector<Endpoint> out;
    std::string reason;
    if (!kxsock::resolve(a.host, a.port, a.numeric, out, reason))
        why = "cannot resolve '" + a.host + "': " + reason;
    else if (out.empty())
        why = "cannot resolve '" + a.host + "': no address";
    return out;
}

class TcpLine : public KXSerialBackend, private kxhost::RxByteSource {
public:
    TcpLine(std::string line, std::vector<Endpoint> endpoints, const CIOConfig& config,
            std::unique_ptr<KXLineCodec> codec, kxhost::RxClock& clock)
        : line_(std::move(line)),
          endpoints_(std::move(endpoints)),
          config_(config),
          codec_(std::move(codec)),
          driverReadMs_(kxReadTimeoutMs(config)),
          coalescer_(kxhost::rxBatchCharsSetting(), kxhost::characterTime(config), clock) {}
    ~TcpLine() override {
        if (goneLogged_) kxMarkLineBack(line_);
    }

    // The connection at open: every address in turn within kConnectTimeoutMs in all.
    bool connectFirst(std::string& why);

    std::size_t read(unsigned char* buffer, std::size_t max, int timeoutMs) override;
    bool write(const unsigned char* bytes, std::size_t count, int timeoutMs) override;
    void flushInput() override;

private:
    enum class State { Down, Connecting, Up };
    enum class Step { Connected, Pending, Failed };

    bool startConnect(std::string& why);
    Step awaitConnect(int waitMs, std::string& why);
    void up();
    void attemptFailed(const std::string& why);
    void lost(const std::string& reason);
    void scheduleRetry();
    void take(const unsigned char* raw, std::size_t n);
    bool sendPending(Clock::time_point deadline);
    // What has come by `deadline` (the coalescer's reads; see rx_coalesce.h).
    std::size_t readUntil(unsigned char* buffer, std::size_t max, Clock::time_point deadline) override;
    // Received bytes: acknowledged at once (a device server that does not set TCP_NODELAY,
    // ser2net by default, holds a reply's next segment until its previous one is acknowledged;
    // with our acknowledgement delayed up to 40 ms, a reply would wait for our next request),
    // then decoded.
    void received(const unsigned char* raw, std::size_t n) {
        socket_.acknowledgeNow();
        take(raw, n);
    }

    std::string line_;
    std::vector<Endpoint> endpoints_;
    std::size_t next_ = 0;  // the address of the next attempt
    CIOConfig config_;
    std::unique_ptr<KXLineCodec> codec_;

    kxsock::Socket socket_;
    State state_ = State::Down;
    Clock::time_point connectDeadline_{};
    Clock::time_point nextAttempt_{};
    int retryMs_ = kFirstRetryMs;
    bool goneLogged_ = false;
    bool everUp_ = false;
    bool dataOnConnection_ = false;
    Clock::time_point replyWindowEnd_{};  // replyWindowMs() after the last write
    // The driver's read time-out from its port settings. Not the longest read seen: the shared
    // line's reads between turns wait out its guard, up to 60 ms, and a window of three of those
    // after every request held each pass's idle read to 180 ms (6 weights/s instead of 23).
    int driverReadMs_;
    // kReplyWindowMs, or the driver's own reply window (KXLineTiming: its reply reads times its
    // read time-out) where that is longer: a reply the driver still waits for is waited for here.
    int replyWindowMs() const {
        const long long driver = static_cast<long long>(config_.lineTiming().replyReads) * driverReadMs_;
        return static_cast<int>(std::min<long long>(std::max<long long>(kReplyWindowMs, driver), 60000));
    }
    bool dropStale_ = false;  // a reconnection before the host's first write on it
    Clock::time_point staleUntil_{};

    KXLineCodec::Bytes pending_;  // to send: the codec's openings and answers, unsent serial bytes
    KXLineCodec::Bytes data_;
    KXLineCodec::Bytes reply_;
    kxhost::RxCoalescer coalescer_;
};

bool TcpLine::startConnect(std::string& why) {
    connectDeadline_ = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    switch (socket_.connect(endpoints_[next_ % endpoints_.size()], kTuning, why)) {
        case Result::Done:
            up();
            return true;
        case Result::NotYet:
            state_ = State::Connecting;
            return true;
        default:
            socket_.close();
            return false;
    }
}

TcpLine::Step TcpLine::awaitConnect(int waitMs, std::string& why) {
    const int left = kxRemainingMs(connectDeadline_);
    const Result r = socket_.awaitConnect(std::min(waitMs, left), why);
    if (r == Result::Failed) return Step::Failed;
    if (r == Result::Done) {
        up();
        return Step::Connected;
    }
    if (kxRemainingMs(connectDeadline_) == 0) {
        why = "no connection within " + std::to_string(kConnectTimeoutMs / 1000) + " s";
        return Step::Failed;
    }
    return Step::Pending;
}

bool TcpLine::connectFirst(std::string& why) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    for (std::size_t tried = 0; tried < endpoints_.size(); ++tried, ++next_) {
        if (!startConnect(why)) continue;
        while (state_ == State::Connecting) {
            const Step s = awaitConnect(kxRemainingMs(deadline), why);
            if (s == Step::Failed) break;
            if (s == Step::Pending && kxRemainingMs(deadline) == 0) {
                why = "no connection within " + std::to_string(kConnectTimeoutMs / 1000) + " s";
                socket_.close();
                state_ = State::Down;
                return false;
            }
        }
        if (state_ == State::Up) return true;
        socket_.close();
        state_ = State::Down;
    }
    return false;
}

void TcpLine::up() {
    state_ = State::Up;
    dataOnConnection_ = false;
    dropStale_ = everUp_;
    staleUntil_ = Clock::now() + std::chrono::milliseconds(kStaleWindowMs);
    everUp_ = true;
    pending_.clear();
    codec_->connected(pending_);
    if (goneLogged_) {
        KXLogLine(0) << "serial port " << line_ << " back";
        kxMarkLineBack(line_);
    }
    goneLogged_ = false;
    if (!pending_.empty()) sendPending(Clock::now());
}

void TcpLine::scheduleRetry() {
    socket_.close();
    state_ = State::Down;
    nextAttempt_ = Clock::now() + std::chrono::milliseconds(retryMs_);
    retryMs_ = std::min(kMaxRetryMs, retryMs_ * 2);
}

void TcpLine::attemptFailed(const std::string& why) {
    KXLogLine(2230) << "serial port " << line_ << ": connection attempt failed: " << why;
    ++next_;
    scheduleRetry();
}

void TcpLine::lost(const std::string& reason) {
    if (!goneLogged_) {
        KXLogLine(0) << "serial port " << line_ << " gone: " << reason << "; reconnecting";
        kxMarkLineGone(line_, reason);
    }
    goneLogged_ = true;
    scheduleRetry();
}

// Decodes received bytes into data_ and sends what they call for.
void TcpLine::take(const unsigned char* raw, std::size_t n) {
    data_.clear();
    reply_.clear();
    codec_->decode(raw, n, data_, reply_);
    if (!reply_.empty()) {
        pending_.insert(pending_.end(), reply_.begin(), reply_.end());
        sendPending(Clock::now());
    }
    if (!data_.empty() && !dataOnConnection_) {
        dataOnConnection_ = true;
        retryMs_ = kFirstRetryMs;
    }
    if (dropStale_ && !data_.empty()) {
        if (Clock::now() < staleUntil_) {
            KXLogLine(2230) << "serial port " << line_ << ": dropped " << data_.size()
                            << " bytes that came before the first request on the new connection";
            data_.clear();
        } else {
            dropStale_ = false;
        }
    }
}

// Sends pending_, waiting for room until `deadline` (a past deadline: no waiting). True when all
// of it went; otherwise the rest stays pending, or lost() was called and the connection is down.
bool TcpLine::sendPending(Clock::time_point deadline) {
    std::size_t done = 0;
    bool all = true;
    while (done < pending_.size()) {
        std::size_t sent = 0;
        std::string why;
        const Result r = socket_.send(pending_.data() + done, pending_.size() - done, sent, why);
        if (r == Result::Done) {
            done += sent;
            continue;
        }
        if (r == Result::NotYet) {
            const int left = kxRemainingMs(deadline);
            if (left > 0 && socket_.awaitWritable(left, why) == Result::Done) continue;
            all = false;
            break;
        }
        lost(why);
        return false;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
    return all;
}

std::size_t TcpLine::read(unsigned char* buffer, std::size_t max, int timeoutMs) {
    if (max == 0) return 0;
    // Within the reply window the read waits at least until the window ends.
    return coalescer_.read(*this, buffer, max, std::max(timeoutMs, kxRemainingMs(replyWindowEnd_)));
}

std::size_t TcpLine::readUntil(unsigned char* buffer, std::size_t max, Clock::time_point deadline) {
    for (;;) {
        if (state_ == State::Down) {
            if (Clock::now() < nextAttempt_) {
                // A real wait, as for an unplugged device: the caller's loop must not spin.
                std::this_thread::sleep_until(std::min(nextAttempt_, deadline));
                if (Clock::now() >= deadline) return 0;
                continue;
            }
            std::string why;
            if (!startConnect(why)) attemptFailed(why);
            continue;
        }
        if (state_ == State::Connecting) {
            std::string why;
            if (awaitConnect(kxRemainingMs(deadline), why) == Step::Failed) attemptFailed(why);
            if (state_ != State::Up && Clock::now() >= deadline) return 0;
            continue;
        }
        if (!pending_.empty()) {
            sendPending(Clock::now());
            if (state_ != State::Up) continue;
        }
        std::string why;
        const Result ready = socket_.awaitReadable(kxRemainingMs(deadline), why);
        if (ready == Result::Failed) {
            lost(why);
            continue;
        }
        if (ready == Result::NotYet) return 0;
        std::size_t n = 0;
        const Result r = socket_.receive(buffer, max, n, why);
        if (r == Result::Done) {
            received(buffer, n);
            if (state_ == State::Up && !data_.empty()) {
                // Decoding only takes bytes out, so data_ fits where the raw bytes were.
                std::memcpy(buffer, data_.data(), data_.size());
                return data_.size();
            }
            if (Clock::now() >= deadline) return 0;
            continue;
        }
        if (r == Result::Closed) {
            lost("connection closed by the server");
            continue;
        }
        if (r == Result::NotYet) {
            if (Clock::now() >= deadline) return 0;
            continue;
        }
        lost(why);
    }
}

bool TcpLine::write(const unsigned char* bytes, std::size_t count, int timeoutMs) {
    if (state_ == State::Connecting) {
        std::string why;
        if (awaitConnect(0, why) == Step::Failed) attemptFailed(why);
    }
    if (state_ != State::Up) return false;  // "gone" was logged when it went
    const Clock::time_point deadline = Clock::now() + kxWriteBound(config_, count, timeoutMs);
    dropStale_ = false;
    coalescer_.written(bytes, count);
    codec_->encode(bytes, count, pending_);
    if (sendPending(deadline)) {
        replyWindowEnd_ = Clock::now() + std::chrono::milliseconds(replyWindowMs());
        return true;
    }
    if (state_ == State::Up) {
        KXLogLine(0) << "serial port " << line_ << ": write timed out";
        pending_.clear();
    }
    return false;
}

void TcpLine::flushInput() {
    coalescer_.lineQuiet();
    if (state_ == State::Connecting) {
        std::string why;
        if (awaitConnect(0, why) == Step::Failed) attemptFailed(why);
    }
    if (state_ != State::Up) return;
    unsigned char raw[512];
    std::size_t total = 0;
    while (total < kMaxFlushBytes) {
        std::size_t n = 0;
        std::string why;
        const Result r = socket_.receive(raw, sizeof raw, n, why);
        if (r == Result::Done) {
            received(raw, n);  // the data is dropped; the answers go out
            if (state_ != State::Up) return;
            total += n;
            continue;
        }
        if (r == Result::NotYet) break;
        lost(r == Result::Closed ? std::string("connection closed by the server") : why);
        return;
    }
    codec_->flushed(pending_);
    sendPending(Clock::now());
}

// ---- raw bytes --------------------------------------------------------------------------------

class RawCodec : public KXLineCodec {
public:
    explicit RawCodec(std::string line) : line_(std::move(line)) {}
    void connected(Bytes&) override { first_ = true; }
    void decode(const unsigned char* in, std::size_t n, Bytes& data, Bytes&) override {
        if (first_ && n > 0) {
            first_ = false;
            // A Telnet server opens with IAC WILL/WONT/DO/DONT: the device server's port is in
            // Telnet or RFC 2217 mode, and those bytes would reach the driver as noise.
            if (!hinted_ && n >= 2 && in[0] == 0xFF && in[1] >= 251 && in[1] <= 254) {
                hinted_ = true;
                KXLogLine(0) << "serial port " << line_
                             << ": the server speaks Telnet; if its port is in Telnet or RFC 2217 mode, use rfc2217://";
            }
        }
        data.insert(data.end(), in, in + n);
    }
    void encode(const unsigned char* in, std::size_t n, Bytes& out) override { out.insert(out.end(), in, in + n); }
    void flushed(Bytes&) override {}

private:
    std::string line_;
    bool first_ = true;
    bool hinted_ = false;
};

}  // namespace

std::unique_ptr<KXLineCodec> kxRawCodec(const std::string& line) { return std::make_unique<RawCodec>(line); }

std::unique_ptr<KXSerialBackend> kxOpenTcpLine(const std::string& line, const KXNetAddress& address,
                                               const CIOConfig& config, std::unique_ptr<KXLineCodec> codec,
                                               kxhost::RxClock& clock) {
    std::string why;
    std::vector<Endpoint> endpoints = resolve(address, why);
    if (endpoints.empty()) kxSerialOpenFailure(config, line, why);
    auto port = std::make_unique<TcpLine>(line, std::move(endpoints), config, std::move(codec), clock);
    if (!port->connectFirst(why)) kxSerialOpenFailure(config, line, why);
    return port;
}

std::unique_ptr<KXSerialBackend> kxOpenRawTcpLine(const std::string& line, const CIOConfig& config,
                                                  kxhost::RxClock& clock) {
    KXNetAddress address;
    std::string why;
    if (!kxParseNetAddress(line, address, why)) kxSerialOpenFailure(config, line, why);
    return kxOpenTcpLine(line, address, config, kxRawCodec(line), clock);
}
