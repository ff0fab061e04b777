// The gateway's HTTP side under hostile clients, on loopback, against a real scaled with two
// simulated scales and a real mosquitto:
//
//   1. four clients send endless 8 kB header lines (reconnecting whenever they are cut off):
//      the gateway's resident memory before, at its peak and after;
//   2. 200 event streams (half of them never read) and 50 clients that drip a header byte every
//      2 s: how long a fresh GET /api/scales and GET / take meanwhile, and how many are answered;
//   3. SIGTERM while all of that is still connected: the time until the gateway has ended.
//
//   bench_http [--quick] [--seconds S] [--program PATH]
//
// --program measures another build of scaled (e.g. an older one) with the same configuration.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchkit.h"
#include "broker.h"
#include "loopback.h"
#include "gateway_support.h"
#include "test_platform.h"
#include "xbpisim.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// VmRSS is given in kB, so a line reading 51200 comes out as 50.0. A process that is gone, or one
// without that line, yields 0 rather than an error.
double rssMb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

using gatewaytest::sendAll;

int connectTo(int port, int guardMs = 5000) { return gatewaytest::connectLoopback(port, guardMs); }

// One fresh GET with Connection: close; the milliseconds until the whole answer came, or -1
// when none came within the guard.
double probe(int port, const std::string& path) {
    const auto t0 = Clock::now();
    const int fd = connectTo(port);
    if (fd < 0) return -1;
    std::string answer;
    if (sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
        char buffer[8192];
        // Connection: close lets the end of the stream mark the end of the answer, so no length
        // has to be parsed; an error from recv ends the loop too.
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (answer.compare(0, 12, "HTTP/1.1 200") != 0) return -1;
    return benchkit::msSince(t0);
}

// ---- 1. the header flood

struct FloodResult {
    double before = 0, peak = 0, after = 0;
    unsigned long long megabytes = 0;
    int connections = 0;
};

// Four threads write while this one samples the gateway's memory. The threads capture the locals
// by reference, so they must be joined before the function returns.
FloodResult headerFlood(pid_t gateway, int port, double seconds) {
    FloodResult r;
    r.before = rssMb(gateway);
    std::atomic<bool> go{true};
    std::atomic<unsigned long long> bytes{0};
    std::atomic<int> connections{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&, c] {
            const std::string line = "X-Flood-" + std::to_string(c) + ": " + std::string(8000, 'x') + "\r\n";  // 8 kB, under the usual per-line limit of 8192
            while (go) {
                const int fd = connectTo(port, 1000);
                if (fd < 0) {
                    // Without the pause a refused connection would turn this loop into a busy spin
                    // that takes processor time from the gateway being measured.
                    std::this_thread::sleep_for(10ms);
                    continue;
                }
                ++connections;
                // No blank line is sent, so the header block never ends. A failed send means the
                // connection was cut off: the inner loop stops, the socket is closed and the outer
                // loop connects again. Only lines sent whole are counted.
                if (sendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"))
                    while (go && sendAll(fd, line)) bytes += line.size();
                ::close(fd);
            }
        });
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        r.peak = std::max(r.peak, rssMb(gateway));
        std::this_thread::sleep_for(50ms);
    }
    go = false;
    // Each client closes its socket before its thread ends, so the second that follows starts with
    // the flood's connections closed on this side.
    for (auto& t : clients) t.join();
    std::this_thread::sleep_for(1s);
    r.after = rssMb(gateway);
    r.megabytes = bytes / (1024 * 1024);
    r.connections = connections;
    return r;
}

// ---- 2. and 3. streams and slow clients

class Crowd {
public:
    // Connections are opened before either thread starts, so the vectors need no lock: afterwards
    // the reader only reads reading_, and slow_ is changed by the dripper alone until it is
    // joined.
    Crowd(int port, int streams, int slow) : port_(port), slowCount_(slow) {
        for (int i = 0; i < streams; ++i) {
            // A stream that cannot connect is left out, so streams() may report fewer than asked
            // for. Odd indices go to the reading half, even ones are left unread: 200 give 100 of
            // each when all connect.
            const int fd = connectTo(port_, 1000);
            if (fd < 0) continue;
            sendAll(fd, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            (i % 2 ? reading_ : stuck_).push_back(fd);
        }
        // A failed open is kept as -1, which holds the slot for drip() to retry.
        for (int i = 0; i < slow; ++i) slow_.push_back(openSlow());
        reader_ = std::thread([this] { readStreams(); });
        dripper_ = std::thread([this] { drip(); });
    }
    // Both threads must be joined before the sockets are closed, or they could still poll or write
    // to a descriptor number that is already closed or reused.
    ~Crowd() {
        go_ = false;
        reader_.join();
        dripper_.join();
        for (int fd : reading_) ::close(fd);
        for (int fd : stuck_) ::close(fd);
        for (int fd : slow_)
            if (fd >= 0) ::close(fd);
    }
    int streams() const { return static_cast<int>(reading_.size() + stuck_.size()); }

private:
    // The header block is left without its closing blank line, so the request stays incomplete and
    // each later byte only extends it.
    int openSlow() {
        const int fd = connectTo(port_, 1000);
        if (fd >= 0) sendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        return fd;
    }
    void readStreams() {
        std::vector<pollfd> fds;
        for (int fd : reading_) fds.push_back(pollfd{fd, POLLIN, 0});
        char buffer[65536];
        while (go_) {
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (pollfd& p : fds)
                if (p.revents) {
                    // The data is thrown away; reading only keeps the stream drained. A result of
                    // 0 means the gateway closed it, and clearing events stops poll from reporting
                    // that end of stream again and again, which would make the loop spin.
                    if (::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0) p.events = 0;
                }
        }
    }
    // A header byte every 2 s on each slow connection; one that is cut off comes back.
    void drip() {
        while (go_) {
            for (int& fd : slow_) {
                // Testing for -1 first keeps a slot that never connected out of sendAll; a failed
                // send is how a cut connection is noticed.
                if (fd < 0 || !sendAll(fd, "X")) {
                    if (fd >= 0) ::close(fd);
                    fd = openSlow();
                }
            }
            // Twenty naps of 100 ms make the 2 s, so the destructor waits for about one nap
            // instead of the whole pause.
            for (int i = 0; i < 20 && go_; ++i) std::this_thread::sleep_for(100ms);
        }
    }
    int port_;
    int slowCount_;
    std::vector<int> reading_, stuck_, slow_;
    std::atomic<bool> go_{true};
    std::thread reader_, dripper_;
};

}  // namespace

int main(int argc, char** argv) {
    const benchkit::Args arguments(argc, argv);
    const double seconds = arguments.number("--seconds", arguments.quick ? 3 : 20);
    const std::string program = arguments.word("--program", SCALED_PROGRAM);
    ::signal(SIGPIPE, SIG_IGN);
    // Locals are destroyed in reverse, so the directory declared first outlives the broker, the
    // simulators and the gateway, which are given it or paths in it.
    const gatewaytest::TempDir temp;
    gatewaytest::Broker broker(temp);
    std::vector<std::unique_ptr<xbpisim::Simulator>> scales;
    for (int i = 0; i < 2; ++i) {
        xbpisim::SimOptions o;
        o.pace = true;
        o.linkPath = temp.file("scale" + std::to_string(i + 1));
        o.seed = static_cast<uint32_t>(i + 1);
        scales.push_back(std::make_unique<xbpisim::Simulator>(o));
        scales.back()->start();
        scales.back()->setLoad(1.25 * (i + 1));
    }
    const int port = kxtest::freeLoopbackPort();
    std::string ini = "[GATEWAY/MQTT]\nurl = mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                      "\nid = bench\n[GATEWAY/HTTP]\nlisten = 127.0.0.1:" + std::to_string(port) + "\n";
    for (int i = 0; i < 2; ++i)
        ini += "[SCALE/s" + std::to_string(i + 1) + "]\ndevice = " + scales[static_cast<std::size_t>(i)]->devicePath() + "\n";
    temp.write("scaled.ini", ini);
    auto gateway = std::make_unique<gatewaytest::Process>(
        std::vector<std::string>{program, "--config", temp.file("scaled.ini"), "--module", XBPI_MODULE_PATH, "--log",
                                 temp.file("scaled.log")},
        temp.file("scaled.out"));
    // An open port is not enough: a 200 from the API must come too before anything is measured.
    if (!gatewaytest::waitListening(port, 30s) || probe(port, "/api/scales") < 0) {
        std::fprintf(stderr, "bench_http: the gateway did not answer: %s\n", gateway->output().c_str());
        return 1;
    }
    std::printf("program: %s; %.0f s per part\n", program.c_str(), seconds);

    const FloodResult flood = headerFlood(gateway->pid(), port, seconds);
    benchkit::Table memory("1. Four clients with endless 8 kB header lines (" + benchkit::fmt("%.0f s; the clients wrote %llu MB in %d connections",
                                                                                                seconds, flood.megabytes,
                                                                                                flood.connections) + ")");
    // From 20 MB before, the ceiling is 52 MB, and a peak of 39 MB shows as 75 %.
    const double ceiling = flood.before + 32;
    memory.row("gateway RSS before", benchkit::fmt("%.1f MB", flood.before), "", "");
    memory.row("gateway RSS at its peak", benchkit::fmt("%.1f MB", flood.peak), benchkit::fmt("%.1f MB (before + 32)", ceiling),
               benchkit::fmt("%.0f %%", 100.0 * flood.peak / ceiling), "at most the ceiling");
    memory.row("gateway RSS 1 s after", benchkit::fmt("%.1f MB", flood.after), benchkit::fmt("%.1f MB", ceiling),
               benchkit::fmt("%.0f %%", 100.0 * flood.after / ceiling), "at most the ceiling");
    memory.print();

    // Stays negative when the gateway outlives the 30 s wait, which the last table prints as such.
    double stopSeconds = -1;
    int exitStatus = -1;
    {
        // The enclosing block keeps the crowd in place until the wait below is over; its
        // destructor then disconnects it.
        Crowd crowd(port, 200, 50);
        std::this_thread::sleep_for(1s);  // the streams are set up and the drip has begun
        std::vector<double> api, page;
        int asked = 0;
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            // Counted once per round, and each round asks both paths, so it is the total for
            // either row.
            ++asked;
            const double a = probe(port, "/api/scales");
            const double p = probe(port, "/");
            if (a >= 0) api.push_back(a);
            if (p >= 0) page.push_back(p);
            std::this_thread::sleep_for(250ms);
        }
        benchkit::Table answers("2. Fresh requests while 200 event streams (half not read) and 50 dripping clients are connected");
        auto row = [&](const char* what, const std::vector<double>& ms) {
            if (ms.empty()) {
                answers.row(what, "none answered", "1000 ms", "0 %", "answered within the ceiling");
                return;
            }
            const benchkit::Spread s = benchkit::spreadOf(ms);
            // The slowest answer is held against the ceiling, not the median: a maximum of 250 ms
            // gives 25.0 %.
            answers.row(what, benchkit::showSpread(s, "%.1f ms") + benchkit::fmt(", %zu of %d answered", ms.size(), asked),
                        "1000 ms", benchkit::fmt("%.1f %%", 100.0 * s.max / 1000.0), "max at most the ceiling, all answered");
        };
        row("GET /api/scales, median (min-max)", api);
        row("GET /, median (min-max)", page);
        answers.print();

        // 3. SIGTERM with all of them still connected and dripping.
        const auto t0 = Clock::now();
        gateway->signal(SIGTERM);
        int status = 0;
        if (gateway->wait(30s, status)) {
            stopSeconds = benchkit::msSince(t0) / 1000.0;
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
    }
    benchkit::Table stop("3. SIGTERM while the streams and the dripping clients are connected");
    stop.row("time until the gateway ended", stopSeconds < 0 ? "more than 30 s" : benchkit::fmt("%.2f s (exit %d)", stopSeconds, exitStatus),
             "2 s", stopSeconds < 0 ? "-" : benchkit::fmt("%.0f %%", 100.0 * stopSeconds / 2.0), "at most the ceiling");
    stop.print();
    // Missed ceilings do not change the exit status; a gateway that did not answer at the start
    // returns 1.
    return 0;
}
