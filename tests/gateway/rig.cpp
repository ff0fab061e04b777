/*
 * Builds a whole gateway test bench on the loopback: brokers, simulated scales on their lines, and
 * the gateway as its own process. The constructor works from the outside in, because the
 * configuration text needs the broker and relay ports and the device paths to exist before the
 * gateway is started on it. Tests then change the broker list or listen address, have the
 * configuration text made again and written, and signal the running gateway.
 */
#include "rig.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace gatewaytest {

Rig::Rig(const RigOptions& options) : options_(options), url_(options.url) {
    if (options_.tls) tls_ = makeCertificates(dir_);
    for (int i = 0; i < std::max(1, options_.brokers); ++i)
        brokers_.push_back(std::make_unique<Broker>(dir_, options_.tls ? &tls_ : nullptr,
                                                    i == 0 ? "mosquitto" : "mosquitto" + std::to_string(i + 1)));
    if (options_.mqtt311) oldBroker_ = std::make_unique<OldBroker>(broker().port());
    // The relay fronts the first broker only: its TLS port, else the old broker when there is one,
    // else the plain port.
    if (options_.relay)
        relay_ = std::make_unique<Relay>(options_.tls ? broker().tlsPort() : oldBroker_ ? oldBroker_->port() : broker().port());
    const int lines = options_.sharedLine ? 1 : options_.scales;
    for (int i = 0; i < lines; ++i) {
        xbpisim::SimOptions o;
        o.pace = true;  // bytes at the real line rate, so the gateway sees a real line's timing
        o.linkPath = dir_.file("scale" + std::to_string(i + 1));
        o.seed = static_cast<uint32_t>(i + 1);
        o.rs485Echo = std::find(options_.rs485.begin(), options_.rs485.end(), i) != options_.rs485.end();
        // On a shared line one simulator answers for all scales at addresses 1 to `scales`, the
        // same numbers configuration() writes as `number`.
        if (options_.sharedLine)
            for (int a = 1; a <= options_.scales; ++a) o.addresses.push_back(static_cast<uint8_t>(a));
        sims_.push_back(std::make_unique<xbpisim::Simulator>(o));
        sims_.back()->start();
    }
    for (int i = 0; i < options_.scales; ++i) {
        scale(i).setSettleTime(std::chrono::milliseconds(0));
        // Each scale gets its own load (1.25, 2.5, 3.75 and so on), so a weight tells which scale
        // it came from.
        scale(i).setLoad(1.25 * (i + 1));
    }
    httpPort_ = kxtest::freeLoopbackPort();
    // A negative `configured` means all scales. With fewer, the others are simulated all the same,
    // so that a later reload can add them.
    const int configured = options_.configured < 0 ? options_.scales : options_.configured;
    std::vector<int> scales;
    for (int i = 0; i < configured; ++i) scales.push_back(i);
    writeConfiguration(configuration(scales));
    startGateway();
}

Rig::~Rig() = default;

std::string Rig::configuration(const std::vector<int>& scales) const {
    std::string ini = "[GATEWAY/MQTT]\nurl =";
    std::vector<std::size_t> url;
    for (int i : url_) url.push_back(static_cast<std::size_t>(i));
    // Runs only when no broker was chosen: the url then names every broker in order.
    for (std::size_t i = 0; url_.empty() && i < brokers_.size(); ++i) url.push_back(i);
    for (std::size_t i : url) {
        const Broker& b = *brokers_[i];
        ini += i == url.front() ? " " : ", ";
        if (options_.tls)
            ini += "mqtts://127.0.0.1:" + std::to_string(i == 0 && relay_ ? relay_->port() : b.tlsPort());
        else if (i == 0 && (relay_ || oldBroker_))
            ini += "mqtt://127.0.0.1:" + std::to_string(relay_ ? relay_->port() : oldBroker_->port());
        else
            ini += "mqtt://127.0.0.1:" + std::to_string(b.port());
    }
    ini += "\n";
    if (options_.tls) ini += "cafile = " + tls_.cafile + "\n";
    ini += "id = line1\nprefix = scales\n";
    if (options_.commandTimeout > 0) ini += "command-timeout = " + std::to_string(options_.commandTimeout) + "\n";
    if (options_.heartbeat > 0) ini += "heartbeat = " + std::to_string(options_.heartbeat) + "\n";
    ini += "[GATEWAY/HTTP]\nlisten = " + (listen_.empty() ? "127.0.0.1:" + std::to_string(httpPort_) : listen_) + "\n";
    if (!options_.token.empty()) ini += "token = " + options_.token + "\n";
    if (!options_.hosts.empty()) ini += "hosts = " + options_.hosts + "\n";
    for (int i : scales) {
        ini += "[SCALE/" + scaleName(i) + "]\ndevice = " + sims_[options_.sharedLine ? 0 : static_cast<std::size_t>(i)]->devicePath() + "\n";
        if (options_.sharedLine) ini += "number = " + std::to_string(i + 1) + "\n";
        if (std::find(options_.rs485.begin(), options_.rs485.end(), i) != options_.rs485.end()) ini += "rs485 = true\n";
    }
    // Comes last because it may open a section of its own; keys without a header would fall into
    // the last section written above.
    ini += options_.extra;
    return ini;
}

void Rig::writeConfiguration(const std::string& ini) { dir_.write("scaled.ini", ini); }

void Rig::startGateway() {
    gateway_ = std::make_unique<Process>(
        std::vector<std::string>{SCALED_PROGRAM, "--config", dir_.file("scaled.ini"), "--module", XBPI_MODULE_PATH,
                                 "--log", dir_.file("scaled.log"), "--log-levels", "0,1000"},
        dir_.file("scaled.out"), std::vector<int>{}, options_.env);
}

bool Rig::stopGateway(int sig, int& status) {
    gateway_->signal(sig);
    return gateway_->wait(std::chrono::seconds(60), status);
}

// Polls for about 30 s. The count covers the whole log, so a repeated message needs a running
// total: to await a second refusal, pass 2. More than `times` occurrences end the wait too, but
// return false.
bool Rig::waitLog(const std::string& text, std::size_t times) const {
    const auto count = [&] {
        const std::string log = gatewayLog();
        std::size_t n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    for (int i = 0; i < 600 && count() < times; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return count() == times;
}

}  // namespace gatewaytest
