// The gateway's HTTP/1.1 listener: one thread waits on every connection at once (poll), reads
// each request into a bounded buffer and hands only complete requests to a few workers, so that
// no client, however slow or large, holds a thread or unbounded memory.
//
// What a client can take, at most (Limits, defaults below):
//   * a request line of 8 kB (414), 64 header lines in 16 kB (431), a body of 64 kB (413), sent
//     with Content-Length (411 otherwise);
//   * 10 s from the request's first byte to its last (408); an idle kept-alive connection is
//     closed after 5 s, a response that is not read within 10 s is dropped;
//   * 32 connections from one address and 256 in all, event streams not counted: a new
//     connection beyond either takes the place of the oldest one that has not sent a complete
//     request yet (a slow client makes room for a quick one), or is answered 503 when none has;
//   * 32 event streams; a stream whose client does not read is dropped once 64 kB wait for it or
//     it has taken nothing for 10 s.
// stop() closes every connection and returns without waiting for any client.
//
// Routes: Get/Post with a pattern (a regular expression over the whole path; its groups are in
// Request::matches) and a handler that fills a Response. Handlers run on a worker: they must be
// quick (no waiting on a scale); one whose answer comes later takes a Pending (PostAsync) and
// sends it from any thread. A path served for another method is answered 405 with Allow. The
// names of the requests' and responses' members are those that cpp-httplib uses, the library
// this replaced, so that a route reads the same.
#ifndef SCALED_HTTP_LISTENER_H
#define SCALED_HTTP_LISTENER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace scaled {
namespace http {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;       // "GET"
    std::string target;       // as sent: "/api/scales?x=1"
    std::string path;         // "/api/scales", not decoded
    std::string query;        // "x=1"
    std::string version;      // "HTTP/1.1"
    Headers headers;          // in the order sent, names as sent
    std::string body;
    std::string remote_addr;  // the client's address, "127.0.0.1"
    std::vector<std::string> matches;  // [0] the path, then the route pattern's groups

    // The first header of that name (matched without regard to case), "" when none.
    std::string get_header_value(const std::string& name) const;
    bool has_header(const std::string& name) const;
    // A query parameter, percent-decoded ('+' is a space); "" when none.
    std::string get_param_value(const std::string& name) const;
    bool has_param(const std::string& name) const;
};

struct Response {
    int status = 200;
    std::string body;
    std::string content_type = "text/plain; charset=utf-8";
    Headers headers;

    void set_content(std::string text, std::string type);
    void set_content(const char* data, std::size_t size, const char* type);
    void set_header(const std::string& name, const std::string& value);
};

// The answer to a request that comes later (PostAsync). send() once, from any thread; a
// Pending that is dropped without it answers 500. When the client goes away first, the
// callback given to onGone runs (on the listener's thread; at once if it is gone already).
class Pending {
public:
    virtual ~Pending() = default;
    virtual void send(Response response) = 0;
    virtual void onGone(std::function<void()> gone) = 0;
};

using Handler = std::function<void(const Request&, Response&)>;
using AsyncHandler = std::function<void(const Request&, std::shared_ptr<Pending>)>;
// An event stream's beginning (e.g. the current picture); false with the refusal filled in. It runs
// on the listener's own thread, so that no broadcast falls between it and the stream: be quick.
using StreamStart = std::function<bool(const Request&, std::string& first, Response& refusal)>;

struct Limits {
    std::size_t requestLine = 8 * 1024;
    std::size_t headerBytes = 16 * 1024;
    std::size_t headerCount = 64;
    std::size_t body = 64 * 1024;
    std::chrono::milliseconds requestTime{10000};
    std::chrono::milliseconds idleTime{5000};
    std::chrono::milliseconds writeTime{10000};
    std::size_t perAddress = 32;
    std::size_t connections = 256;
    std::size_t streams = 32;
    std::size_t streamBuffer = 64 * 1024;
    std::chrono::milliseconds streamKeepAlive{10000};
    std::size_t requestsPerConnection = 100;
    int workers = 4;
    std::size_t waitingRequests = 256;  // complete requests waiting for a worker; more: 503
};

class Listener {
public:
    // `now` is the clock deadlines are measured with; tests give one they move themselves
    // (then poke() makes the listener look at its deadlines again).
    explicit Listener(Limits limits = Limits(), std::function<Clock::time_point()> now = Clock::now);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    // Routes and headers are set before start().
    void Get(const std::string& pattern, Handler handler);
    void Post(const std::string& pattern, Handler handler);
    void PostAsync(const std::string& pattern, AsyncHandler handler);
    // GET pattern as a server-sent event stream: `start` gives its first text, broadcast() the rest.
    void EventStream(const std::string& pattern, StreamStart start);
    // Headers added to every response.
    void set_default_headers(Headers headers);
    // Told the status code of every answer as it goes out (on the listener's thread: be quick).
    void onAnswered(std::function<void(int)> answered);

    // Binds host:port (port 0: any free one); false with the reason in `error`.
    bool bind(const std::string& host, int port, std::string& error);
    int port() const;
    void start();
    // Closes every connection and ends the threads; idempotent.
    void stop();
    void poke();

    // Appends `text` to every open event stream. Any thread.
    void broadcast(const std::string& text);
    std::size_t openStreams() const;

    struct Core;  // the insides, shared with the answers still pending

private:
    std::shared_ptr<Core> core_;
};

}  // namespace http
}  // namespace scaled

#endif
