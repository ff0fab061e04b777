/*
 * Serves HTTP with one thread that polls all sockets and a set of workers that run the handlers.
 * The listener's thread accepts, reads and parses requests, queues them as jobs and writes the
 * answers; workers and pending answers never touch a socket, but hand finished responses back
 * through a list guarded by the mutex and wake the poll. Event streams begin on the listener's
 * thread and are fed from a shared outbox. Connections are known outside that thread only by an id
 * that is never reused, so an answer for a client that left finds nothing. Routes and defaults are
 * set before start().
 */
#include "http_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "kxlog.h"

namespace scaled {
namespace http {

namespace {

// Compares without regard to case, as header names have to be. The lengths are compared first, so
// a text never matches its own beginning.
bool sameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool isTokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Decodes one name or value of a query: "a%20b+c" becomes "a b c". A '%' without two hex digits
// after it is kept as it stands, so "100%" stays "100%". It must run after the split at '&' and
// '=', or an encoded "%26" would be taken for a separator.
std::string decodeComponent(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Goes through the parts between '&' and stops at the first whose decoded name fits, so in
// "a=1&a=2" the value of a is "1". `value` is left alone when nothing fits.
bool findParam(const std::string& query, const std::string& name, std::string& value) {
    std::size_t b = 0;
    while (b <= query.size()) {
        std::size_t e = query.find('&', b);
        if (e == std::string::npos) e = query.size();
        const std::string part = query.substr(b, e - b);
        const std::size_t eq = part.find('=');
        if (decodeComponent(part.substr(0, eq)) == name) {
            // A name without '=' counts as present with an empty value.
            value = eq == std::string::npos ? "" : decodeComponent(part.substr(eq + 1));
            return true;
        }
        b = e + 1;
    }
    return false;
}

const char* reason(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // Statuses without a line of their own get the phrase of their class: 202 reads "OK", 429 "Bad
    // Request". Clients go by the number.
    default: return status < 300 ? "OK" : status < 500 ? "Bad Request" : "Internal Server Error";
    }
}

// The shape shared by the listener's own refusals. The text goes through the JSON library, which
// escapes quotes and control characters in it.
Response errorResponse(int status, const std::string& text) {
    Response r;
    r.status = status;
    r.set_content(nlohmann::json{{"ok", false}, {"error", text}}.dump(), "application/json");
    return r;
}

std::string peerName(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
        return text;
    }
    if (a.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
        std::string s = text;
        // An IPv4 client that reaches an IPv6 socket appears as "::ffff:" and its dotted address.
        // The seven characters are cut, so that one client has one name in the log and in the
        // count per address, whichever socket it came through.
        if (s.rfind("::ffff:", 0) == 0 && s.find('.') != std::string::npos) s = s.substr(7);
        return s;
    }
    return "?";
}

// Decides where a route runs and when it is answered: Sync on a worker, answered when the handler
// returns; Async on a worker, answered later through a Pending; Stream on the listener's thread,
// which then keeps the connection.
enum class Kind { Sync, Async, Stream };

// Of the three functions only the one that `kind` names is filled; the other two stay empty and
// must not be called.
struct Route {
    std::string method;
    std::regex pattern;
    Kind kind;
    Handler sync;
    AsyncHandler async;
    StreamStart stream;
};

// A connection goes from Reading to Handling to Writing, and back to Reading when it is kept.
// Streaming is entered from Handling and ends with the connection.
enum class State { Reading, Handling, Writing, Streaming };

// Used by the listener's thread alone, so it needs no lock. `in` collects bytes until parse() has
// a whole request; `out` from `outAt` on is what remains to be sent. The descriptor is not closed
// by a destructor: Core::close() does it.
struct Conn {
    int fd = -1;
    std::string peer;
    State state = State::Reading;
    std::string in;
    Clock::time_point since;         // accepted, or the last response written: age for eviction
    Clock::time_point requestStart;  // the current request's first byte (the first: the accept)
    bool begun = false;              // bytes of the current request have come
    bool continued = false;          // "100 Continue" sent for this request
    std::string out;
    std::size_t outAt = 0;
    bool closeAfter = false;
    bool keepAlive = true;
    bool head = false;
    bool stream = false;             // holds one of the event stream slots
    bool peerClosed = false;         // the client sends no more (it may still read)
    bool parseAgain = false;         // bytes of a next request came with the last one
    bool closeNow = false;           // done with: closed at the next look at the deadlines
    Clock::time_point writeStart;
    Clock::time_point lastProgress;
    Clock::time_point lastSent;
    std::size_t requests = 0;
};

// Carries the id and not a reference, because the connection may be gone before a worker gets to
// it. The route pointer holds as long as the Core, since routes are kept by unique_ptr and none is
// removed.
struct Job {
    std::uint64_t conn;
    const Route* route;
    Request request;
};

struct Done {
    std::uint64_t conn;
    Response response;
};

enum class Parse { NeedMore, Ready, Error };

}  // namespace

// The state that the threads share. It is held by a shared_ptr so that a pending answer, which may
// outlive the Listener, can test through a weak pointer whether there is still anyone to deliver
// to.
struct Listener::Core : std::enable_shared_from_this<Listener::Core> {
    Limits limits;
    // Deadlines are measured with this function throughout, so they follow the clock handed to the
    // constructor.
    std::function<Clock::time_point()> now;
    std::vector<std::unique_ptr<Route>> routes;
    Headers defaults;
    std::function<void(int)> answered;  // told each status sent, for the metrics
    int listenFd = -1;
    int wakeFd = -1;
    int port = 0;
    std::thread loopThread;
    std::vector<std::thread> workers;

    std::mutex mutex;  // guards what follows
    std::condition_variable jobReady;
    std::deque<Job> jobs;
    std::deque<Done> done;
    std::string outbox;  // event text not yet handed to the streams
    std::map<std::uint64_t, std::function<void()>> waiting;  // async requests not answered yet
    bool stopping = false;
    bool started = false;

    // Changed by the listener's thread only; atomic because broadcast() and openStreams() read it
    // from other threads without the mutex.
    std::atomic<std::size_t> streams{0};

    // The listener's thread only.
    std::map<std::uint64_t, Conn> conns;
    // Begins at 1, so that 0 can mean "none" when acceptAll() looks for a connection to close.
    std::uint64_t nextId = 1;

    // The loop closes the listening socket itself and sets it to -1. It is closed here only when
    // the loop never ran, for example after bind() without start().
    ~Core() {
        if (listenFd >= 0) ::close(listenFd);
        if (wakeFd >= 0) ::close(wakeFd);
    }

    // Makes the next or current poll() return. The result of the write does not matter: it can
    // fail for a full counter, and a counter above zero wakes the poll anyway.
    void wake() {
        const std::uint64_t one = 1;
        if (wakeFd >= 0) {
            const ssize_t n = ::write(wakeFd, &one, sizeof one);
            (void)n;
        }
    }

    // Takes a finished response from whichever thread has it. The waiting entry goes under the
    // same lock, so a close that comes later no longer finds a callback to call.
    void complete(Done d) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            waiting.erase(d.conn);
            // Once the listener is stopping nobody writes answers any more, so the response is
            // dropped.
            if (stopping) return;
            done.push_back(std::move(d));
        }
        wake();
    }

    void loop();
    void workerLoop();
    void acceptAll(Clock::time_point t);
    void readFrom(std::uint64_t id, Conn& c, short events, Clock::time_point t);
    void writeTo(Conn& c, Clock::time_point t);
    Parse parse(Conn& c, Request& r, Response& error);
    void serveNext(std::uint64_t id, Conn& c, Clock::time_point t);
    void dispatch(std::uint64_t id, Conn& c, Request r, Clock::time_point t);
    void respond(Conn& c, const Response& r, Clock::time_point t);
    void answerAndClose(Conn& c, int status, const std::string& text, Clock::time_point t);
    void close(std::uint64_t id);
    void checkDeadlines(Clock::time_point t);
    void applyDone(Clock::time_point t);
    void openStream(Conn& c, const std::string& first, Clock::time_point t);
    int pollTimeout(Clock::time_point t) const;
};

// One answer for one async request. The exchange on `sent_` lets the first answer through and
// drops later ones, also when two threads send at the same moment.
class PendingAnswer : public Pending {
public:
    PendingAnswer(std::weak_ptr<Listener::Core> core, std::uint64_t conn) : core_(std::move(core)), conn_(conn) {}
    ~PendingAnswer() override {
        // When the last holder lets go without answering, the client still gets a 500. Without it
        // the connection would stay in Handling, a state that has no deadline.
        if (!sent_.exchange(true)) deliver(errorResponse(500, "the request was not answered"));
    }
    void send(Response response) override {
        if (!sent_.exchange(true)) deliver(std::move(response));
    }
    void onGone(std::function<void()> gone) override {
        auto core = core_.lock();
        // Nothing to watch once the answer is on its way or the listener no longer exists; the
        // callback is then dropped and not called.
        if (!core || sent_) return;
        {
            std::lock_guard<std::mutex> lock(core->mutex);
            auto it = core->waiting.find(conn_);
            if (it != core->waiting.end()) {
                it->second = std::move(gone);
                return;
            }
        }
        // Runs on the caller's thread, before onGone() returns, and outside the lock, because the
        // callback may itself lead to complete(), which takes the same mutex.
        gone();  // it went before the callback was given
    }

private:
    void deliver(Response r) {
        if (auto core = core_.lock()) core->complete(Done{conn_, std::move(r)});
    }
    std::weak_ptr<Listener::Core> core_;
    std::uint64_t conn_;
    std::atomic<bool> sent_{false};
};

// ---- Request / Response

std::string Request::get_header_value(const std::string& name) const {
    for (const auto& h : headers)
        if (sameText(h.first, name)) return h.second;
    return "";
}

bool Request::has_header(const std::string& name) const {
    for (const auto& h : headers)
        if (sameText(h.first, name)) return true;
    return false;
}

// An absent parameter and an empty one both give ""; has_param() tells them apart.
std::string Request::get_param_value(const std::string& name) const {
    std::string value;
    findParam(query, name, value);
    return value;
}

bool Request::has_param(const std::string& name) const {
    std::string value;
    return findParam(query, name, value);
}

void Response::set_content(std::string text, std::string type) {
    body = std::move(text);
    content_type = std::move(type);
}

void Response::set_content(const char* data, std::size_t size, const char* type) {
    body.assign(data, size);
    content_type = type;
}

// A header set twice keeps its place and first spelling and takes the new value, so a name appears
// once in the answer.
void Response::set_header(const std::string& name, const std::string& value) {
    for (auto& h : headers)
        if (sameText(h.first, name)) {
            h.second = value;
            return;
        }
    headers.emplace_back(name, value);
}

// ---- Listener

Listener::Listener(Limits limits, std::function<Clock::time_point()> now) : core_(std::make_shared<Core>()) {
    core_->limits = limits;
    core_->now = std::move(now);
    // Non-blocking, because the loop reads it until it is empty and must not hang there. A failure
    // stays as a negative descriptor and is reported by bind().
    core_->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Listener::~Listener() { stop(); }

// The pattern has to match the whole path, and routes are tried in the order they were added. An
// invalid pattern throws from std::regex here and not while serving.
void Listener::Get(const std::string& pattern, Handler handler) {
    core_->routes.push_back(std::unique_ptr<Route>(new Route{"GET", std::regex(pattern), Kind::Sync, std::move(handler), {}, {}}));
}

void Listener::Post(const std::string& pattern, Handler handler) {
    core_->routes.push_back(std::unique_ptr<Route>(new Route{"POST", std::regex(pattern), Kind::Sync, std::move(handler), {}, {}}));
}

// The handler may return before the answer exists and keep the Pending it was given; the worker is
// then free for other requests.
void Listener::PostAsync(const std::string& pattern, AsyncHandler handler) {
    core_->routes.push_back(std::unique_ptr<Route>(new Route{"POST", std::regex(pattern), Kind::Async, {}, std::move(handler), {}}));
}

void Listener::EventStream(const std::string& pattern, StreamStart start) {
    core_->routes.push_back(std::unique_ptr<Route>(new Route{"GET", std::regex(pattern), Kind::Stream, {}, {}, std::move(start)}));
}

void Listener::set_default_headers(Headers headers) { core_->defaults = std::move(headers); }

// Called with each status on the listener's thread, so a slow function here holds up all
// connections.
void Listener::onAnswered(std::function<void(int)> answered) { core_->answered = std::move(answered); }

bool Listener::bind(const std::string& host, int port, std::string& error) {
    if (core_->wakeFd < 0) {
        error = std::string("cannot make the listener's wake-up descriptor: ") + std::strerror(errno);
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        error = "cannot listen on " + host + ": " + gai_strerror(rc);
        return false;
    }
    std::string why = "no address";
    // The first address that can be bound is taken and the rest are left, so a host name with
    // several addresses is served on one of them. If none works, the reason of the last failure is
    // reported.
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
            why = errno == EADDRINUSE ? "address in use" : errno == EADDRNOTAVAIL ? "not an address of this machine"
                                                                                : std::strerror(errno);
            ::close(fd);
            continue;
        }
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        // Read back from the socket, since port 0 lets the system choose. port() then tells the
        // real number.
        core_->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                         : reinterpret_cast<sockaddr_in&>(bound).sin_port);
        core_->listenFd = fd;
        break;
    }
    ::freeaddrinfo(found);
    if (core_->listenFd < 0) {
        error = "cannot listen on " + host + ":" + service + ": " + why;
        return false;
    }
    return true;
}

int Listener::port() const { return core_->port; }

// Does nothing without a successful bind() and nothing the second time. `started` is never reset,
// so a stopped listener cannot be started again.
void Listener::start() {
    Core* core = core_.get();
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        if (core->started || core->listenFd < 0) return;
        core->started = true;
    }
    // The threads hold a bare pointer. That works because the destructor calls stop(), which joins
    // them before the Core can go.
    core->loopThread = std::thread([core] { core->loop(); });
    for (int i = 0; i < core->limits.workers; ++i) core->workers.emplace_back([core] { core->workerLoop(); });
}

// Can be called repeatedly, as only joinable threads are joined. It must not be called from a
// handler or a callback of the listener, which would have a thread wait for itself. A handler that
// is running is waited for.
void Listener::stop() {
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->stopping = true;
        // Requests no worker has taken yet are forgotten; their connections are closed when the
        // loop ends.
        core_->jobs.clear();
    }
    core_->jobReady.notify_all();
    core_->wake();
    if (core_->loopThread.joinable()) core_->loopThread.join();
    for (std::thread& w : core_->workers)
        if (w.joinable()) w.join();
    core_->workers.clear();
}

void Listener::poke() { core_->wake(); }

void Listener::broadcast(const std::string& text) {
    // Without a stream the text has no reader, so it is dropped before the lock is taken.
    // dispatch() counts a new stream before it takes the first event, so nothing is lost in
    // between.
    if (core_->streams == 0) return;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (core_->stopping) return;
        // Streams that cannot keep up are dropped at streamBuffer; more than that never waits here.
        if (core_->outbox.size() + text.size() > core_->limits.streamBuffer * 4) core_->outbox.clear();
        core_->outbox += text;
    }
    core_->wake();
}

std::size_t Listener::openStreams() const { return core_->streams; }

// ---- the listener's thread

void Listener::Core::workerLoop() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex);
            jobReady.wait(lock, [this] { return stopping || !jobs.empty(); });
            // Checked before the queue, so a stopping worker leaves at once even if jobs are left.
            if (stopping) return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        // Handlers run without the lock, so several workers can be in the same handler at the same
        // time.
        const Route& route = *job.route;
        try {
            if (route.kind == Kind::Sync) {
                Response res;
                route.sync(job.request, res);
                complete(Done{job.conn, std::move(res)});
            } else if (route.kind == Kind::Async) {
                // The worker keeps no reference of its own: if the handler stores none, the answer
                // object ends here and sends its 500.
                route.async(job.request, std::make_shared<PendingAnswer>(weak_from_this(), job.conn));
            }
        } catch (const std::exception& e) {
            KXLogLine(0) << "HTTP: " << job.request.method << " " << job.request.path << " failed: " << e.what();
            // Only a sync request is answered here. For an async one the Pending is released as
            // the exception unwinds and answers by itself, or a holder elsewhere may still do so.
            if (route.kind == Kind::Sync) complete(Done{job.conn, errorResponse(500, "the request failed")});
        }
    }
}

// The time until the nearest deadline, at most about a second. It must name the same deadlines as
// checkDeadlines(): a missing one is noticed late, an extra one wakes the loop for nothing.
int Listener::Core::pollTimeout(Clock::time_point t) const {
    Clock::time_point next = t + std::chrono::seconds(1);
    for (const auto& entry : conns) {
        const Conn& c = entry.second;
        // Work is waiting that no socket event will announce: a connection to close, or a request
        // whose bytes are already in the buffer.
        if (c.closeNow || c.parseAgain) return 0;
        switch (c.state) {
        case State::Reading:
            next = std::min(next, c.begun ? c.requestStart + limits.requestTime : c.since + limits.idleTime);
            break;
        case State::Writing: next = std::min(next, c.writeStart + limits.writeTime); break;
        case State::Streaming:
            next = std::min(next, c.lastSent + limits.streamKeepAlive);
            if (c.outAt < c.out.size()) next = std::min(next, c.lastProgress + limits.writeTime);
            break;
        case State::Handling: break;
        }
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - t).count();
    // The cast cuts off fractions, so one millisecond is added. With 0.4 ms left the result is 1
    // and not 0; otherwise the loop would spin until the deadline is reached.
    return ms < 0 ? 0 : static_cast<int>(ms) + 1;
}

// Each pass polls, applies finished answers and events, serves the sockets, accepts newcomers and
// then checks the deadlines. The descriptor list is rebuilt every time; ids[i] belongs to fds[i +
// 2], behind the wake-up and the listening descriptor.
void Listener::Core::loop() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    for (;;) {
        Clock::time_point t = now();
        fds.clear();
        ids.clear();
        fds.push_back(pollfd{wakeFd, POLLIN, 0});
        fds.push_back(pollfd{listenFd, POLLIN, 0});
        for (const auto& entry : conns) {
            const Conn& c = entry.second;
            short events = 0;
            // While a request is handled or answered, further bytes are read only as long as they
            // fit. With a full buffer POLLIN is left off, because poll() would report the unread
            // bytes at once, again and again.
            const bool room = c.in.size() < limits.requestLine + limits.headerBytes + limits.body + 8;
            if (!c.peerClosed) {
                // Asked for even when nothing is read, so that a client hanging up during a long
                // request is noticed. Once its end has been seen the event is left off, since it
                // would be reported for ever.
                events |= POLLRDHUP;
                if (c.state == State::Reading || c.state == State::Streaming || c.closeAfter || room) events |= POLLIN;
            }
            // Only with bytes left to send: an idle socket can nearly always be written to and
            // would keep waking the loop.
            if ((c.state == State::Writing || c.state == State::Streaming) && c.outAt < c.out.size()) events |= POLLOUT;
            fds.push_back(pollfd{c.fd, events, 0});
            ids.push_back(entry.first);
        }
        ::poll(fds.data(), fds.size(), pollTimeout(t));
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) break;
        }
        std::uint64_t count = 0;
        // Emptied before applyDone(). An answer added after this read writes the counter again and
        // wakes the next poll; read afterwards, that signal could be lost.
        while (::read(wakeFd, &count, sizeof count) > 0) {
        }
        t = now();
        applyDone(t);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const short got = fds[i + 2].revents;
            if (!got) continue;
            auto it = conns.find(ids[i]);
            // Looked up by id, because an earlier step of this pass may have closed the
            // connection.
            if (it == conns.end()) continue;
            if (got & (POLLERR | POLLNVAL)) {
                close(ids[i]);
                continue;
            }
            if (got & POLLOUT) writeTo(it->second, t);
            it = conns.find(ids[i]);
            if (it == conns.end()) continue;
            if (got & (POLLIN | POLLHUP | POLLRDHUP)) readFrom(ids[i], it->second, got, t);
        }
        // After the existing connections, so that those which have just completed a request are no
        // longer candidates for closing when room is needed.
        if (fds[1].revents & POLLIN) acceptAll(t);
        checkDeadlines(t);
    }
    // Stopping: every connection goes now, whatever its client does.
    std::vector<std::uint64_t> all;
    for (const auto& entry : conns) all.push_back(entry.first);
    // The ids are copied first because close() removes entries from the map.
    for (std::uint64_t id : all) close(id);
    ::close(listenFd);
    listenFd = -1;
}

void Listener::Core::applyDone(Clock::time_point t) {
    std::deque<Done> ready;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Both lists are taken in one short lock and worked through without it, so workers do not
        // wait while sockets are written.
        ready.swap(done);
        text.swap(outbox);
    }
    for (Done& d : ready) {
        auto it = conns.find(d.conn);
        if (it == conns.end() || it->second.state != State::Handling) continue;  // its client left
        respond(it->second, d.response, t);
    }
    if (text.empty()) return;
    std::vector<std::uint64_t> full;
    for (auto& entry : conns) {
        Conn& c = entry.second;
        if (c.state != State::Streaming) continue;
        // The part already sent is cut off first, so that the limit counts unsent bytes only: of
        // 100 bytes with 60 sent, 40 count.
        if (c.outAt > 0) {
            c.out.erase(0, c.outAt);
            c.outAt = 0;
        }
        // A client this far behind is dropped and not given a gap, since it could not tell that
        // events are missing.
        if (c.out.size() + text.size() > limits.streamBuffer) {
            full.push_back(entry.first);
            continue;
        }
        c.out += text;
        // Event text does the work of a keep-alive, so the next one is put off.
        c.lastSent = t;
    }
    for (std::uint64_t id : full) {
        KXLogLine(1000) << "HTTP: event stream of " << conns[id].peer << " dropped: its client does not read";
        close(id);
    }
    for (auto& entry : conns)
        if (entry.second.state == State::Streaming) writeTo(entry.second, t);
}

void Listener::Core::openStream(Conn& c, const std::string& first, Clock::time_point t) {
        // The stream is counted as a 200 when it begins; it has no second answer at its end.
        if (answered) answered(200);
        // No Content-Length can be given, so the end of the connection marks the end of the body.
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n";
        for (const auto& h : defaults) head += h.first + ": " + h.second + "\r\n";
        // Asks a buffering reverse proxy to pass events on as they come.
        head += "X-Accel-Buffering: no\r\n\r\n";
        c.out = head + first;
        c.outAt = 0;
        c.state = State::Streaming;
        c.lastProgress = c.lastSent = t;
        // A small send buffer, so that a client that does not read shows as one soon.
        const int size = 16 * 1024;
        ::setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        KXLogLine(1000) << "HTTP: event stream opened for " << c.peer;
        writeTo(c, t);
}

void Listener::Core::acceptAll(Clock::time_point t) {
    // At most 64 in one pass, so a rush of newcomers does not starve the open connections. The
    // rest stay in the system's queue and are reported by the next poll.
    for (int n = 0; n < 64; ++n) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const std::string peer = peerName(addr);
        std::size_t total = 0, fromPeer = 0;
        std::uint64_t oldest = 0, oldestOfPeer = 0;
        Clock::time_point oldestAt = Clock::time_point::max(), oldestOfPeerAt = Clock::time_point::max();
        for (const auto& entry : conns) {
            const Conn& c = entry.second;
            // Streams have a limit of their own and neither count here nor can be chosen to make
            // room.
            if (c.stream) continue;
            ++total;
            const bool mine = c.peer == peer;
            if (mine) ++fromPeer;
            // Only a connection without a complete request may be closed for another; one being
            // handled or answered is left to finish.
            if (c.state != State::Reading) continue;
            if (c.since < oldestAt) {
                oldestAt = c.since;
                oldest = entry.first;
            }
            if (mine && c.since < oldestOfPeerAt) {
                oldestOfPeerAt = c.since;
                oldestOfPeer = entry.first;
            }
        }
        std::uint64_t victim = 0;
        bool needRoom = false;
        // The limit per address comes first and costs that address its own oldest connection, so
        // one busy client does not push out others.
        if (fromPeer >= limits.perAddress) {
            needRoom = true;
            victim = oldestOfPeer;
        } else if (total >= limits.connections) {
            needRoom = true;
            victim = oldest;
        }
        if (needRoom && victim == 0) {
            // Every connection is busy with a complete request: nobody to make room.
            static const std::string busy = [] {
                const std::string body = "{\"ok\":false,\"error\":\"too many connections\"}";
                return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            }();
            const ssize_t sent = ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)sent;
            ::close(fd);
            continue;
        }
        if (victim != 0) {
            Conn& v = conns[victim];
            KXLogLine(1000) << "HTTP: connection of " << v.peer << " closed to make room: no complete request yet";
            // A client that has sent part of a request is told why. The 408 gets one attempt
            // without blocking, as the connection is closed on the next line; an idle one is
            // closed without a word.
            if (v.begun) answerAndClose(v, 408, "the request took too long; the connection was needed", t);
            close(victim);
        }
        Conn c;
        c.fd = fd;
        c.peer = peer;
        // The time for the first request runs from the accept, so a client cannot gain time by
        // sending its first byte late.
        c.since = c.requestStart = t;
        const std::uint64_t id = nextId++;
        conns.emplace(id, std::move(c));
    }
}

void Listener::Core::readFrom(std::uint64_t id, Conn& c, short events, Clock::time_point t) {
    const std::size_t cap = limits.requestLine + limits.headerBytes + limits.body + 8;
    // A stream's client sends nothing that matters, nor does one whose connection ends anyway.
    const bool discard = c.state == State::Streaming || (c.state == State::Writing && c.closeAfter);
    char buffer[8192];
    // At most four reads of 8192 bytes, 32 KiB in one pass, so that one fast sender does not hold
    // up the others. What remains makes the next poll return at once.
    for (int rounds = 0; rounds < 4; ++rounds) {
        const std::size_t room = discard ? sizeof buffer : cap > c.in.size() ? cap - c.in.size() : 0;
        if (room == 0) {
            // Full until the request in hand is answered; a client that hangs up meanwhile is gone.
            if (events & (POLLHUP | POLLRDHUP)) close(id);
            return;
        }
        const ssize_t n = ::recv(c.fd, buffer, std::min(room, sizeof buffer), MSG_DONTWAIT);
        if (n == 0) {
            // A client may send its request and then close its side: it is answered all the
            // same. One that goes while its request is handled or streamed to has gone away.
            if (c.state == State::Reading || c.state == State::Writing) {
                c.peerClosed = true;
                c.keepAlive = false;
                break;
            }
            close(id);
            return;
        }
        if (n < 0) {
            // No more bytes for now, which is no failure; what has been read so far is parsed
            // below.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
            close(id);
            return;
        }
        if (discard) continue;
        if (!c.begun) {
            c.begun = true;
            // On a kept connection the clock starts with the request's own first byte, so the idle
            // time before it does not count. The first request keeps the time of the accept.
            if (c.requests > 0) c.requestStart = t;
        }
        c.in.append(buffer, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof buffer) break;
    }
    // During handling or writing the bytes are only stored. writeTo() marks them for parsing once
    // the current answer is out, which keeps answers in the order of the requests.
    if (c.state != State::Reading) return;
    serveNext(id, c, t);
    if (c.peerClosed && c.state == State::Reading) close(id);  // it ended inside a request
}

// Takes at most one request from the buffer, so a second one that came with it waits until the
// first is answered.
void Listener::Core::serveNext(std::uint64_t id, Conn& c, Clock::time_point t) {
    Request r;
    Response error;
    switch (parse(c, r, error)) {
    case Parse::NeedMore: return;
    case Parse::Error:
        c.state = State::Handling;  // respond() expects a request being handled
        // After a malformed request nobody can tell where the next one would begin, so the
        // connection ends with the answer.
        c.closeAfter = true;
        respond(c, error, t);
        return;
    case Parse::Ready:
        // parse() has just set keepAlive from the request's headers; a client that has already
        // closed its side cannot send another.
        if (c.peerClosed) c.keepAlive = false;
        dispatch(id, c, std::move(r), t);
        return;
    }
}

// Starts from the beginning of the buffer each time and removes the request only when it is
// complete, so NeedMore loses nothing. Each size is checked as soon as it can be known, so an
// oversized request is refused without waiting for its end.
Parse Listener::Core::parse(Conn& c, Request& r, Response& error) {
    std::string& in = c.in;
    // Empty lines before a request are allowed (a client's CRLF after a body).
    std::size_t skip = 0;
    while (skip < in.size() && (in[skip] == '\r' || in[skip] == '\n')) ++skip;
    if (skip) in.erase(0, skip);
    if (in.empty()) {
        // Nothing but line ends came, so the connection counts as idle again and has the idle
        // time, not the request time.
        c.begun = false;
        return Parse::NeedMore;
    }
    const std::size_t lineEnd = in.find('\n');
    if (lineEnd == std::string::npos || lineEnd > limits.requestLine) {
        if (lineEnd == std::string::npos && in.size() <= limits.requestLine) return Parse::NeedMore;
        error = errorResponse(414, "request line longer than " + std::to_string(limits.requestLine) + " bytes");
        return Parse::Error;
    }
    const std::size_t headStart = lineEnd + 1;
    std::size_t at = headStart, count = 0, headEnd = std::string::npos;
    for (;;) {
        const std::size_t nl = in.find('\n', at);
        if (nl == std::string::npos) {
            // Even without a line end the header bytes are counted, or one endless header line
            // would be waited for up to the buffer's limit.
            if (in.size() - headStart > limits.headerBytes) break;
            return Parse::NeedMore;
        }
        // An empty line ends the headers, written as CR LF or as LF alone.
        if (nl == at || (nl == at + 1 && in[at] == '\r')) {
            headEnd = nl + 1;
            break;
        }
        // Leaving the loop here keeps headEnd unset, which is what leads to the 431 below.
        if (++count > limits.headerCount || nl + 1 - headStart > limits.headerBytes) break;
        at = nl + 1;
    }
    if (headEnd == std::string::npos) {
        error = errorResponse(431, "more than " + std::to_string(limits.headerCount) + " header lines or " +
                                       std::to_string(limits.headerBytes) + " bytes of headers");
        return Parse::Error;
    }
    auto bad = [&](const std::string& why) {
        error = errorResponse(400, why);
        return Parse::Error;
    };
    // The request line: METHOD SP TARGET SP VERSION.
    std::string line = in.substr(0, lineEnd);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t s1 = line.find(' ');
    const std::size_t s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
    // Exactly two spaces are accepted: "GET /a b HTTP/1.1" has three and is refused, since the
    // target's end would be a guess.
    if (s2 == std::string::npos || line.find(' ', s2 + 1) != std::string::npos) return bad("malformed request line");
    r.method = line.substr(0, s1);
    r.target = line.substr(s1 + 1, s2 - s1 - 1);
    r.version = line.substr(s2 + 1);
    if (r.method.empty() || !std::all_of(r.method.begin(), r.method.end(), isTokenChar)) return bad("malformed method");
    if (r.target.empty() || r.target[0] != '/') return bad("the target must be a path");
    if (r.version != "HTTP/1.1" && r.version != "HTTP/1.0") {
        error = errorResponse(505, "HTTP/1.1 or HTTP/1.0 only");
        return Parse::Error;
    }
    const std::size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    const std::size_t hash = r.query.find('#');
    if (hash != std::string::npos) r.query.erase(hash);
    // The headers.
    for (std::size_t b = headStart; b < headEnd;) {
        const std::size_t e = in.find('\n', b);
        std::string h = in.substr(b, e - b);
        b = e + 1;
        if (!h.empty() && h.back() == '\r') h.pop_back();
        if (h.empty()) break;
        // A line that begins with a blank would continue the header before it; it is refused and
        // not joined.
        if (h[0] == ' ' || h[0] == '\t') return bad("folded header lines are not accepted");
        const std::size_t colon = h.find(':');
        if (colon == std::string::npos || colon == 0) return bad("malformed header line");
        std::string name = h.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), isTokenChar)) return bad("malformed header name");
        std::size_t vb = colon + 1, ve = h.size();
        while (vb < ve && (h[vb] == ' ' || h[vb] == '\t')) ++vb;
        while (ve > vb && (h[ve - 1] == ' ' || h[ve - 1] == '\t')) --ve;
        r.headers.emplace_back(std::move(name), h.substr(vb, ve - vb));
    }
    // Chunked bodies are not decoded. Going on without knowing the length would take the body for
    // the next request.
    if (r.has_header("Transfer-Encoding")) {
        error = errorResponse(411, "send the body with Content-Length");
        return Parse::Error;
    }
    std::size_t length = 0;
    bool haveLength = false;
    for (const auto& h : r.headers) {
        if (!sameText(h.first, "Content-Length")) continue;
        // Digits only, and at most 18 of them: 999999999999999999 fits in 64 bits, so stoull()
        // neither throws nor wraps.
        if (h.second.empty() || h.second.size() > 18 ||
            !std::all_of(h.second.begin(), h.second.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); }))
            return bad("malformed Content-Length");
        const std::size_t n = std::stoull(h.second);
        // The same length given twice is accepted; two different ones leave the end of the body
        // open.
        if (haveLength && n != length) return bad("two different Content-Length headers");
        length = n;
        haveLength = true;
    }
    if (length > limits.body) {
        error = errorResponse(413, "body longer than " + std::to_string(limits.body) + " bytes");
        return Parse::Error;
    }
    if (in.size() < headEnd + length) {
        // A client that asked first holds its body back until told to go on. `continued` makes
        // sure that it is told once, though parse() runs again with each arrival. The length has
        // been checked by now, so a body that is too long gets its 413 instead.
        if (!c.continued && sameText(r.get_header_value("Expect"), "100-continue")) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            const ssize_t sent = ::send(c.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)sent;
            c.continued = true;
        }
        return Parse::NeedMore;
    }
    r.body = in.substr(headEnd, length);
    // Bytes behind the body stay in the buffer as the beginning of the next request.
    in.erase(0, headEnd + length);
    const std::string connection = r.get_header_value("Connection");
    // HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless asked to stay.
    c.keepAlive = r.version == "HTTP/1.1" ? !sameText(connection, "close") : sameText(connection, "keep-alive");
    c.head = r.method == "HEAD";
    return Parse::Ready;
}

// Finds the route and either answers at once, begins a stream or queues a job. Each way out leaves
// the connection in a state from which it goes on without further help, except Handling, which
// waits for complete().
void Listener::Core::dispatch(std::uint64_t id, Conn& c, Request r, Clock::time_point t) {
    c.state = State::Handling;
    c.requests++;
    // The last permitted request is still answered, and its answer announces the close.
    if (c.requests >= limits.requestsPerConnection) c.keepAlive = false;
    r.remote_addr = c.peer;
    // HEAD uses the GET route; respond() then leaves the body out.
    const std::string method = r.method == "HEAD" ? "GET" : r.method;
    const Route* route = nullptr;
    std::string allowed;
    for (const auto& candidate : routes) {
        std::smatch m;
        if (!std::regex_match(r.path, m, candidate->pattern)) continue;
        if (candidate->method == method && !route) {
            route = candidate.get();
            r.matches.assign(m.begin(), m.end());
        }
        // Collected from all routes that fit the path, for the 405 answer. With a GET and then a
        // POST route, a DELETE is told "GET, HEAD, POST". No path match at all means 404.
        const std::string a = candidate->method == "GET" ? "GET, HEAD" : candidate->method;
        if (allowed.find(a) == std::string::npos) allowed += (allowed.empty() ? "" : ", ") + a;
    }
    if (!route) {
        if (allowed.empty()) return respond(c, errorResponse(404, "no such page"), t);
        Response res = errorResponse(405, r.method + " is not served here (" + allowed + ")");
        res.set_header("Allow", allowed);
        return respond(c, res, t);
    }
    if (route->kind == Kind::Stream) {
        // Here, on this thread, so that no event broadcast meanwhile falls between the stream's
        // beginning and its first event.
        if (streams >= limits.streams) return respond(c, errorResponse(503, "too many event streams open"), t);
        ++streams;  // before the picture is taken: broadcasts from now on are kept for it
        std::string first;
        Response refusal;
        bool ok = false;
        try {
            ok = route->stream(r, first, refusal);
        } catch (const std::exception& e) {
            refusal = errorResponse(500, std::string("the stream could not begin: ") + e.what());
        }
        if (!ok) {
            // The place is given back here because `stream` is not set yet, so close() will not
            // count this connection down.
            --streams;
            return respond(c, refusal, t);
        }
        c.stream = true;
        c.keepAlive = false;
        return openStream(c, first, t);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A full queue is answered with 503 at once, so the number of requests waiting for a
        // worker stays bounded.
        if (jobs.size() < limits.waitingRequests) {
            // Entered under the same lock and before the job can be taken, so that onGone() finds
            // its place. A missing entry would mean to it that the client has left.
            if (route->kind == Kind::Async) waiting[id] = nullptr;
            jobs.push_back(Job{id, route, std::move(r)});
            jobReady.notify_one();
            return;
        }
    }
    respond(c, errorResponse(503, "too many requests waiting"), t);
}

void Listener::Core::respond(Conn& c, const Response& r, Clock::time_point t) {
    // Decided before anything is written, because the header and the later closeAfter have to
    // agree.
    const bool keep = c.keepAlive && !c.closeAfter;
    if (answered) answered(r.status);
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    out += "Content-Type: " + r.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    for (const auto& h : defaults) {
        // A header set by the handler replaces the default of the same name, in whatever case it
        // is written, and is not sent beside it.
        bool overridden = false;
        for (const auto& mine : r.headers) overridden = overridden || sameText(mine.first, h.first);
        if (!overridden) out += h.first + ": " + h.second + "\r\n";
    }
    for (const auto& h : r.headers) out += h.first + ": " + h.second + "\r\n";
    out += "\r\n";
    // The Content-Length above still tells the size a GET would have, as HEAD requires.
    if (!c.head) out += r.body;
    c.out = std::move(out);
    c.outAt = 0;
    c.closeAfter = !keep;
    c.state = State::Writing;
    c.writeStart = t;
    // Tried at once: a short answer usually fits in the socket's buffer and needs no further poll.
    writeTo(c, t);
}

void Listener::Core::answerAndClose(Conn& c, int status, const std::string& text, Clock::time_point t) {
    c.closeAfter = true;
    // An earlier HEAD on this connection may have left the flag set, and this answer would then
    // lack its body.
    c.head = false;
    respond(c, errorResponse(status, text), t);
}

// Sends what the socket takes without blocking and, once all is out, moves the connection on. It
// never closes: callers still hold a reference to the connection or walk the map, so it only sets
// closeNow.
void Listener::Core::writeTo(Conn& c, Clock::time_point t) {
    while (c.outAt < c.out.size()) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.outAt, c.out.size() - c.outAt, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.outAt += static_cast<std::size_t>(n);
            // A stream's write limit counts from here, so a slow client that keeps reading is not
            // dropped.
            c.lastProgress = t;
            continue;
        }
        // The rest stays in `out`, and the loop asks for POLLOUT as long as there is some.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        // The client is gone: the deadline check or the next poll closes it; make it now.
        c.closeAfter = true;
        c.out.clear();
        c.outAt = 0;
        if (c.state == State::Streaming) c.state = State::Writing;
        c.closeNow = true;
        return;
    }
    if (c.state == State::Streaming) {
        // A stream stays in its state with an empty buffer, waiting for the next event.
        c.out.clear();
        c.outAt = 0;
        return;
    }
    if (c.state != State::Writing) return;
    c.out.clear();
    c.outAt = 0;
    // A client that has closed its side may still have a complete request in the buffer; it is
    // kept until that is answered.
    if (c.closeAfter || (c.peerClosed && c.in.empty())) {
        // Closed at the next deadline check (which is at once): close(id) needs the id.
        c.closeNow = true;
        return;
    }
    c.state = State::Reading;
    c.continued = false;
    c.since = t;
    c.begun = !c.in.empty();
    // These bytes have been read already, so no poll will report them; the flag has
    // checkDeadlines() parse them.
    c.parseAgain = c.begun;
    if (c.begun) c.requestStart = t;
}

// The one place where an accepted connection is taken from the map. A second call for the same id
// finds nothing and does no harm.
void Listener::Core::close(std::uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = it->second;
    if (c.stream) --streams;
    std::function<void()> gone;
    // Only a request being handled can have a callback. It is moved out under the lock, so that
    // either this thread or complete() removes the entry, not both.
    if (c.state == State::Handling) {
        std::lock_guard<std::mutex> lock(mutex);
        auto w = waiting.find(id);
        if (w != waiting.end()) {
            gone = std::move(w->second);
            waiting.erase(w);
        }
    }
    ::close(c.fd);
    conns.erase(it);
    // Called last and without the lock: the callback may drop the Pending, whose destructor ends
    // in complete() and takes the same mutex.
    if (gone) gone();
}

// Ends what has taken too long and finishes what other steps only marked. Ids are gathered first
// and closed after the loop, since removing an entry would spoil the walk over the map.
void Listener::Core::checkDeadlines(Clock::time_point t) {
    std::vector<std::uint64_t> closing;
    std::vector<std::uint64_t> late;
    for (auto& entry : conns) {
        Conn& c = entry.second;
        if (c.closeNow) {
            closing.push_back(entry.first);
            continue;
        }
        switch (c.state) {
        case State::Reading:
            // A request that has begun has its own, full time limit, however steadily its bytes
            // trickle in; a connection without one has the idle limit. Only the first gets a 408,
            // as the second has asked nothing.
            if (c.begun && t >= c.requestStart + limits.requestTime)
                late.push_back(entry.first);
            else if (!c.begun && t >= c.since + limits.idleTime)
                closing.push_back(entry.first);
            else if (c.parseAgain) {
                // Cleared before parsing: serveNext() may answer at once and set it again for yet
                // another request in the buffer.
                c.parseAgain = false;
                serveNext(entry.first, c, t);
                if (c.peerClosed && c.state == State::Reading) closing.push_back(entry.first);
            }
            break;
        case State::Writing:
            // Measured from the start of the answer, so the whole of it must be out in time,
            // unlike a stream, where each bit of progress counts.
            if (t >= c.writeStart + limits.writeTime) closing.push_back(entry.first);
            break;
        case State::Streaming:
            if (c.outAt < c.out.size() && t >= c.lastProgress + limits.writeTime) {
                KXLogLine(1000) << "HTTP: event stream of " << c.peer << " dropped: its client takes nothing";
                closing.push_back(entry.first);
            } else if (t >= c.lastSent + limits.streamKeepAlive) {
                // A line that begins with a colon is a comment in an event stream and is ignored
                // by clients.
                c.out += ": keep-alive\n\n";  // finds closed connections
                c.lastSent = t;
                writeTo(c, t);
            }
            break;
        case State::Handling: break;
        }
    }
    for (std::uint64_t id : late) {
        Conn& c = conns[id];
        KXLogLine(1000) << "HTTP: request of " << c.peer << " not complete in time";
        // The answer may not fit in the socket at once; the connection then stays in Writing and
        // has the write limit to get it out.
        answerAndClose(c, 408, "the request did not arrive in time", t);
    }
    for (std::uint64_t id : closing) close(id);
}

}  // namespace http
}  // namespace scaled
