// The gateway's HTTP side (cpp-httplib): the page and the API.
//
//   GET  /                      the live page (web/, compiled in); /app.js, /style.css
//   GET  /api/scales            [{"name", "status", "reason", "since", "weight", "serial"}, ...];
//                               weight the newest the driver has, as on MQTT, null
//                               while the scale has none
//   GET  /api/scales/NAME       {"name", "status", "reason", "since", "weight", "serial"}
//   POST /api/scales/NAME/cmd   a command (command.h) as application/json; the reply as on MQTT.
//                               With a token configured it needs "Authorization: Bearer TOKEN".
//   GET  /api/events            server-sent events: "weight", "status" and "serial", each
//                               {"scale": NAME, "weight": {...}},
//                               {"scale": NAME, "status", "reason", "since"}
//                               or {"scale": NAME, "serial": "..."}
//
// It listens where [GATEWAY/HTTP] listen says (loopback unless another address is named). A
// POST must be application/json: a web page of another origin cannot send that without the
// browser asking first, which this server never allows, so a page in the operator's browser
// cannot tare a scale behind their back.
#ifndef SCALED_HTTP_SERVER_H
#define SCALED_HTTP_SERVER_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "command_router.h"
#include "gateway_config.h"
#include "scale_board.h"

namespace httplib {
class Server;
}

namespace scaled {

class HttpServer : public BoardListener {
public:
    HttpServer(const HttpSettings& settings, const ScaleBoard& board, const CommandRouter& router);
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    ~HttpServer() override;

    // Binds and starts serving; false with the reason in `error`.
    bool start(std::string& error);
    int port() const { return port_; }
    // Ends the event streams and the server.
    void stop();

    void onWeight(const std::string& scale, const nlohmann::json& weight) override;
    void onState(const std::string& scale, const ScaleStatus& status) override;
    void onSerial(const std::string& scale, const std::string& serial) override;

private:
    void routes();
    // Appends the event that makeText() gives, made only while a stream is open.
    void pushEvent(const std::function<std::string()>& makeText);

    HttpSettings settings_;
    const ScaleBoard& board_;
    const CommandRouter& router_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    // The event streams read from one ring of the latest events; a reader that falls more than
    // the ring behind goes on from the oldest one still there.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> events_;
    std::uint64_t firstEvent_ = 0;  // number of events_.front()
    int streams_ = 0;
    bool stopping_ = false;
};

}  // namespace scaled

#endif
