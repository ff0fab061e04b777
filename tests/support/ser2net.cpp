/*
 * Runs a private ser2net process for one serial device. The constructor writes a YAML
 * configuration into the temporary folder and calls start(), which launches the program with it
 * and, unless told otherwise, waits until the port accepts. Port and configuration are settled at
 * construction, so kill() followed by start() brings the server back under the same url().
 */
#include "ser2net.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kxtest {

namespace {

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

std::string Ser2net::program() {
    const char* path = std::getenv("PATH");
    // The sbin folders come last, so PATH wins; with PATH "/usr/bin" the search runs /usr/bin,
    // /usr/sbin, /usr/local/sbin, /sbin.
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/usr/local/sbin:/sbin";
    std::istringstream is(dirs);
    for (std::string d; std::getline(is, d, ':');)
        if (!d.empty() && executable(d + "/ser2net")) return d + "/ser2net";
    return "";
}

Ser2net::Ser2net(const std::string& device, Mode mode, const std::string& serialSettings, bool defaultPacking)
    : dir_("kxtest-ser2net-"), device_(device), mode_(mode), port_(freeLoopbackPort()) {
    std::ofstream config(dir_.file("ser2net.yaml"));
    config << "connection: &line\n"
           << "  accepter: " << (mode == Mode::Rfc2217 ? "telnet(rfc2217),tcp," : "tcp,") << "127.0.0.1," << port_
           << "\n"
           << "  connector: serialdev," << device << "," << serialSettings << ",local\n"
           << "  options:\n"
           << "    kickolduser: true\n";
    // Bytes go out as they come from the line, as the driver expects them (docs/serial.md).
    if (!defaultPacking) config << "    chardelay: false\n";
    // Closing flushes the text to disk; ser2net, started next, reads the file by its path.
    config.close();
    start();
}

Ser2net::~Ser2net() {
    // process_ is null after kill(), and then there is nothing left to end.
    if (process_) process_->end(std::chrono::seconds(5));
}

std::string Ser2net::url() const {
    return std::string(mode_ == Mode::Rfc2217 ? "rfc2217" : "tcp") + "://127.0.0.1:" + std::to_string(port_);
}

std::string Ser2net::output() const { return readFile(dir_.file("output.txt")); }

void Ser2net::start(bool ready) {
    // A server that still runs is kept, and the call returns without a probe even with ready =
    // true.
    if (process_ && process_->running()) return;
    const std::string prog = program();
    if (prog.empty()) throw std::runtime_error("ser2net is not installed (scripts/install-deps.sh installs it)");
    // -n: stay in the foreground, so that the PID is ser2net's; -u: no UUCP lock files.
    process_.reset();
    process_ = std::make_unique<Process>(
        std::vector<std::string>{prog, "-n", "-u", "-c", dir_.file("ser2net.yaml"), "-P", dir_.file("ser2net.pid")},
        dir_.file("output.txt"));
    if (!ready) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!acceptsConnection(port_)) {
        if (!process_->running()) {
            process_.reset();
            throw std::runtime_error("ser2net ended at once: " + output());
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Leaves process_ null, so a later start() launches a new process instead of returning
            // early.
            kill();
            throw std::runtime_error("ser2net does not accept on port " + std::to_string(port_) + ": " + output());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Ser2net::kill() {
    if (process_) process_->kill();
    process_.reset();
}

}  // namespace kxtest
