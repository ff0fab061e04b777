// scaled: the plant gateway. Runs one driver per configured scale and hands their weights to
// MQTT and to an HTTP API with a live page (docs/gateway.md).
//
//   scaled --config FILE [--module PATH] [--log FILE] [--log-levels LIST]
//
// SIGTERM, SIGINT, SIGQUIT and SIGUSR1 end it cleanly: the drivers are deleted, the scales and
// the gateway are published offline, and it exits with 0. SIGHUP is ignored (logged).
// kSignals below is the one place that says what each signal does.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <mosquitto.h>

#include "cli_docs.h"
#include "command_router.h"
#include "gateway_config.h"
#include "http_server.h"
#include "kxexc.h"
#include "kxlog.h"
#include "kxmodule.h"
#include "kxrsc.h"
#include "kxserial.h"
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

// What each signal does: the gateway waits for them at one place (waitForStop), never in a
// handler. A signal not listed keeps its default; listed ones are blocked in every thread.
enum class OnSignal { Stop, Ignore };
struct SignalAction {
    int number;
    const char* name;
    OnSignal action;
};
const SignalAction kSignals[] = {
    {SIGTERM, "SIGTERM", OnSignal::Stop}, {SIGINT, "SIGINT", OnSignal::Stop},
    {SIGQUIT, "SIGQUIT", OnSignal::Stop}, {SIGUSR1, "SIGUSR1", OnSignal::Stop},
    {SIGHUP, "SIGHUP", OnSignal::Ignore},  // nothing to reload yet
};

sigset_t handledSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const SignalAction& s : kSignals) sigaddset(&set, s.number);
    return set;
}

// Returns when a signal that stops the gateway has come; meanwhile calls `beat` every `pause`
// (never when the pause is zero).
void waitForStop(std::chrono::milliseconds pause, const std::function<void()>& beat) {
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
            if (s.action == OnSignal::Stop) {
                KXLogLine(0) << "scaled: " << s.name << ", stopping";
                return;
            }
            KXLogLine(0) << "scaled: " << s.name << " ignored";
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
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string dir(exe, static_cast<std::size_t>(n));
        dir = dir.substr(0, dir.rfind('/'));
        const std::string candidate = dir + "/" SCALED_DOC_DIR_FROM_BIN "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return std::filesystem::path(candidate).lexically_normal().string();  // without "bin/.."
    }
    return SCALED_DOC_DIR "/" + name;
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
        "are published offline, and it exits with 0. SIGHUP is ignored.";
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
               "exit code 0. SIGHUP is ignored.\n"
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

int run(const Options& o) {
    using namespace scaled;
    std::string why;
    if (!KXConfig::load(o.config, &why)) {
        std::cerr << "scaled: cannot read configuration file " << o.config << ": " << why << "\n";
        return kExitUsage;
    }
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
        std::string configHash;
        if (keeper && !records::sha256File(o.config, configHash, why)) keeper.reset();
        if (!keeper || !keeper->noteStart(configHash, why)) {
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
    std::vector<std::unique_ptr<ScaleRunner>> runners;
    for (std::size_t i = 0; i < settings.scales.size(); ++i) {
        const int port = static_cast<int>(i) + 1;
        kxSetSerialDevice(port, settings.scales[i].device);
        // Each driver's link reads the RS485 setting of its own port (docs/configuration.md).
        KXConfig::set("DRIVERS", "XBPI/PORT" + std::to_string(port), "RS485", settings.scales[i].rs485 ? "true" : "false");
        runners.push_back(std::make_unique<ScaleRunner>(settings.scales[i], port, *module, board, timing));
        runners.back()->setRegistrar(keeper.get());
        router.add(*runners.back());
    }

    std::unique_ptr<RecordCourier> courier;
    std::unique_ptr<MqttPublisher> mqtt;
    std::unique_ptr<HttpServer> http;
    try {
        mqtt = std::make_unique<MqttPublisher>(settings.mqtt, router);
    } catch (const std::exception& e) {
        std::cerr << "scaled: " << e.what() << "\n";
        return kExitFailed;
    }
    board.addListener(mqtt.get());
    GatewayMetrics gatewayMetrics;
    mqtt->setMetrics(&gatewayMetrics);
    Supervisor supervisor(runners, board, *mqtt, gatewayMetrics);
    if (keeper) {
        RecordKeeper* counted = keeper.get();
        supervisor.recordsPending([counted] { return static_cast<long long>(counted->store().pendingCount()); });
    }
    MqttPublisher* publisher = mqtt.get();
    const std::string gateway = settings.mqtt.id;
    RecordKeeper* keeping = keeper.get();
    auto info = [gateway, software, keeping] { return infoJson(gateway, software, keeping); };
    if (keeper) {
        courier = std::make_unique<RecordCourier>(keeper->store(), [publisher](const records::Record& r, const std::string& payload) {
            return publisher->publishRecord(r.scale, payload);
        });
        courier->onPendingChanged([publisher, info] { publisher->setInfo(info().dump()); });
        mqtt->watch(courier.get());
        keeper->deliverBy(courier.get());
    }
    mqtt->setInfo(info().dump());
    if (settings.http.enabled) {
        http = std::make_unique<HttpServer>(settings.http, board, router, history);
        addRecordsRoutes(http->listener(), keeper.get(), info);
        HttpHooks hooks;
        hooks.metrics = [&supervisor] { return supervisor.metrics(); };
        hooks.health = [&supervisor](nlohmann::json& d) { return supervisor.health(d); };
        hooks.ready = [&supervisor](nlohmann::json& d) { return supervisor.ready(d); };
        http->setHooks(std::move(hooks), &gatewayMetrics);
        std::string error;
        if (!http->start(error)) {
            std::cerr << "scaled: " << error << "\n";
            return kExitFailed;
        }
        board.addListener(http.get());
    }
    KXLogLine(0) << "scaled " << SCALED_VERSION << ": " << runners.size() << " scale(s), module " << modulePath
                 << ", publishing under " << settings.mqtt.prefix << "/" << settings.mqtt.id << "/";
    mqtt->start();
    for (auto& r : runners) r->start();
    Supervisor::notifyReady();

    // Between signals, the watchdog's beat when systemd asks for one: only while every loop goes round.
    waitForStop(Supervisor::watchdogPause(), [&supervisor] { supervisor.watchdogBeat(); });
    Supervisor::notifyStopping();

    // The runners first, so that their "offline" goes out before the gateway's own.
    // All at once: the drivers of a line then end their turns together, and every line at the
    // same time, instead of one driver after the other.
    for (auto& r : runners) r->requestStop();
    for (auto& r : runners) r->stop();
    // Every driver is deleted now; a thread that still runs was left running by its driver.
    const int abandoned = kxRunningThreads();
    if (http) http->stop();
    mqtt->stop();
    KXLogLine(0) << "scaled: stopped";
    if (abandoned) {
        // A driver's thread still runs module code: the module must not be unloaded under it.
        KXLogLine(0) << "scaled: " << abandoned << " driver thread(s) did not stop";
        std::cerr << "scaled: a driver's thread did not stop; ending without unloading the module\n";
        std::cout.flush();
        std::_Exit(kExitDone);
    }
    http.reset();
    mqtt.reset();
    runners.clear();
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
