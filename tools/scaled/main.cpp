// scaled: the plant gateway. Runs one driver per configured scale and hands their weights to
// MQTT and to an HTTP API with a live page (docs/gateway.md).
//
//   scaled --config FILE [--module PATH] [--log FILE] [--log-levels LIST]
//
// SIGTERM and SIGINT end it cleanly: the drivers are deleted, the scales and the gateway are
// published offline, and it exits with 0.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <mosquitto.h>

#include "command_router.h"
#include "gateway_config.h"
#include "http_server.h"
#include "kxexc.h"
#include "kxlog.h"
#include "kxmodule.h"
#include "kxrsc.h"
#include "kxserial.h"
#include "mqtt_publisher.h"
#include "scale_board.h"
#include "scale_runner.h"
#include "weight_history.h"

#ifndef SCALED_INSTALLED_MODULE
#define SCALED_INSTALLED_MODULE "/usr/local/lib/xbpi/libxbpi.so"
#endif
#ifndef SCALED_INSTALLED_MODULE_RELATIVE
#define SCALED_INSTALLED_MODULE_RELATIVE "../lib/xbpi/libxbpi.so"
#endif
#ifndef SCALED_VERSION
#define SCALED_VERSION "0"
#endif

namespace {

enum ExitCode { kExitDone = 0, kExitFailed = 1, kExitUsage = 2 };

const char kUsage[] =
    "usage: scaled --config FILE [--module PATH] [--log FILE] [--log-levels LIST]\n"
    "\n"
    "The scale gateway: runs the driver for every [SCALE/NAME] block of FILE and publishes the\n"
    "weights over MQTT ([GATEWAY/MQTT]) and HTTP ([GATEWAY/HTTP]); see docs/gateway.md.\n"
    "\n"
    "  --config FILE       the configuration (INI), required\n"
    "  --module PATH       the driver module (default: beside the program, then the installed one)\n"
    "  --log FILE          log to FILE with time stamps instead of standard error\n"
    "  --log-levels LIST   active log levels, e.g. 0,1000 (default 0: errors and connection events;\n"
    "                      1000: commands and event streams; 2220, 2230: the driver's traces)\n"
    "  --help, --version\n"
    "\n"
    "SIGTERM or SIGINT end it: the scales and the gateway are published offline, exit code 0.\n"
    "Exit codes: 1 the module or a listener could not be set up, 2 a wrong command line or configuration.\n";

struct Options {
    std::string config, module, log, logLevels;
};

// False with exit code 0 after --help/--version, 2 after a usage error (printed).
bool parseOptions(int argc, char** argv, Options& o, int& code) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        const std::size_t eq = arg.find('=');
        const bool inlineValue = arg.rfind("--", 0) == 0 && eq != std::string::npos;
        if (inlineValue) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            code = kExitDone;
            return false;
        }
        if (arg == "--version") {
            std::cout << "scaled " << SCALED_VERSION << "\n";
            code = kExitDone;
            return false;
        }
        std::string* target = arg == "--config" ? &o.config : arg == "--module" ? &o.module
                            : arg == "--log" ? &o.log : arg == "--log-levels" ? &o.logLevels : nullptr;
        if (!target) {
            std::cerr << "scaled: unknown option '" << arg << "'\n" << kUsage;
            code = kExitUsage;
            return false;
        }
        if (!inlineValue) {
            if (i + 1 >= argc) {
                std::cerr << "scaled: " << arg << " needs a value\n";
                code = kExitUsage;
                return false;
            }
            value = argv[++i];
        }
        *target = value;
    }
    if (o.config.empty()) {
        std::cerr << "scaled: --config FILE is required\n" << kUsage;
        code = kExitUsage;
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

// Sets up the log; false (printed) when the file or the levels are wrong.
bool configureLog(const Options& o) {
    KXLog* log = kxlog__log;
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

    // The driver reads RS485 once for the process; the configuration made sure all agree.
    if (settings.scales.front().rs485) KXConfig::set("DRIVERS", "XBPI", "RS485", "true");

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
        runners.push_back(std::make_unique<ScaleRunner>(settings.scales[i], port, *module, board, timing));
        router.add(*runners.back());
    }

    std::unique_ptr<MqttPublisher> mqtt;
    std::unique_ptr<HttpServer> http;
    try {
        mqtt = std::make_unique<MqttPublisher>(settings.mqtt, router);
    } catch (const std::exception& e) {
        std::cerr << "scaled: " << e.what() << "\n";
        return kExitFailed;
    }
    board.addListener(mqtt.get());
    if (settings.http.enabled) {
        http = std::make_unique<HttpServer>(settings.http, board, router, history);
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

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    KXLogLine(0) << "scaled: " << (sig == SIGTERM ? "SIGTERM" : "SIGINT") << ", stopping";

    // The runners first, so that their "offline" goes out before the gateway's own.
    bool abandoned = false;
    for (auto& r : runners) r->stop();
    for (auto& r : runners) abandoned = abandoned || r->abandonedDriver();
    if (http) http->stop();
    mqtt->stop();
    KXLogLine(0) << "scaled: stopped";
    if (abandoned) {
        // A driver's thread still runs module code: the module must not be unloaded under it.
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
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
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
