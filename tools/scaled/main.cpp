// scaled: the plant gateway. Runs one driver per configured scale and hands their weights to
// MQTT and to an HTTP API with a live page (docs/gateway.md).
//
//   scaled --config FILE [--module PATH] [--log FILE] [--log-levels LIST]
//
// SIGTERM, SIGINT, SIGQUIT and SIGUSR1 end it cleanly: the drivers are deleted, the scales and
// the gateway are published offline, and it exits with 0. SIGHUP reloads the configuration
// (reload). kSignals below is the one place that says what each signal does.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <mosquitto.h>

#include "cli_docs.h"
#include "command_router.h"
#include "crypto.h"
#include "gateway_config.h"
#include "http_server.h"
#include "kxconfig.h"
#include "kxexc.h"
#include "kxlog.h"
#include "kxmodule.h"
#include "kxrsc.h"
#include "kxserial.h"
#include "kxserialbackend.h"
#include "kxthreadcount.h"
#include "mqtt_publisher.h"
#include "record_keeper.h"
#include "records_api.h"
#include "scale_board.h"
#include "scale_runner.h"
#include "weight_history.h"
#include "supervisor.h"

#ifndef SCALED_INSTALLED_MODULE
#define SCALED_INSTALLED_MODULE "/usr/local/lib/xbpi/libxbpi.so"
#endif
#ifndef SCALED_INSTALLED_MODULE_RELATIVE
#define SCALED_INSTALLED_MODULE_RELATIVE "../lib/xbpi/libxbpi.so"
#endif
#ifndef SCALED_VERSION
#define SCALED_VERSION "0"
#endif
#ifndef SCALED_DOC_DIR_FROM_BIN
#define SCALED_DOC_DIR_FROM_BIN "../share/doc/xbpi_driver"
#endif
#ifndef SCALED_DOC_DIR
#define SCALED_DOC_DIR "/usr/local/share/doc/xbpi_driver"
#endif
#ifndef SCALED_CONFIG_FILE
#define SCALED_CONFIG_FILE "/usr/local/etc/scaled/scaled.ini"
#endif

namespace {

enum ExitCode { kExitDone = 0, kExitFailed = 1, kExitUsage = 2 };

// What each signal does: the gateway waits for them at one place (waitForSignal), never in a
// handler, so the work a signal asks for is done on the main thread outside any signal context.
// A signal not listed keeps its default; listed ones are blocked in every thread.
enum class OnSignal { Stop, Reload };
struct SignalAction {
    int number;
    const char* name;
    OnSignal action;
};
const SignalAction kSignals[] = {
    {SIGTERM, "SIGTERM", OnSignal::Stop}, {SIGINT, "SIGINT", OnSignal::Stop},
    {SIGQUIT, "SIGQUIT", OnSignal::Stop}, {SIGUSR1, "SIGUSR1", OnSignal::Stop},
    {SIGHUP, "SIGHUP", OnSignal::Reload},
};

sigset_t handledSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const SignalAction& s : kSignals) sigaddset(&set, s.number);
    return set;
}

// Returns what the next listed signal asks for; meanwhile calls `beat` every `pause` (never when
// the pause is zero).
OnSignal waitForSignal(std::chrono::milliseconds pause, const std::function<void()>& beat) {
    const sigset_t set = handledSignals();
    for (;;) {
        int sig = 0;
        if (pause.count() == 0) {
            if (sigwait(&set, &sig) != 0) continue;
        } else {
            const timespec wait{static_cast<time_t>(pause.count() / 1000), static_cast<long>(pause.count() % 1000) * 1000000L};
            sig = sigtimedwait(&set, nullptr, &wait);
            if (sig <= 0) {
                beat();
                continue;
            }
        }
        for (const SignalAction& s : kSignals) {
            if (s.number != sig) continue;
            KXLogLine(0) << "scaled: " << s.name << (s.action == OnSignal::Stop ? ", stopping" : ", reloading");
            return s.action;
        }
    }
}

struct Options {
    std::string config, module, log, logLevels;
};

std::string moduleArgument(int argc, char** argv);
std::string versionText(const std::string& requested);

// An installed document where this tree put it: beside the program's bin folder wherever the tree
// was installed or moved to, else under the prefix given at configuration.
std::string docFile(const std::string& name) {
    std::string tried;
    const std::string found = kxFindModule({"@/" SCALED_DOC_DIR_FROM_BIN "/" + name}, tried);
    // Without "bin/..": the path a user reads.
    return found.empty() ? SCALED_DOC_DIR "/" + name : std::filesystem::path(found).lexically_normal().string();
}

clidocs::ManPage manPage() {
    clidocs::ManPage p;
    p.name = "scaled";
    p.section = 8;
    p.summary = "the scale gateway: weights over MQTT and HTTP";
    p.version = SCALED_VERSION;
    p.description =
        "scaled runs the scale driver for every [SCALE/NAME] block of the configuration file and publishes "
        "the weights over MQTT ([GATEWAY/MQTT]) and, with listen set, over an HTTP API with a live page "
        "([GATEWAY/HTTP]). Commands (zero, tare, ...) come in over MQTT and HTTP. A scale whose line goes "
        "is published offline and reopened when it comes back.\n"
        "\n"
        "SIGTERM, SIGINT, SIGQUIT or SIGUSR1 end it: the drivers are deleted, the scales and the gateway "
        "are published offline, and it exits with 0. SIGHUP reads the configuration file again: scales added, "
        "removed or changed are started or stopped (a removed one is published offline), the others go on "
        "undisturbed; a changed [GATEWAY/MQTT] reconnects (the retained topics and the undelivered records "
        "go to the broker it lands on), a changed listen address is bound before the old one is closed. A file "
        "with errors, or a listen address that cannot be bound, is refused, each problem logged, and the running "
        "configuration kept. A changed heartbeat or command-timeout applies to the running scales at once; "
        "[GATEWAY/RECORDS] takes effect at the next start.";
    p.sections = {
        {"Topics",
         "All under PREFIX/ID/ (default scales/HOSTNAME/):\n"
         "\n"
         "  status          online or offline (retained; also the last will)\n"
         "  SCALE/status    online, no-weight or offline (retained)\n"
         "  SCALE/weight    {value, unit, decimals, stable, net, tare, error, seq, time}\n"
         "  SCALE/cmd       a command, e.g. {\"op\": \"tare\", \"id\": 1}\n"
         "  SCALE/reply     the outcome of each command\n"
         "  SCALE/record    each registered weight, QoS 1, delivered at least once\n"
         "  info            version, software identification, records pending (retained)"},
        {"Exit status",
         "  0    ended by SIGTERM, SIGINT, SIGQUIT or SIGUSR1\n"
         "  1    the module or a listener could not be set up, or the records store was refused\n"
         "  2    a wrong command line or configuration"},
        {"Files",
         "  " SCALED_CONFIG_FILE "\n"
         "       the example configuration installed with the gateway\n"
         "  lib/systemd/system/scaled.service (under the prefix)\n"
         "       the systemd unit; it runs the gateway as the user scaled in the group dialout\n"
         "  " SCALED_DOC_DIR "/gateway.md\n"
         "       every key of the configuration, the topics, the JSON and the HTTP API"},
        {"Environment",
         "  KX_CATALOG_PATH, LC_ALL, LC_MESSAGES, LANG\n"
         "       where the driver's message catalogs are looked for, and their language"},
        {"See also", "scalectl(1), xbpisim(1), mosquitto(8)"},
    };
    return p;
}

// False with exit code 0 after --help/--version and the made pages, 2 after a usage error
// (printed).
bool parseOptions(int argc, char** argv, Options& o, int& code) {
    CLI::App app{"scaled - the scale gateway: runs the driver for every [SCALE/NAME] block of the configuration\n"
                 "and publishes the weights over MQTT ([GATEWAY/MQTT]) and HTTP ([GATEWAY/HTTP]).",
                 "scaled"};
    app.formatter(std::make_shared<clidocs::Formatter>());
    app.set_version_flag("--version", [argc, argv] { return versionText(moduleArgument(argc, argv)); },
                         "the version and the SHA-256 of this program and of the driver module");
    app.footer("\nSIGTERM, SIGINT, SIGQUIT or SIGUSR1 end it: the scales and the gateway are published offline,\n"
               "exit code 0. SIGHUP reloads the configuration file: scales, broker, HTTP address (docs: Reload).\n"
               "Exit codes: 1 the module or a listener could not be set up, 2 a wrong command line or configuration.\n"
               "More: man 8 scaled, and " + docFile("gateway.md"));
    clidocs::addDocOptions(app, manPage);
    clidocs::fileValue(app.add_option("--config", o.config, "the configuration (INI)")->type_name("FILE")->required());
    clidocs::fileValue(
        app.add_option("--module", o.module, "the driver module (default: beside the program, then the installed one)")
            ->type_name("PATH"));
    clidocs::fileValue(
        app.add_option("--log", o.log, "log to FILE with time stamps instead of standard error")->type_name("FILE"));
    clidocs::exampleValues(
        app.add_option("--log-levels", o.logLevels,
                       "active log levels, e.g. 0,1000 (default 0: errors and connection events; 1000: commands and "
                       "event streams; 2220, 2230: the driver's traces)")
            ->type_name("LIST"),
        {"0", "0,1000", "0,1000,2220", "all"});
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        code = app.exit(e) == 0 ? kExitDone : kExitUsage;
        return false;
    }
    return true;
}

// The build tree, the installed tree wherever it was put, the prefix given at configuration.
std::string findModule(std::string& tried) {
    return kxFindModule({"@/../lib/libxbpi.so", "@/libxbpi.so", "@/" SCALED_INSTALLED_MODULE_RELATIVE,
                         SCALED_INSTALLED_MODULE},
                        tried);
}

// --module as given, before the parser has run: --version names the module it would load.
std::string moduleArgument(int argc, char** argv) {
    std::string module;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--module" && i + 1 < argc) module = argv[i + 1];
        if (arg.rfind("--module=", 0) == 0) module = arg.substr(9);
    }
    return module;
}

// --version: the version and the software identification that every record carries.
std::string versionText(const std::string& requested) {
    std::string text = "scaled " SCALED_VERSION "\n";
    std::string tried, why;
    const std::string module = requested.empty() ? findModule(tried) : requested;
    records::SoftwareId id;
    if (module.empty()) return text + "module: not found (looked at " + tried + ")";
    if (!records::identifySoftware("scaled", module, id, why)) return text + why;
    return text + "program sha256 " + id.programHash + "\nmodule " + module + " sha256 " + id.moduleHash;
}

// What GET /api/info and the retained PREFIX/ID/info say.
nlohmann::json infoJson(const std::string& gateway, const records::SoftwareId& id, scaled::RecordKeeper* keeper) {
    nlohmann::json info{{"gateway", gateway},
                        {"version", SCALED_VERSION},
                        {"software", {{"id", id.text()},
                                      {"program", id.program},
                                      {"program_sha256", id.programHash},
                                      {"module", id.module},
                                      {"module_sha256", id.moduleHash}}}};
    info["records"] = keeper ? keeper->summaryJson() : nlohmann::json(nullptr);
    return info;
}

// Sets up the log; false (printed) when the file or the levels are wrong.
bool configureLog(const Options& o) {
    KXLog* log = kxHostLog;
    if (!log) return true;
    if (!o.log.empty()) {
        std::string why;
        if (!log->toFile(o.log, &why)) {
            std::cerr << "scaled: cannot open log file " << o.log << ": " << why << "\n";
            return false;
        }
        log->timeStamps(true);
    }
    if (!log->setLevels(o.logLevels.empty() ? "0" : o.logLevels)) {
        std::cerr << "scaled: --log-levels: '" << o.logLevels << "' is not a list of levels such as 0,1000 or all\n";
        return false;
    }
    return true;
}

bool sameScale(const scaled::ScaleSettings& a, const scaled::ScaleSettings& b) {
    return a.name == b.name && a.device == b.device && a.number == b.number && a.rs485 == b.rs485;
}

bool sameBrokerSettings(const scaled::MqttSettings& m, const scaled::MqttSettings& n) {
    return m.brokers == n.brokers && m.tls == n.tls && m.cafile == n.cafile && m.certfile == n.certfile &&
           m.keyfile == n.keyfile && m.id == n.id && m.prefix == n.prefix && m.username == n.username &&
           m.password == n.password;
}

bool sameListen(const scaled::HttpSettings& h, const scaled::HttpSettings& i) {
    return h.enabled == i.enabled && (!h.enabled || (h.host == i.host && h.port == i.port));
}

std::string listenText(const scaled::HttpSettings& h) {
    if (!h.enabled) return "(none)";
    return (h.host.find(':') != std::string::npos ? "[" + h.host + "]" : h.host) + ":" + std::to_string(h.port);
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The scales that run, by name, and what a reload changes of them. The board, the history and
// the router learn of each scale before its runner starts and forget it after it has stopped.
class Scales {
public:
    Scales(const KXDriverModule& module, scaled::ScaleBoard& board, scaled::WeightHistory& history,
           scaled::CommandRouter& router, scaled::DeviceWatch& devices, scaled::RunnerTiming timing,
           scaled::Registrar* registrar)
        : module_(module), board_(board), history_(history), router_(router), devices_(devices), timing_(timing),
          registrar_(registrar) {}

    // Makes the runner; it starts with startAll() or, after that, at once.
    void add(const scaled::ScaleSettings& settings) {
        const int port = nextPort_++;
        kxSetSerialDevice(port, settings.device);
        // Each driver's link reads the RS485 setting of its own port (docs/configuration.md).
        KXConfig::set("DRIVERS", "XBPI/PORT" + std::to_string(port), "RS485", settings.rs485 ? "true" : "false");
        Running r{settings, port, std::make_unique<scaled::ScaleRunner>(settings, port, module_, board_, devices_, timing_)};
        r.runner->setRegistrar(registrar_);
        board_.add(settings.name);
        history_.track(settings.name);
        router_.add(*r.runner);
        if (started_) r.runner->start();
        std::lock_guard<std::mutex> lock(mutex_);
        running_.push_back(std::move(r));
    }
    // The runners as they are now, for the metrics and the health: none is stopped or deleted
    // until `view` has returned.
    void view(const scaled::Supervisor::RunnersView& view) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<const scaled::ScaleRunner*> runners;
        for (const Running& r : running_) runners.push_back(r.runner.get());
        view(runners);
    }
    void startAll() {
        started_ = true;
        for (Running& r : running_) r.runner->start();
    }
    // All at once: the drivers of a line then end their turns together, and every line at the
    // same time, instead of one driver after the other. Each scale is published offline.
    void stop(const std::vector<std::string>& names, bool forget) {
        std::vector<Running> going;
        for (const std::string& name : names) {
            for (auto it = running_.begin(); it != running_.end(); ++it) {
                if (it->settings.name != name) continue;
                router_.remove(name);
                std::lock_guard<std::mutex> lock(mutex_);
                going.push_back(std::move(*it));
                running_.erase(it);
                break;
            }
        }
        for (Running& r : going) r.runner->requestStop();
        for (Running& r : going) {
            r.runner->stop();
            kxSetSerialDevice(r.port, "");
            if (!forget) continue;
            board_.remove(r.settings.name);
            history_.forget(r.settings.name);
        }
    }
    void stopAll() {
        std::vector<std::string> names;
        for (const Running& r : running_) names.push_back(r.settings.name);
        stop(names, false);
    }
    std::size_t size() const { return running_.size(); }
    // A reload's heartbeat and command timeout: for every runner now, and every one made later.
    void setPace(std::chrono::milliseconds heartbeat, std::chrono::milliseconds commandTimeout) {
        timing_.heartbeat = heartbeat;
        timing_.commandTimeout = commandTimeout;
        for (Running& r : running_) r.runner->setPace(heartbeat, commandTimeout);
    }

    // Brings the running scales to `wanted`: the ones gone or changed stop first (so that a
    // device moved to another name is free), then the new and changed ones start. An unchanged
    // scale's runner and driver are not touched.
    void apply(const std::vector<scaled::ScaleSettings>& wanted) {
        std::vector<std::string> removed, changed, unchanged;
        std::vector<scaled::ScaleSettings> starting;
        for (const Running& r : running_) {
            const scaled::ScaleSettings* now = find(wanted, r.settings.name);
            if (!now)
                removed.push_back(r.settings.name);
            else if (!sameScale(*now, r.settings))
                changed.push_back(r.settings.name);
            else
                unchanged.push_back(r.settings.name);
        }
        std::vector<std::string> added;
        for (const scaled::ScaleSettings& w : wanted) {
            bool known = false;
            for (const Running& r : running_) known = known || r.settings.name == w.name;
            if (!known) added.push_back(w.name);
            if (!known || std::find(changed.begin(), changed.end(), w.name) != changed.end()) starting.push_back(w);
        }
        stop(removed, true);
        stop(changed, false);
        for (const scaled::ScaleSettings& w : starting) add(w);
        KXLogLine(0) << "scaled: configuration reloaded: " << running_.size() << " scale(s); added " << list(added)
                     << ", removed " << list(removed) << ", changed " << list(changed) << ", unchanged "
                     << list(unchanged);
    }

private:
    struct Running {
        scaled::ScaleSettings settings;
        int port;
        std::unique_ptr<scaled::ScaleRunner> runner;
    };
    static const scaled::ScaleSettings* find(const std::vector<scaled::ScaleSettings>& in, const std::string& name) {
        for (const scaled::ScaleSettings& s : in)
            if (s.name == name) return &s;
        return nullptr;
    }
    static std::string list(const std::vector<std::string>& names) {
        if (names.empty()) return "none";
        std::string text;
        for (const std::string& n : names) text += (text.empty() ? "" : " ") + n;
        return text;
    }

    const KXDriverModule& module_;
    scaled::ScaleBoard& board_;
    scaled::WeightHistory& history_;
    scaled::CommandRouter& router_;
    scaled::DeviceWatch& devices_;
    scaled::RunnerTiming timing_;
    scaled::Registrar* registrar_;
    mutable std::mutex mutex_;      // guards changes of running_ (made on the main thread) against view()
    std::vector<Running> running_;  // in the order of the configuration, added ones last
    int nextPort_ = 1;  // a port number is never used twice: a stopped driver's port is not reused
    bool started_ = false;
};

// The broker connection and the HTTP listener. A reload that changes their settings builds new
// ones and swaps them in; the old ones are stopped and kept until the gateway ends, because a
// command taken through them may still be under way and answer through them (its answer is then
// lost with that connection, as when a broker goes away).
class Connections {
public:
    Connections(scaled::ScaleBoard& board, const scaled::CommandRouter& router, const scaled::WeightHistory& history,
                scaled::GatewayMetrics& metrics, scaled::RecordKeeper* keeper)
        : board_(board), router_(router), history_(history), metrics_(metrics), keeper_(keeper) {}

    // Before the first publisher and listener are made.
    void setCourier(scaled::RecordCourier* courier) { courier_ = courier; }
    void setInfo(std::function<nlohmann::json()> info) { info_ = std::move(info); }
    void setHooks(scaled::HttpHooks hooks) { hooks_ = std::move(hooks); }

    // Not yet connected; throws std::runtime_error when it cannot be set up.
    std::unique_ptr<scaled::MqttPublisher> makeMqtt(const scaled::MqttSettings& settings) const {
        auto mqtt = std::make_unique<scaled::MqttPublisher>(settings, router_);
        mqtt->setMetrics(&metrics_);
        if (courier_) mqtt->watch(courier_);
        mqtt->setInfo(info_().dump());
        return mqtt;
    }
    // Bound and serving; null with the reason in `error` when the address cannot be bound.
    std::unique_ptr<scaled::HttpServer> makeHttp(const scaled::HttpSettings& settings, std::string& error) const {
        auto http = std::make_unique<scaled::HttpServer>(settings, board_, router_, history_);
        scaled::addRecordsRoutes(http->listener(), keeper_, info_);
        http->setHooks(hooks_, &metrics_);
        if (!http->start(error)) return nullptr;
        return http;
    }

    // The first publisher at the start, or the one a reload made: the old one publishes the
    // gateway offline where it is connected and disconnects; the new one hears of every scale's
    // state, so that it publishes them all where it lands.
    void useMqtt(std::unique_ptr<scaled::MqttPublisher> next) {
        scaled::MqttPublisher* old = mqtt_.load();
        if (old) {
            board_.removeListener(old);
            old->stop();  // the courier hears that the broker is down: unacknowledged records go again
        }
        board_.addListener(next.get(), old != nullptr);
        mqtt_ = next.get();
        if (old) next->start();  // at the start, later: once the runners are made
        mqtts_.push_back(std::move(next));
    }
    // Null: no listener from now on.
    void useHttp(std::unique_ptr<scaled::HttpServer> next) {
        if (http_) {
            board_.removeListener(http_.get());
            http_->stop();
            retiredHttp_.push_back(std::move(http_));
        }
        http_ = std::move(next);
        if (http_) board_.addListener(http_.get());
    }

    scaled::MqttPublisher& mqtt() const { return *mqtt_.load(); }
    scaled::HttpServer* http() const { return http_.get(); }
    // A record through the publisher in use; -1 while none is connected.
    int publishRecord(const std::string& scale, const std::string& payload) const {
        return mqtt_.load()->publishRecord(scale, payload);
    }
    void publishInfo() const { mqtt_.load()->setInfo(info_().dump()); }

    // At the end, after the runners: the listener, then the gateway's offline on the broker.
    void stop() {
        if (http_) http_->stop();
        mqtt().stop();
    }

private:
    scaled::ScaleBoard& board_;
    const scaled::CommandRouter& router_;
    const scaled::WeightHistory& history_;
    scaled::GatewayMetrics& metrics_;
    scaled::RecordKeeper* keeper_;
    scaled::RecordCourier* courier_ = nullptr;
    std::function<nlohmann::json()> info_;
    scaled::HttpHooks hooks_;
    std::atomic<scaled::MqttPublisher*> mqtt_{nullptr};   // read from any thread, changed on the main one
    std::vector<std::unique_ptr<scaled::MqttPublisher>> mqtts_;  // every one made; the one in use last
    std::unique_ptr<scaled::HttpServer> http_;
    std::vector<std::unique_ptr<scaled::HttpServer>> retiredHttp_;
};

// Puts the configuration that runs back as the host's (a refused file was loaded to be read).
void restoreConfiguration(const std::string& text) {
    char path[] = "/tmp/scaled-config-XXXXXX";
    const int fd = ::mkstemp(path);
    bool ok = fd >= 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    if (fd >= 0) ::close(fd);
    std::string why;
    if (!ok || !KXConfig::load(path, &why))
        KXLogLine(0) << "scaled: the running configuration could not be put back as the host's: "
                     << (ok ? why : "cannot write " + std::string(path));
    if (fd >= 0) ::unlink(path);
}

// The gateway's name in the info; a reload may change it.
class GatewayName {
public:
    explicit GatewayName(std::string id) : id_(std::move(id)) {}
    std::string get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return id_;
    }
    void set(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex_);
        id_ = id;
    }

private:
    mutable std::mutex mutex_;
    std::string id_;
};

struct Reloadable {
    scaled::GatewaySettings settings;
    std::string text;  // the file as it was read: what a refused reload puts back
    Scales& scales;
    Connections& connections;
    GatewayName& name;
    scaled::RecordKeeper* keeper;
};

// SIGHUP: the file read again, and applied whole or not at all. Refused when the start would
// refuse it, when a new publisher cannot be set up (TLS files), or when a new listen address
// cannot be bound; the host's configuration then is the running one again. What can fail is
// done first, before anything of the running gateway changes.
void reload(const std::string& path, Reloadable& running) {
    using namespace scaled;
    std::string why;
    const std::string text = fileText(path);
    if (!KXConfig::load(path, &why)) {
        KXLogLine(0) << "scaled: reload refused, the running configuration is kept: cannot read " << path << ": "
                     << why;
        return;
    }
    GatewaySettings settings;
    std::vector<std::string> problems;
    if (!readGatewaySettings(settings, problems)) {
        for (const std::string& p : problems) KXLogLine(0) << "scaled: " << path << ": " << p;
        KXLogLine(0) << "scaled: reload refused (" << problems.size()
                     << " problem(s) above), the running configuration is kept";
        restoreConfiguration(running.text);
        return;
    }
    const GatewaySettings& was = running.settings;
    auto refuse = [&](const std::string& reason) {
        KXLogLine(0) << "scaled: reload refused, the running configuration is kept: " << reason;
        restoreConfiguration(running.text);
    };

    std::unique_ptr<MqttPublisher> mqtt;
    const bool reconnect = !sameBrokerSettings(was.mqtt, settings.mqtt);
    if (reconnect) {
        try {
            mqtt = running.connections.makeMqtt(settings.mqtt);
        } catch (const std::exception& e) {
            return refuse(std::string("[GATEWAY/MQTT]: ") + e.what());
        }
    }
    std::unique_ptr<HttpServer> http;
    const bool rebind = !sameListen(was.http, settings.http);
    if (rebind && settings.http.enabled) {
        std::string error;
        http = running.connections.makeHttp(settings.http, error);
        if (!http && was.http.enabled && was.http.port == settings.http.port && settings.http.port != 0 &&
            error.find("address in use") != std::string::npos) {
            // The running listener may hold the port (127.0.0.1:8080 before 0.0.0.0:8080): it goes
            // first, and comes back when the new address cannot be bound either.
            running.connections.useHttp(nullptr);
            http = running.connections.makeHttp(settings.http, error);
            if (!http) {
                std::string again;
                std::unique_ptr<HttpServer> back = running.connections.makeHttp(was.http, again);
                if (!back) {
                    KXLogLine(0) << "scaled: HTTP: " << listenText(was.http) << " cannot be bound again: " << again
                                 << "; no HTTP listener until a reload or a restart binds one";
                }
                running.connections.useHttp(std::move(back));
            }
        }
        if (!http)
            return refuse("[GATEWAY/HTTP] listen " + listenText(settings.http) + " cannot be bound: " + error +
                          (running.connections.http() ? "; the listener stays on " + listenText(was.http)
                                                      : "; no HTTP listener now"));
    }

    // Nothing below refuses.
    const MqttSettings& m = settings.mqtt;
    if (m.heartbeatSeconds != was.mqtt.heartbeatSeconds || m.commandTimeoutSeconds != was.mqtt.commandTimeoutSeconds) {
        // Before the scales change, so that one the reload starts has them as well.
        running.scales.setPace(std::chrono::seconds(m.heartbeatSeconds), std::chrono::seconds(m.commandTimeoutSeconds));
        KXLogLine(0) << "scaled: [GATEWAY/MQTT] heartbeat " << m.heartbeatSeconds << " s, command-timeout "
                     << m.commandTimeoutSeconds << " s: applied to every scale (a command already waiting or "
                     << "running keeps the timeout it arrived with)";
    }
    running.scales.apply(settings.scales);
    if (reconnect) {
        std::string urls;
        for (const BrokerAddress& b : settings.mqtt.brokers) urls += (urls.empty() ? "" : ", ") + b.url;
        KXLogLine(0) << "scaled: [GATEWAY/MQTT] changed: leaving " << was.mqtt.brokers.front().url
                     << (was.mqtt.brokers.size() > 1 ? " (or the broker of its list in use)" : "")
                     << ", connecting to " << urls << " as " << settings.mqtt.prefix << "/" << settings.mqtt.id;
        running.name.set(settings.mqtt.id);
        running.connections.useMqtt(std::move(mqtt));
        if (running.keeper && settings.mqtt.id != was.mqtt.id)
            KXLogLine(0) << "scaled: records go on naming the gateway " << was.mqtt.id
                         << " until the next start (the store was opened with that name)";
    }
    if (rebind) {
        KXLogLine(0) << "scaled: [GATEWAY/HTTP] listen " << listenText(was.http) << " changed to "
                     << listenText(settings.http);
        running.connections.useHttp(std::move(http));
    } else if (settings.http.enabled && (was.http.token != settings.http.token || was.http.hosts != settings.http.hosts)) {
        running.connections.http()->setAccess(settings.http);
        KXLogLine(0) << "scaled: [GATEWAY/HTTP] token or hosts changed: applied to the next request";
    }
    // What a reload does not change: the store is held open and locked for the gateway's life,
    // with registrations and deliveries going on in it.
    if (settings.records.store != was.records.store || settings.records.key != was.records.key)
        KXLogLine(0) << "scaled: [GATEWAY/RECORDS] changed; not applied by a reload: "
                     << (was.records.store.empty() ? "no records store" : "the store " + was.records.store)
                     << (was.records.key.empty() ? "" : " signed with " + was.records.key)
                     << " until the next start (an open store is locked for the gateway's life)";
    settings.records = was.records;
    running.settings = settings;
    running.text = text;
    // The store tells which configuration its records were made under, as it does at the start.
    if (running.keeper && !running.keeper->noteConfiguration(records::sha256Hex(text), why))
        KXLogLine(0) << "records: " << why;
}

int run(const Options& o) {
    using namespace scaled;
    std::string why;
    if (!KXConfig::load(o.config, &why)) {
        std::cerr << "scaled: cannot read configuration file " << o.config << ": " << why << "\n";
        return kExitUsage;
    }
    std::string runningText = fileText(o.config);
    GatewaySettings settings;
    std::vector<std::string> problems;
    if (!readGatewaySettings(settings, problems)) {
        for (const std::string& p : problems) std::cerr << "scaled: " << o.config << ": " << p << "\n";
        return kExitUsage;
    }
    std::string modulePath = o.module;
    if (modulePath.empty()) {
        std::string tried;
        modulePath = findModule(tried);
        if (modulePath.empty()) {
            std::cerr << "scaled: driver module not found (looked at " << tried << "); name one with --module\n";
            return kExitFailed;
        }
    }
    std::unique_ptr<KXDriverModule> module;
    try {
        module = std::make_unique<KXDriverModule>(modulePath);
    } catch (const KXException& e) {
        std::cerr << "scaled: " << e.what() << "\n";
        return kExitFailed;
    }

    // Subscribers of a filling or dosing line watch moving weights: the gateway's drivers run a
    // pass's weighing at once (docs/gateway.md); [DRIVERS/XBPI] fastMoving = false in the file
    // brings back the driver's own loop.
    KXConfig::setDefault("DRIVERS", "XBPI", "fastMoving", "true");

    // Every record names the code that measured and stored it.
    records::SoftwareId software;
    if (!records::identifySoftware("scaled", modulePath, software, why)) {
        std::cerr << "scaled: " << why << "\n";
        return kExitFailed;
    }
    // The store before any scale: one that is refused stops the start, and is left as it is.
    std::unique_ptr<RecordKeeper> keeper;
    if (!settings.records.store.empty()) {
        keeper = RecordKeeper::open(settings.records.store, settings.records.key, settings.mqtt.id, software, why);
        // The text that runs: a reload notes its own the same way.
        if (!keeper || !keeper->noteStart(records::sha256Hex(runningText), why)) {
            std::cerr << "scaled: " << why << "\n";
            return kExitFailed;
        }
        KXLogLine(0) << "records: store " << settings.records.store << " verified, " << keeper->store().lastNumber()
                     << " record(s), " << keeper->store().pendingCount() << " not yet delivered"
                     << (keeper->store().signs() ? ", signing" : "");
    }

    std::vector<std::string> names;
    for (const ScaleSettings& s : settings.scales) names.push_back(s.name);
    ScaleBoard board(names);
    WeightHistory history(names);
    board.addListener(&history);
    CommandRouter router;
    RunnerTiming timing;
    timing.heartbeat = std::chrono::milliseconds(settings.mqtt.heartbeatSeconds * 1000);
    timing.commandTimeout = std::chrono::milliseconds(settings.mqtt.commandTimeoutSeconds * 1000);
    DeviceWatch devices;  // before the runners, which it tells, and gone after them
    Scales runners(*module, board, history, router, devices, timing, keeper.get());
    for (const ScaleSettings& s : settings.scales) runners.add(s);

    GatewayMetrics gatewayMetrics;
    Connections connections(board, router, history, gatewayMetrics, keeper.get());
    std::unique_ptr<RecordCourier> courier;
    if (keeper) {
        courier = std::make_unique<RecordCourier>(keeper->store(), [&connections](const records::Record& r, const std::string& payload) {
            return connections.publishRecord(r.scale, payload);
        });
        courier->onPendingChanged([&connections] { connections.publishInfo(); });
        connections.setCourier(courier.get());
        keeper->deliverBy(courier.get());
    }
    GatewayName gatewayName(settings.mqtt.id);
    RecordKeeper* keeping = keeper.get();
    connections.setInfo([&gatewayName, software, keeping] { return infoJson(gatewayName.get(), software, keeping); });
    try {
        connections.useMqtt(connections.makeMqtt(settings.mqtt));
    } catch (const std::exception& e) {
        std::cerr << "scaled: " << e.what() << "\n";
        return kExitFailed;
    }
    Supervisor supervisor([&runners](const Supervisor::RunnersView& view) { runners.view(view); }, board,
                          [&connections]() -> const MqttPublisher& { return connections.mqtt(); }, gatewayMetrics);
    if (keeper) {
        RecordKeeper* counted = keeper.get();
        supervisor.recordsPending([counted] { return static_cast<long long>(counted->store().pendingCount()); });
    }
    HttpHooks hooks;
    hooks.metrics = [&supervisor] { return supervisor.metrics(); };
    hooks.health = [&supervisor](nlohmann::json& d) { return supervisor.health(d); };
    hooks.ready = [&supervisor](nlohmann::json& d) { return supervisor.ready(d); };
    connections.setHooks(std::move(hooks));
    if (settings.http.enabled) {
        std::string error;
        std::unique_ptr<HttpServer> http = connections.makeHttp(settings.http, error);
        if (!http) {
            std::cerr << "scaled: " << error << "\n";
            return kExitFailed;
        }
        connections.useHttp(std::move(http));
    }
    KXLogLine(0) << "scaled " << SCALED_VERSION << ": " << runners.size() << " scale(s), module " << modulePath
                 << ", publishing under " << settings.mqtt.prefix << "/" << settings.mqtt.id << "/";
    connections.mqtt().start();
    runners.startAll();
    Supervisor::notifyReady();

    // Between signals, the watchdog's beat when systemd asks for one: only while every loop goes round.
    Reloadable running{settings, runningText, runners, connections, gatewayName, keeper.get()};
    while (waitForSignal(Supervisor::watchdogPause(), [&supervisor] { supervisor.watchdogBeat(); }) ==
           OnSignal::Reload)
        reload(o.config, running);
    Supervisor::notifyStopping();

    // The runners first, so that their "offline" goes out before the gateway's own.
    runners.stopAll();
    // Every driver is deleted now; a thread that still runs was left running by its driver.
    const int abandoned = kxRunningThreads();
    connections.stop();
    KXLogLine(0) << "scaled: stopped";
    if (abandoned) {
        // A driver's thread still runs module code: the module must not be unloaded under it.
        KXLogLine(0) << "scaled: " << abandoned << " driver thread(s) did not stop";
        std::cerr << "scaled: a driver's thread did not stop; ending without unloading the module\n";
        std::cout.flush();
        std::_Exit(kExitDone);
    }
    return kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    int code = kExitDone;
    if (!parseOptions(argc, argv, o, code)) return code;
    if (!configureLog(o)) return kExitUsage;

    // Every thread started from here on inherits the mask: the signals arrive only at sigwait.
    const sigset_t signals = handledSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);  // a closed HTTP or MQTT connection is an error return, not an end

    mosquitto_lib_init();
    try {
        code = run(o);
    } catch (const std::exception& e) {
        std::cerr << "scaled: unexpected failure: " << e.what() << "\n";
        code = kExitFailed;
    }
    mosquitto_lib_cleanup();
    return code;
}
