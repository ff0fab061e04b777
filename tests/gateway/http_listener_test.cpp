// The gateway's HTTP listener alone, on real loopback sockets: what a client may send, what it
// may hold, and that stopping waits for none of them. The listener's deadlines run on a clock the
// test moves; every read here has a guard (SO_RCVTIMEO) against a hang, none measures time.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_listener.h"
#include "loopback.h"

namespace {

using namespace std::chrono_literals;
using scaled::http::Limits;
using scaled::http::Listener;
using scaled::http::Pending;
using scaled::http::Request;
using scaled::http::Response;

// The clock the listener's deadlines read: moved by the test only.
struct TestClock {
    // Atomic because advance() writes it in the test's thread while the listener, once started,
    // may ask for the time from another.
    std::atomic<std::int64_t> ms{0};
    scaled::http::Clock::time_point now() const {
        // The base of 1000 hours is constant, so only differences count: ms at 9000 reads as nine
        // seconds after the start, however long the test really takes.
        return scaled::http::Clock::time_point() + std::chrono::hours(1000) + std::chrono::milliseconds(ms.load());
    }
};

// Owns one blocking socket from construction to destruction. A failed connect leaves fd_ at -1 and
// throws nothing, so a test that depends on the connection asks connected() or looks at the
// answer.
class Client {
public:
    explicit Client(int port, int receiveBuffer = 0) : fd_(gatewaytest::connectLoopback(port, 10000, receiveBuffer)) {}
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time, perhaps after its number has gone to
    // another socket. Tests that keep several clients therefore hold them by unique_ptr.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& text) { return gatewaytest::sendAll(fd_, text); }
    // Everything until the server closes (or the guard ends the wait).
    std::string readAll() {
        std::string all;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // Zero is the server's close, a negative value an error or the 10 s guard running out.
            // Both end the loop, so the returned text alone does not tell which it was.
            if (n <= 0) return all;
            all.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Reads until `text` has come; what came.
    std::string readUntil(const std::string& text) {
        std::string all;
        char buffer[4096];
        // Searches all that has come so far, so a text split over two recv calls is still found.
        // Bytes read beyond it are returned too and are gone for the next call.
        while (all.find(text) == std::string::npos) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            all.append(buffer, static_cast<std::size_t>(n));
        }
        return all;
    }
    // True when the server has closed the connection (after whatever it sent).
    bool closedByServer() {
        // The end of the connection shows only after all data before it is read, hence the drain.
        // The second recv then separates a close (0) from a connection still open, where the guard
        // runs out and gives -1.
        readAll();
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }
    // Whether something (or the end) can be read now, without waiting.
    bool readable() {
        pollfd p{fd_, POLLIN, 0};
        // With a timeout of 0 poll only looks. A hang-up or an error counts as well, since poll
        // reports those without being asked.
        return ::poll(&p, 1, 0) == 1;
    }

private:
    int fd_ = -1;
};

int statusOf(const std::string& response) {
    // "HTTP/1.1 " fills the first 9 characters and the code the next 3, hence the minimum of 12.
    // An empty or cut-off answer gives 0, which matches no expected status.
    if (response.compare(0, 9, "HTTP/1.1 ") != 0 || response.size() < 12) return 0;
    return std::stoi(response.substr(9, 3));
}

// `extra` must be whole header lines, each with its own \r\n, because the \r\n added last is the
// blank line that ends the headers. Without "Connection: close" in it the connection may stay
// open, and readAll() would then wait for the guard.
std::string get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Waits (bounded) until `done` holds, looking again after each short pause.
bool eventually(const std::function<bool()>& done) {
    // 2000 looks with 5 ms between them make at least ten seconds of real time before giving up.
    // `done` runs many times, so it should only look and change nothing.
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// A request answered on a connection of its own: the listener has taken in every connection
// made before it.
void answered(int port) {
    Client c(port);
    c.send(get("/hello", "Connection: close\r\n"));
    EXPECT_EQ(statusOf(c.readAll()), 200);
}

// Each test calls startWith() itself, as the limits differ from test to test. The /later handler
// leaves its unanswered requests in pending_, under mutex_, for the test to answer, and gone_
// counts the callers that left before an answer.
class ListenerTest : public ::testing::Test {
protected:
    void startWith(Limits limits) {
        // The listener calls back into clock_ through this lambda, so clock_ must outlive it. It
        // does: members are destroyed in reverse order of declaration, and clock_ is declared
        // first.
        listener_ = std::make_unique<Listener>(limits, [this] { return clock_.now(); });
        listener_->Get("/hello", [](const Request& req, Response& res) {
            res.set_content("hello " + req.get_param_value("who"), "text/plain");
        });
        listener_->Get(R"(/items/([a-z]+))", [](const Request& req, Response& res) {
            res.set_content(req.matches[1], "text/plain");
        });
        listener_->Post("/echo", [](const Request& req, Response& res) { res.set_content(req.body, "text/plain"); });
        listener_->PostAsync("/later", [this](const Request&, std::shared_ptr<Pending> pending) {
            // Registered before the request appears in pending_, so a test that sees it there can
            // close its client knowing the callback is in place.
            pending->onGone([this] { ++gone_; });
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.push_back(pending);
        });
        listener_->EventStream("/events", [](const Request&, std::string& first, Response&) {
            first = "retry: 2000\n\n";
            return true;
        });
        std::string error;
        // Port 0 lets the system pick a free port, which port() reports afterwards, so tests
        // running side by side do not collide.
        ASSERT_TRUE(listener_->bind("127.0.0.1", 0, error)) << error;
        listener_->start();
    }
    void advance(std::chrono::milliseconds d) {
        // The clock moves before the poke: a listener that wakes and checks its deadlines must
        // already read the new time. Moving the clock alone would wake nobody.
        clock_.ms += d.count();
        listener_->poke();
    }
    int port() const { return listener_->port(); }

    TestClock clock_;
    std::unique_ptr<Listener> listener_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Pending>> pending_;
    std::atomic<int> gone_{0};
};

TEST_F(ListenerTest, RequestsBeyondTheLimitsAreAnsweredWithTheirStatus) {
    startWith(Limits());
    std::string manyHeaders = "GET /hello HTTP/1.1\r\n";
    // Eighty short lines come to 790 bytes, far less than the long-line case below, so it is their
    // number that must bring the 431.
    for (int i = 0; i < 80; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
    manyHeaders += "\r\n";
    struct Case {
        const char* legend;
        std::string request;
        int status;
    };
    // Some requests are left unfinished on purpose: the endless header has no line end, and the
    // long body announces 70000 bytes but sends none. Their answers must come from what has
    // arrived, without waiting for the rest.
    const Case cases[] = {
        {"too many header lines", manyHeaders, 431},
        {"one endless header line", "GET /hello HTTP/1.1\r\nX-Long: " + std::string(20000, 'a'), 431},
        {"a long request line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"a long body", "POST /echo HTTP/1.1\r\nContent-Length: 70000\r\n\r\n", 413},
        {"a chunked body", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
        {"two lengths", "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"a folded header", "GET /hello HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", 400},
        {"no path", "GET hello HTTP/1.1\r\n\r\n", 400},
        {"HTTP/2 text", "GET /hello HTTP/2.0\r\n\r\n", 505},
        {"unknown path", get("/nothing"), 404},
        {"another method", "DELETE /hello HTTP/1.1\r\n\r\n", 405},
        {"a preflight", "OPTIONS /echo HTTP/1.1\r\nOrigin: http://elsewhere\r\n\r\n", 405},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        // A connection for each case, so that nothing left over from one malformed request is read
        // as the start of the next.
        Client client(port());
        ASSERT_TRUE(client.connected());
        client.send(c.request);
        const std::string answer = client.readUntil("\r\n\r\n");
        EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 200);
    }
    Client allowed(port());
    allowed.send("PUT /hello HTTP/1.1\r\nConnection: close\r\n\r\n");
    // Only a GET handler is registered for /hello, yet HEAD is listed too, because the listener
    // answers HEAD from the GET route.
    EXPECT_NE(allowed.readAll().find("Allow: GET, HEAD"), std::string::npos);
}

TEST_F(ListenerTest, AnEndlessHeaderFloodIsCutOffEarly) {
    startWith(Limits());
    Client client(port());
    ASSERT_TRUE(client.send("GET /hello HTTP/1.1\r\n"));
    const std::string line = "X-Flood: " + std::string(8 * 1024, 'x') + "\r\n";
    std::size_t sent = 0;
    // However long the client goes on, the answer comes once the limit is passed.
    while (sent < 64u * 1024 * 1024 && !client.readable()) {
        // A failed send means that the server has closed or the guard ran out. The checks after
        // the loop decide whether the answer came.
        if (!client.send(line)) break;
        sent += line.size();
    }
    EXPECT_TRUE(client.readable()) << "still reading after " << sent << " bytes of headers";
    // The status is read before closedByServer(), which throws away whatever is still unread.
    EXPECT_EQ(statusOf(client.readUntil("\r\n\r\n")), 431);
    EXPECT_TRUE(client.closedByServer());
}

TEST_F(ListenerTest, RoutesKeepAliveAndPipelining) {
    startWith(Limits());
    Client client(port());
    // Two requests in one write, a third after: all on one connection, answered in order.
    client.send(get("/hello?who=a%20b") + get("/items/box"));
    // "box" is the body of the second answer, so reading up to it takes in both answers, provided
    // they come in the order asked.
    std::string answers = client.readUntil("box");
    EXPECT_NE(answers.find("hello a b"), std::string::npos) << answers;
    EXPECT_NE(answers.find("\r\n\r\nbox"), std::string::npos) << answers;
    client.send("POST /echo HTTP/1.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nabcde");
    answers = client.readAll();
    EXPECT_NE(answers.find("Connection: close"), std::string::npos) << answers;
    EXPECT_NE(answers.find("abcde"), std::string::npos) << answers;
    // HEAD: the GET's headers, no body.
    Client head(port());
    head.send("HEAD /hello HTTP/1.1\r\nConnection: close\r\n\r\n");
    answers = head.readAll();
    EXPECT_EQ(statusOf(answers), 200);
    EXPECT_EQ(answers.find("hello"), std::string::npos) << answers;
}

TEST_F(ListenerTest, ASlowRequestGets408AndAnIdleConnectionIsClosed) {
    startWith(Limits());
    Client slow(port());
    Client idle(port());
    slow.send("GET /hello HTTP/1.1\r\nX-Drip: a");
    answered(port());  // so the two before it are taken in
    advance(9s);
    slow.send("b");  // still dripping: the time counts from the request's start
    // Now 11 s have passed since the request began but only 2 s since its last byte. A count
    // restarted by each byte would stand at 2 s and give no 408.
    advance(2s);
    EXPECT_EQ(statusOf(slow.readUntil("\r\n\r\n")), 408);
    EXPECT_TRUE(slow.closedByServer());
    EXPECT_TRUE(idle.closedByServer());
    EXPECT_TRUE(idle.readAll().empty());
}

TEST_F(ListenerTest, SlowClientsOfOneAddressMakeRoomForAQuickOne) {
    Limits limits;
    limits.perAddress = 4;
    startWith(limits);
    std::vector<std::unique_ptr<Client>> slow;
    // Eight unfinished requests from one address where four are allowed: the slow clients already
    // displace each other, and each quick one arrives with the address full.
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<Client>(port()));
        slow.back()->send("GET /hello HTTP/1.1\r\nX-Drip: ");
    }
    for (int round = 0; round < 3; ++round) {
        Client quick(port());
        quick.send(get("/hello?who=quick", "Connection: close\r\n"));
        const std::string answer = quick.readAll();
        EXPECT_EQ(statusOf(answer), 200) << answer;
    }
    EXPECT_TRUE(slow.front()->closedByServer()) << "the oldest slow one made room";
}

TEST_F(ListenerTest, StreamsAreBoundedAndOneThatDoesNotReadIsDropped) {
    Limits limits;
    limits.streams = 2;
    startWith(limits);
    Client reader(port());
    Client stuck(port(), 4096);  // a small receive buffer: it fills soon, as a client that reads nothing
    reader.send(get("/events"));
    stuck.send(get("/events"));
    EXPECT_NE(reader.readUntil("retry: 2000").find("text/event-stream"), std::string::npos);
    // The stuck client's answer is never read, so the listener's own count is what shows that both
    // places are taken before the third asks.
    ASSERT_TRUE(eventually([&] { return listener_->openStreams() == 2; }));
    Client third(port());
    third.send(get("/events"));
    EXPECT_EQ(statusOf(third.readUntil("\r\n\r\n")), 503);

    // The page and the API are answered while the streams are at their limit.
    Client api(port());
    api.send(get("/hello?who=api", "Connection: close\r\n"));
    EXPECT_EQ(statusOf(api.readAll()), 200);

    const std::string event = "event: weight\ndata: " + std::string(1000, 'w') + "\n\n";
    std::atomic<bool> reading{true};
    // The reader is drained by a thread of its own while this one broadcasts. Until the join
    // below, only that thread may use `reader`.
    std::thread drain([&] {
        while (reading) reader.readUntil("\n\n");
    });
    // Each event is 1022 bytes, so the loop offers about 20 MB at most. It ends as soon as one
    // stream has been dropped.
    for (int i = 0; i < 20000 && listener_->openStreams() == 2; ++i) {
        listener_->broadcast(event);
        if (i % 4 == 3) std::this_thread::sleep_for(1ms);  // a pace the reading client keeps up with
    }
    EXPECT_TRUE(eventually([&] { return listener_->openStreams() == 1; })) << "the stuck stream is still open";
    listener_->broadcast("event: last\ndata: {}\n\n");
    reading = false;
    // The draining thread may be blocked in recv when the flag changes. This event, sent after the
    // flag is cleared, ends its read so that it sees the flag and the join does not wait for the
    // guard.
    listener_->broadcast("event: wake\ndata: {}\n\n");
    drain.join();
    EXPECT_EQ(listener_->openStreams(), 1u) << "the reading stream stays";
}

TEST_F(ListenerTest, AStreamThatTakesNothingIsDroppedAndOneThatReadsGetsKeepAlives) {
    startWith(Limits());
    Client reader(port());
    Client stuck(port(), 4096);
    reader.send(get("/events"));
    stuck.send(get("/events"));
    reader.readUntil("retry: 2000");
    ASSERT_TRUE(eventually([&] { return listener_->openStreams() == 2; }));
    // Less than the buffer, more than the stuck client's socket takes: it waits, and then goes.
    listener_->broadcast("event: weight\ndata: " + std::string(40000, 'w') + "\n\n");
    // The reader takes the large event to its end before the clock moves, so only the stuck client
    // still has bytes waiting when the time runs out.
    reader.readUntil(std::string(100, 'w') + "\n\n");
    // One step serves both checks: the reading stream has been quiet long enough for a keep-alive,
    // and the stuck one has taken nothing for too long.
    advance(11s);
    EXPECT_NE(reader.readUntil(": keep-alive").find(": keep-alive"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return listener_->openStreams() == 1; }));
}

TEST_F(ListenerTest, AnAnswerThatComesLaterAndACallerThatLeaves) {
    startWith(Limits());
    {
        Client leaves(port());
        leaves.send("POST /later HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
        // The client must not leave before the handler holds its request, or there would be no
        // waiting request to report as abandoned. It leaves at the end of this block, where its
        // destructor closes the socket.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return pending_.size() == 1;
        }));
    }
    EXPECT_TRUE(eventually([&] { return gone_ == 1; })) << "the handler was not told that its caller left";

    Client waits(port());
    waits.send("POST /later HTTP/1.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        return pending_.size() == 2;
    }));
    Response r;
    r.status = 202;
    r.set_content("later", "text/plain");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Index 1 is the second caller's request: the first is still held at index 0 although its
        // client has gone.
        pending_[1]->send(r);
        pending_.clear();  // the first one, answered by nobody, answers 500 to nobody
    }
    const std::string answer = waits.readAll();
    EXPECT_EQ(statusOf(answer), 202) << answer;
    // Still 1: neither the answered request nor the release of the abandoned one counts as another
    // caller leaving.
    EXPECT_EQ(gone_, 1);
}

TEST_F(ListenerTest, StopClosesEveryConnectionWhateverTheClientsDo) {
    startWith(Limits());
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<Client>(port()));
        clients.back()->send("GET /hello HTTP/1.1\r\nX-Drip: a");
    }
    // These clients ask for a stream and then read nothing. With their small receive buffers, the
    // 60000-byte event below should leave the listener with unsent data when it is stopped.
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Client>(port(), 4096));
        clients.back()->send(get("/events"));
    }
    clients.push_back(std::make_unique<Client>(port()));
    clients.back()->send("POST /later HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    // A broadcast reaches only streams that are already open, so all three must be counted first.
    ASSERT_TRUE(eventually([&] { return listener_->openStreams() == 3; }));
    listener_->broadcast("event: weight\ndata: " + std::string(60000, 'w') + "\n\n");

    // Run on another thread so that the wait for it can be bounded. The test clock is never
    // advanced here, so no deadline running out helps to clear the connections.
    std::future<void> stopped = std::async(std::launch::async, [&] { listener_->stop(); });
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "stop() is waiting for a client";
    for (auto& c : clients) EXPECT_TRUE(c->closedByServer());
    Client late(port());
    // After the stop a newcomer may fail at any step: no connection, a failed send, or no 200. The
    // && stops at the first failure, so nothing is sent on a socket that never connected.
    EXPECT_FALSE(late.connected() && late.send(get("/hello")) && statusOf(late.readAll()) == 200);
}

}  // namespace
