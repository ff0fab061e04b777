#include "http_server.h"

#include <httplib.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>

#include "kxlog.h"
#include "secret.h"
#include "web_files.h"

namespace scaled {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kEventRing = 4096;
constexpr int kMaxStreams = 32;
constexpr int kWorkers = kMaxStreams + 8;  // every event stream holds a worker
constexpr std::chrono::seconds kStreamKeepAlive(10);
constexpr std::chrono::seconds kCommandWait(20);  // longer than a runner gives a command

void sendJson(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& text) {
    sendJson(res, status, Json{{"ok", false}, {"error", text}});
}

std::string weightEvent(const std::string& scale, const Json& weight) {
    return "event: weight\ndata: " + Json{{"scale", scale}, {"weight", weight}}.dump() + "\n\n";
}

std::string statusEvent(const std::string& scale, const ScaleStatus& status) {
    Json data = statusJson(status);
    data["scale"] = scale;
    return "event: status\ndata: " + data.dump() + "\n\n";
}

// Why the library could not bind, which it does not say: the same bind tried once more.
std::string bindFailure(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
        return "not an address of this machine";
    std::string why = "not an address of this machine";
    const int sock = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (sock >= 0) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(sock, found->ai_addr, found->ai_addrlen) != 0)
            why = errno == EADDRINUSE ? "address in use" : std::strerror(errno);
        else if (::listen(sock, 1) != 0)
            why = errno == EADDRINUSE ? "address in use" : std::strerror(errno);
        ::close(sock);
    }
    ::freeaddrinfo(found);
    return why;
}

std::string serialEvent(const std::string& scale, const std::string& serial) {
    return "event: serial\ndata: " + Json{{"scale", scale}, {"serial", serial}}.dump() + "\n\n";
}

}  // namespace

HttpServer::HttpServer(const HttpSettings& settings, const ScaleBoard& board, const CommandRouter& router)
    : settings_(settings), board_(board), router_(router), server_(new httplib::Server) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(std::string& error) {
    server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server_->set_keep_alive_timeout(2);
    server_->set_read_timeout(5, 0);
    server_->set_payload_max_length(64 * 1024);
    server_->set_default_headers({{"Cache-Control", "no-store"},
                                  {"X-Content-Type-Options", "nosniff"},
                                  {"Content-Security-Policy", "default-src 'self'"}});
    // SO_REUSEADDR alone: a restarted gateway binds at once although old connections linger, and a
    // second gateway on the same address is refused. The library's default, SO_REUSEPORT, would
    // let both listen and share the requests between them.
    server_->set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    routes();
    if (settings_.port == 0) {
        port_ = server_->bind_to_any_port(settings_.host);
        if (port_ <= 0) {
            error = "cannot listen on " + settings_.host + " (any port)";
            return false;
        }
    } else if (!server_->bind_to_port(settings_.host.c_str(), settings_.port)) {
        error = "cannot listen on " + settings_.host + ":" + std::to_string(settings_.port) + ": " +
                bindFailure(settings_.host, settings_.port);
        return false;
    } else {
        port_ = settings_.port;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    const bool v6 = settings_.host.find(':') != std::string::npos;
    KXLogLine(0) << "HTTP: page and API at http://" << (v6 ? "[" + settings_.host + "]" : settings_.host) << ":"
                 << port_ << "/";
    return true;
}

void HttpServer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

void HttpServer::pushEvent(const std::function<std::string()>& makeText) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (streams_ == 0) {
            // Nobody listens: keep the ring empty, a stream starts at the present anyway; and
            // make no text that nobody would read.
            firstEvent_ += events_.size();
            events_.clear();
            return;
        }
        events_.push_back(makeText());
        if (events_.size() > kEventRing) {
            events_.pop_front();
            ++firstEvent_;
        }
    }
    changed_.notify_all();
}

void HttpServer::onWeight(const std::string& scale, const Json& weight) {
    pushEvent([&] { return weightEvent(scale, weight); });
}

void HttpServer::onState(const std::string& scale, const ScaleStatus& status) {
    pushEvent([&] { return statusEvent(scale, status); });
}

void HttpServer::onSerial(const std::string& scale, const std::string& serial) {
    pushEvent([&] { return serialEvent(scale, serial); });
}

void HttpServer::routes() {
    for (const WebFile& f : webFiles()) {
        const std::string path = f.path;
        const WebFile* file = &f;
        auto serve = [file](const httplib::Request&, httplib::Response& res) {
            res.set_content(file->data, file->size, file->contentType);
        };
        server_->Get(path, serve);
        if (path == "/index.html") server_->Get("/", serve);
    }

    server_->Get("/api/scales", [this](const httplib::Request&, httplib::Response& res) {
        Json list = Json::array();
        for (const std::string& name : board_.names()) list.push_back(board_.scaleJson(name));
        sendJson(res, 200, list);
    });

    server_->Get(R"(/api/scales/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[1];
        if (!board_.has(name)) return sendError(res, 404, "unknown scale '" + printable(name) + "'");
        sendJson(res, 200, board_.scaleJson(name));
    });

    server_->Post(R"(/api/scales/([^/]+)/cmd)", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[1];
        const std::string source = "http " + req.remote_addr;
        if (!settings_.token.empty()) {
            const std::string auth = req.get_header_value("Authorization");
            const std::string scheme = "Bearer ";
            if (auth.compare(0, scheme.size(), scheme) != 0 ||
                !sameSecret(auth.substr(scheme.size()), settings_.token)) {
                KXLogLine(0) << "command for " << printable(name) << " from " << source << " refused: no valid token";
                res.set_header("WWW-Authenticate", "Bearer");
                return sendError(res, 401, "this gateway needs \"Authorization: Bearer TOKEN\" for commands");
            }
        }
        const std::string type = req.get_header_value("Content-Type");
        if (type.compare(0, 16, "application/json") != 0)
            return sendError(res, 415, "send the command as Content-Type: application/json");
        if (!router_.has(name)) {
            // Checked here too so that the status code says it; the router would reply the same.
            Json id;
            Command ignored;
            std::string why;
            parseCommand(req.body, ignored, why, id);
            return sendJson(res, 404, replyJson(id, nullptr, "unknown scale '" + printable(name) + "'"));
        }
        auto promise = std::make_shared<std::promise<Json>>();
        std::future<Json> future = promise->get_future();
        router_.route(name, req.body, source, [promise](const Json& r) { promise->set_value(r); });
        if (future.wait_for(kCommandWait) != std::future_status::ready)
            return sendError(res, 504, "no reply from the scale's runner");
        const Json r = future.get();
        // A command that never reached the scale (not JSON, unknown op, missing value) is the
        // client's fault; one the scale did not carry out is not.
        int status = 200;
        if (!r.value("ok", false)) status = r.contains("op") ? 409 : 400;
        sendJson(res, status, r);
    });

    // Only POST carries a command; any other method on the path is told so, not "not found".
    auto commandOnly = [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Allow", "POST");
        sendError(res, 405, "commands are sent with POST");
    };
    const char* commandPath = R"(/api/scales/([^/]+)/cmd)";
    server_->Get(commandPath, commandOnly);
    server_->Put(commandPath, commandOnly);
    server_->Delete(commandPath, commandOnly);
    server_->Patch(commandPath, commandOnly);

    server_->Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
        std::uint64_t next;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (streams_ >= kMaxStreams || stopping_)
                return sendError(res, 503, "too many event streams open");
            ++streams_;
            next = firstEvent_ + events_.size();
        }
        // The current picture first, so that a page starts complete.
        std::string start = "retry: 2000\n\n";
        for (const std::string& name : board_.names()) {
            ScaleBoard::Entry e;
            if (!board_.entry(name, e)) continue;
            start += statusEvent(name, e.status);
            if (!e.serial.empty()) start += serialEvent(name, e.serial);
            if (!e.weight.is_null()) start += weightEvent(name, e.weight);
        }
        auto pending = std::make_shared<std::string>(std::move(start));
        auto counted = std::make_shared<bool>(true);
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, next, pending](std::size_t, httplib::DataSink& sink) mutable {
                std::string out;
                out.swap(*pending);
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    if (out.empty())
                        changed_.wait_for(lock, kStreamKeepAlive,
                                          [&] { return stopping_ || next < firstEvent_ + events_.size(); });
                    if (stopping_) return false;
                    if (next < firstEvent_) next = firstEvent_;  // fell behind the ring
                    for (; next < firstEvent_ + events_.size(); ++next) out += events_[next - firstEvent_];
                }
                if (out.empty()) out = ": keep-alive\n\n";  // finds closed connections
                return sink.write(out.data(), out.size());
            },
            [this, counted](bool) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (*counted) --streams_;
                *counted = false;
            });
        KXLogLine(1000) << "HTTP: event stream opened";
    });
}

}  // namespace scaled
