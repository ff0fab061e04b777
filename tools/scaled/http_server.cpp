/*
 * Serves the gateway's web page, JSON API, commands and live events by registering handlers on an
 * http::Listener and translating between HTTP and the board, history and router. Reads are
 * answered at once from the board or the history. A command passes its checks, goes to the router
 * and is answered later through a Pending. Board changes arrive through the BoardListener methods
 * and go out to the open event streams as text. Handlers run on the listener's threads while the
 * main thread may call setAccess(), so the token and hosts are read as a copy made under
 * accessMutex_. Hooks and routes of other parts must be set before start().
 */
#include "http_server.h"

#include <cctype>
#include <cstdlib>

#include "kxlog.h"
#include "secret.h"
#include "web_files.h"

namespace scaled {

namespace {

using Json = nlohmann::json;

void sendJson(http::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void sendError(http::Response& res, int status, const std::string& text) {
    sendJson(res, status, Json{{"ok", false}, {"error", text}});
}

// `weight`: its JSON text. Written as {"scale", "weight"} dumped would be: keys in that order.
std::string weightEvent(const std::string& scale, const std::string& weight) {
    // The scale name is dumped so that it is quoted and escaped, while weight goes in as it
    // stands: it must be valid JSON on one line, since a line break would end the data field.
    // Scale A with {"value":5} gives data: {"scale":"A","weight":{"value":5}}. The empty line at
    // the end is what makes the browser deliver the event.
    return "event: weight\ndata: {\"scale\":" + Json(scale).dump() + ",\"weight\":" + weight + "}\n\n";
}

std::string statusEvent(const std::string& scale, const ScaleStatus& status) {
    Json data = statusJson(status);
    data["scale"] = scale;
    // dump() without an indent writes no line breaks, so the whole object fits in the single data
    // line.
    return "event: status\ndata: " + data.dump() + "\n\n";
}

std::string serialEvent(const std::string& scale, const std::string& serial) {
    return "event: serial\ndata: " + Json{{"scale", scale}, {"serial", serial}}.dump() + "\n\n";
}

std::string lower(std::string text) {
    // tolower() is undefined for negative values other than EOF, which a plain char above 127 can
    // be, hence the cast to unsigned char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "host:port" into host (lower case, no brackets) and port ("" when none).
void splitAuthority(const std::string& authority, std::string& host, std::string& port) {
    host = authority;
    port.clear();
    if (!host.empty() && host[0] == '[') {
        const std::size_t close = host.find(']');
        if (close != std::string::npos) {
            // The port is cut out before host is overwritten, because close is an index into the
            // bracketed text. For "[::1]:80" close is 4, the port starts at 6 and the host becomes
            // the three characters from 1, "::1".
            if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
            host = host.substr(1, close - 1);
        }
    } else {
        const std::size_t colon = host.rfind(':');
        // Only a single colon separates a port. An IPv6 address without brackets, such as "::1",
        // has several and stays whole as the host.
        if (colon != std::string::npos && host.find(':') == colon) {
            port = host.substr(colon + 1);
            host.erase(colon);
        }
    }
    host = lower(host);
    if (!host.empty() && host.back() == '.') host.pop_back();  // "localhost." is localhost
}

}  // namespace

std::string hostOf(const std::string& authority) {
    std::string host, port;
    splitAuthority(authority, host, port);
    return host;
}

bool isLoopbackName(const std::string& host) {
    const std::string h = lower(host);
    if (h == "localhost" || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
    // The size must exceed 10, the length of ".localhost", so at least one character has to stand
    // before the suffix: "a.localhost" matches, ".localhost" alone does not.
    if (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0) return true;
    // 127.x.y.z, written as four decimal numbers.
    if (h.rfind("127.", 0) != 0) return false;
    int parts = 1;
    for (std::size_t i = 4; i < h.size(); ++i) {
        if (h[i] == '.') {
            if (h[i - 1] == '.') return false;
            ++parts;
        } else if (!std::isdigit(static_cast<unsigned char>(h[i]))) {
            return false;
        }
    }
    return parts == 4 && h.back() != '.';
}

// The settings are copied, but board, router and history are kept by reference and must outlive
// the server. The listener exists from here on, so that listener() can take routes before start().
HttpServer::HttpServer(const HttpSettings& settings, const ScaleBoard& board, const CommandRouter& router,
                       const WeightHistory& history)
    : settings_(settings),
      board_(board),
      router_(router),
      history_(history),
      server_(std::make_unique<http::Listener>()) {}

// Handlers use this object, and hooks_ is declared after server_ and so destroyed before it.
// Stopping first ends the listener's threads while the members they use still exist.
HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(std::string& error) {
    server_->set_default_headers({{"Cache-Control", "no-store"},
                                  {"X-Content-Type-Options", "nosniff"},
                                  {"Content-Security-Policy", "default-src 'self'"}});
    // Installed only when metrics_ is already set, one reason why setHooks() has to come before
    // start().
    if (metrics_) server_->onAnswered([this](int status) { metrics_->countHttp(status); });
    // SO_REUSEADDR alone (http_listener.cpp): a restarted gateway binds at once although old
    // connections linger, and a second gateway on the same address is refused.
    routes();
    if (!server_->bind(settings_.host, settings_.port, error)) {
        return false;
    }
    // Read back after binding, because with port 0 in the settings the system picks the number.
    port_ = server_->port();
    server_->start();
    // A colon in the host means an IPv6 address, which needs brackets in a URL to keep it apart
    // from the port.
    const bool v6 = settings_.host.find(':') != std::string::npos;
    KXLogLine(0) << "HTTP: page and API at http://" << (v6 ? "[" + settings_.host + "]" : settings_.host) << ":"
                 << port_ << "/";
    return true;
}

void HttpServer::stop() { server_->stop(); }

// Replaces only the two members that accessMutex_ guards. settings_.host is read without the lock
// elsewhere and therefore must not change while the server runs.
void HttpServer::setAccess(const HttpSettings& settings) {
    std::lock_guard<std::mutex> lock(accessMutex_);
    settings_.token = settings.token;
    settings_.hosts = settings.hosts;
}

// Returns copies, so a request goes on with the values it took even when a reload replaces them,
// and the lock is not held during the checks.
HttpServer::Access HttpServer::access() const {
    std::lock_guard<std::mutex> lock(accessMutex_);
    return Access{settings_.token, settings_.hosts};
}

// makeText is called before this returns, if at all, which is why the callers' lambdas may capture
// their arguments by reference.
void HttpServer::pushEvent(const std::function<std::string()>& makeText) {
    // Nobody listens: make no text that nobody would read.
    if (server_->openStreams() == 0) return;
    server_->broadcast(makeText());
}

std::string HttpServer::foreignRequest(const http::Request& req) const {
    const std::string hostHeader = req.get_header_value("Host");
    std::string host, port;
    splitAuthority(hostHeader, host, port);
    if (host.empty()) return "no Host header";
    bool known = isLoopbackName(host) || host == lower(settings_.host);
    // host is already lower case and without a port, and h is compared as stored, so an entry
    // matches only when it is written that way too.
    for (const std::string& h : access().hosts) known = known || host == h;
    if (!known)
        return "Host '" + printable(hostHeader) + "' is not a name of this gateway (add it to [GATEWAY/HTTP] hosts)";
    // Clients that are not browsers usually send no Origin, so the Host check alone decides for
    // them.
    if (!req.has_header("Origin")) return "";
    // A browser names the page that sends the request: it must be a page of this same server.
    const std::string origin = req.get_header_value("Origin");
    const std::size_t scheme = origin.find("://");
    std::string originHost, originPort;
    if (scheme != std::string::npos) splitAuthority(origin.substr(scheme + 3), originHost, originPort);
    const std::string defaultPort = origin.compare(0, scheme, "https") == 0 ? "443" : "80";
    const bool samePort = originPort == port || (originPort.empty() && port == defaultPort) ||
                          (port.empty() && originPort == defaultPort);
    // An Origin without "://", such as the "null" a browser sends for a sandboxed page, names no
    // host and is refused.
    if (scheme == std::string::npos || originHost != host || !samePort)
        return "Origin '" + printable(origin) + "' is not this gateway's page";
    return "";
}

void HttpServer::onWeight(const std::string& scale, const std::string& weight) {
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
        // The handler keeps this pointer and copies nothing, so the entries of webFiles() must
        // live as long as the listener.
        const WebFile* file = &f;
        auto serve = [file](const http::Request&, http::Response& res) {
            res.set_content(file->data, file->size, file->contentType);
        };
        server_->Get(path, serve);
        if (path == "/index.html") server_->Get("/", serve);
    }

    server_->Get("/metrics", [this](const http::Request&, http::Response& res) {
        if (!hooks_.metrics) return sendError(res, 404, "no metrics here");
        // Set just before the text is made, so that the stream count in it is the current one.
        if (metrics_) metrics_->eventStreams = static_cast<int>(server_->openStreams());
        res.set_content(hooks_.metrics(), "text/plain; version=0.0.4; charset=utf-8");
    });
    auto check = [](const std::function<bool(Json&)>& hook) {
        // hook refers to the member of hooks_ itself, which lives as long as the server. The
        // parameter type must stay the same as the member's: a conversion would bind a temporary
        // that is gone when a request comes.
        return [&hook](const http::Request&, http::Response& res) {
            if (!hook) return sendError(res, 404, "not here");
            Json details;
            const bool good = hook(details);
            sendJson(res, good ? 200 : 503, details);
        };
    };
    server_->Get("/healthz", check(hooks_.health));
    server_->Get("/readyz", check(hooks_.ready));

    server_->Get("/api/scales", [this](const http::Request&, http::Response& res) {
        Json list = Json::array();
        for (const std::string& name : board_.names()) {
            Json scale = board_.scaleJson(name);
            if (!scale.is_null()) list.push_back(std::move(scale));  // null: removed by a reload meanwhile
        }
        sendJson(res, 200, list);
    });

    server_->Get(R"(/api/scales/([^/]+))", [this](const http::Request& req, http::Response& res) {
        const std::string name = req.matches[1];
        if (!board_.has(name)) return sendError(res, 404, "unknown scale '" + printable(name) + "'");
        sendJson(res, 200, board_.scaleJson(name));
    });

    server_->Get(R"(/api/scales/([^/]+)/history)", [this](const http::Request& req, http::Response& res) {
        const std::string name = req.matches[1];
        if (!board_.has(name)) return sendError(res, 404, "unknown scale '" + printable(name) + "'");
        int seconds = 60;
        if (req.has_param("seconds")) {
            const std::string text = req.get_param_value("seconds");
            char* end = nullptr;
            const long n = std::strtol(text.c_str(), &end, 10);
            // A rest after the digits ("12x") leaves *end on the "x" and is refused. A number too
            // large for long comes back as LONG_MAX and fails the upper bound, so the cast to int
            // below sees only values within the range.
            if (text.empty() || *end != '\0' || n < 1 || n > WeightHistory::kKept.count())
                return sendError(res, 400, "seconds must be a whole number from 1 to " +
                                               std::to_string(WeightHistory::kKept.count()));
            seconds = static_cast<int>(n);
        }
        sendJson(res, 200, history_.json(name, seconds));
    });

    // The checks run in a fixed order: origin (403), token (401), content type (415), scale name
    // (404). A caller without a valid token therefore does not learn which scales exist. Each
    // refusal sends its answer and returns, since a Pending is to be answered once.
    server_->PostAsync(R"(/api/scales/([^/]+)/cmd)", [this](const http::Request& req, std::shared_ptr<http::Pending> pending) {
        const std::string name = req.matches[1];
        const std::string source = "http " + req.remote_addr;
        http::Response res;
        const std::string foreign = foreignRequest(req);
        if (!foreign.empty()) {
            KXLogLine(0) << "command for " << printable(name) << " from " << source << " refused: " << foreign;
            sendError(res, 403, foreign);
            return pending->send(res);
        }
        const std::string token = access().token;
        // An empty token means that none is configured, and commands are then taken without one.
        if (!token.empty()) {
            const std::string auth = req.get_header_value("Authorization");
            const std::string scheme = "Bearer ";
            // The prefix is compared first because substr() throws when the header is shorter than
            // "Bearer "; the || skips it in that case.
            if (auth.compare(0, scheme.size(), scheme) != 0 ||
                !sameSecret(auth.substr(scheme.size()), token)) {
                KXLogLine(0) << "command for " << printable(name) << " from " << source << " refused: no valid token";
                res.set_header("WWW-Authenticate", "Bearer");
                sendError(res, 401, "this gateway needs \"Authorization: Bearer TOKEN\" for commands");
                return pending->send(res);
            }
        }
        const std::string type = req.get_header_value("Content-Type");
        // Only the first 16 characters, the length of "application/json", are compared, so a
        // parameter such as "; charset=utf-8" may follow.
        if (type.compare(0, 16, "application/json") != 0) {
            sendError(res, 415, "send the command as Content-Type: application/json");
            return pending->send(res);
        }
        if (!router_.has(name)) {
            // Checked here too so that the status code says it; the router would reply the same.
            Json id;
            Command ignored;
            std::string why;
            // Parsed only for the id, so that the caller can match the refusal to its command; the
            // command and the reason are dropped.
            parseCommand(req.body, ignored, why, id);
            sendJson(res, 404, replyJson(id, nullptr, ReplyCode::UnknownScale, "unknown scale '" + printable(name) + "'"));
            return pending->send(res);
        }
        // No wait of its own: the runner answers every command within its bound, and one whose
        // caller hangs up before it began is taken back, so that no command runs unseen.
        std::function<void()> withdraw = router_.route(name, req.body, source, [pending](const Json& r) {
            // A command that never reached the scale (not JSON, unknown op, missing value) is the
            // client's fault; one the scale did not carry out is not, and one whose outcome is
            // not known is the scale's silence.
            http::Response answer;
            int status = 200;
            if (!r.value("ok", false)) {
                const std::string outcome = r.value("outcome", "");
                // A reply without "op" gives 400, one whose outcome is kOutcomeUnknown 504, and
                // any other failure 409.
                status = !r.contains("op") ? 400 : outcome == kOutcomeUnknown ? 504 : 409;
            }
            sendJson(answer, status, r);
            pending->send(answer);
        });
        // Set after route() has returned, yet no hang-up is missed: onGone() runs the callback at
        // once when the client has already left.
        if (withdraw) pending->onGone(withdraw);
    });

    // Runs on the listener's thread, so the loop only reads the board and builds text. The retry
    // line tells the browser to wait 2000 ms before it reconnects, and a reconnecting page gets
    // the full picture again, which makes up for events it missed.
    server_->EventStream("/api/events", [this](const http::Request&, std::string& first, http::Response&) {
        // The current picture first, so that a page starts complete.
        first = "retry: 2000\n\n";
        for (const std::string& name : board_.names()) {
            ScaleBoard::Entry e;
            // A scale removed since names() was read has no entry and is left out.
            if (!board_.entry(name, e)) continue;
            first += statusEvent(name, e.status);
            if (!e.serial.empty()) first += serialEvent(name, e.serial);
            if (e.weight) first += weightEvent(name, *e.weight);
        }
        if (metrics_) metrics_->eventStreamsOpened.fetch_add(1, std::memory_order_relaxed);
        return true;
    });
}

}  // namespace scaled
