/*
 * Runs a real mosquitto process for a test on free loopback ports, and can kill it and start it
 * again. The constructor picks the ports, writes the configuration file and launches; restart()
 * launches again from that same file, so the ports stay as they were. launch() comes back once the
 * configured listeners answer, and otherwise throws with the broker's log. For a listener with
 * TLS, makeCertificates() has to run first, because the configuration names the files it makes.
 */
#include "broker.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace gatewaytest {

namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

// `dir` is kept by reference: it has to outlive the broker, since launch() and log() take paths
// from it later.
Broker::Broker(const TempDir& dir, const BrokerTls* tls, const std::string& name)
    : dir_(dir), port_(kxtest::freeLoopbackPort()), name_(name) {
    // set_tcp_nodelay: without it the broker's Nagle holds a weight for the subscriber until
    // the previous one is acknowledged (tens of milliseconds in the gateway's latency tail).
    std::string conf = "per_listener_settings false\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\n"
                       "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\n"
                       "listener " + std::to_string(port_) + " 127.0.0.1\n";
    // Started as root, mosquitto would become the user "mosquitto", who cannot read the test's
    // private folder.
    if (::geteuid() == 0) conf = "user root\n" + conf;
    // Without `tls`, tlsPort_ stays 0, which launch() reads as no second listener to wait for.
    if (tls) {
        tlsPort_ = kxtest::freeLoopbackPort();
        conf += "listener " + std::to_string(tlsPort_) + " 127.0.0.1\ncafile " + tls->cafile + "\ncertfile " +
                tls->certfile + "\nkeyfile " + tls->keyfile + "\n";
    }
    config_ = dir.file(name_ + ".conf");
    dir.write(name_ + ".conf", conf);
    launch();
}

Broker::~Broker() = default;

void Broker::launch() {
    // On a restart, kill() has waited for the old process by now; the new one has to bind the same
    // ports.
    process_ = std::make_unique<Process>(std::vector<std::string>{kMosquitto, "-c", config_}, dir_.file(name_ + ".log"));
    if (!waitListening(port_, std::chrono::seconds(20)) || (tlsPort_ && !waitListening(tlsPort_, std::chrono::seconds(20))))
        throw std::runtime_error("mosquitto did not start: " + log());
}

void Broker::kill() {
    process_->signal(SIGKILL);
    int status = 0;
    process_->wait(std::chrono::seconds(10), status);
}

void Broker::restart() {
    kill();
    launch();
}

std::string Broker::log() const { return readFile(dir_.file(name_ + ".log")); }

BrokerTls makeCertificates(const TempDir& dir) {
    const std::string d = dir.path();
    const std::string quiet = " >>" + d + "/openssl.log 2>&1";
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=scaled-test-ca -keyout " + d + "/ca.key -out " + d +
        "/ca.crt" + quiet);
    run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + d + "/broker.key -out " + d +
        "/broker.csr" + quiet);
    // A client that connects by address looks for an IP entry in subjectAltName, which this file
    // gives the signed certificate.
    dir.write("san.ext", "subjectAltName = IP:127.0.0.1\n");
    run("openssl x509 -req -in " + d + "/broker.csr -CA " + d + "/ca.crt -CAkey " + d + "/ca.key -CAcreateserial -days 2 "
        "-extfile " + d + "/san.ext -out " + d + "/broker.crt" + quiet);
    return BrokerTls{d + "/ca.crt", d + "/broker.crt", d + "/broker.key"};
}

}  // namespace gatewaytest
