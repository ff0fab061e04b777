// The gateway's HTTP side (cpp-httplib): the page and the API.
//
//   GET  /                      the live page (web/, compiled in); /app.js, /style.css
//   GET  /api/scales            [{"name", "status", "reason", "since", "weight", "serial"}, ...];
//                               weight the newest the driver has, as on MQTT, null
//                               while the scale has none
//   GET  /api/scales/NAME       {"name", "status", "reason", "since", "weight", "serial"}
//   GET  /api/scales/NAME/history?seconds=N
//                               the weights of the last N seconds (default 60, at most 600) for
//                               the page's chart, gaps where the scale had none (weight_history.h)
//   POST /api/scales/NAME/cmd   a command (command.h) as application/json; the reply as on MQTT.
//                               With a token configured it needs "Authorization: Bearer TOKEN".
//   GET  /metrics               Prometheus text format 0.0.4 (metrics.h)
//   GET  /healthz, /readyz      200 or 503 with the reasons as JSON
//   GET  /api/events            server-sent events: "weight", "status" and "serial", each
//                               {"scale": NAME, "weight": {...}},
//                               {"scale": NAME, "status", "reason", "since"}
//                               or {"scale": NAME, "serial": "..."}
//
// It listens where [GATEWAY/HTTP] listen says (loopback unless another address is named), on
// the bounded listener of http_listener.h. A command is taken only with a Host that names this
// gateway (the listen address, a loopback name, or one of [GATEWAY/HTTP] hosts) and an Origin,
// when one is sent, of that same host: a page of another site, also one whose name was made to
// point here (DNS rebinding), gets 403. It must also be application/json, which a page of another
// origin cannot send without the browser asking first (a preflight this server never allows).
#ifndef SCALED_HTTP_SERVER_H
#define SCALED_HTTP_SERVER_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command_router.h"
#include "gateway_config.h"
#include "http_listener.h"
#include "metrics.h"
#include "scale_board.h"
#include "weight_history.h"

namespace scaled {

// What the server asks the rest of the gateway for: the metrics text, and the health and the
// readiness (true when good, with the details as JSON). Unset hooks answer 404.
struct HttpHooks {
    std::function<std::string()> metrics;
    std::function<bool(nlohmann::json&)> health;
    std::function<bool(nlohmann::json&)> ready;
};

class HttpServer : public BoardListener {
public:
    HttpServer(const HttpSettings& settings, const ScaleBoard& board, const CommandRouter& router,
               const WeightHistory& history);
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    ~HttpServer() override;

    // Binds and starts serving; false with the reason in `error`.
    bool start(std::string& error);
    // Before start(): the hooks, and where requests and event streams are counted.
    void setHooks(HttpHooks hooks, GatewayMetrics* metrics) {
        hooks_ = std::move(hooks);
        metrics_ = metrics;
    }
    int port() const { return port_; }
    // The token and the hosts of `settings` from now on, while it serves (a reload that keeps
    // the listen address).
    void setAccess(const HttpSettings& settings);
    // Ends the event streams and the server.
    void stop();

    void onWeight(const std::string& scale, const std::string& weight) override;
    void onState(const std::string& scale, const ScaleStatus& status) override;
    void onSerial(const std::string& scale, const std::string& serial) override;

    // The listener, for routes of other parts (set before start()).
    http::Listener& listener() { return *server_; }

private:
    void routes();
    // Sends the event that makeText() gives, made only while a stream is open.
    void pushEvent(const std::function<std::string()>& makeText);
    // "" when a command with these headers may be taken; otherwise why not.
    std::string foreignRequest(const http::Request& req) const;

    // The token and the hosts that requests are checked against.
    struct Access {
        std::string token;
        std::vector<std::string> hosts;
    };
    Access access() const;

    HttpSettings settings_;
    mutable std::mutex accessMutex_;  // guards settings_.token and settings_.hosts
    const ScaleBoard& board_;
    const CommandRouter& router_;
    const WeightHistory& history_;
    std::unique_ptr<http::Listener> server_;
    int port_ = 0;
    HttpHooks hooks_;
    GatewayMetrics* metrics_ = nullptr;
};

// The host part of a Host header value or of an Origin's authority, lower case, without port
// and brackets: "Scales.Plant:8080" gives "scales.plant", "[::1]:80" gives "::1".
std::string hostOf(const std::string& authority);
// A loopback name: localhost (and its subdomains), 127.0.0.0/8, ::1.
bool isLoopbackName(const std::string& host);

}  // namespace scaled

#endif
