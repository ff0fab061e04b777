// A ser2net of the test's own: started on a free loopback port for one device with a generated
// YAML configuration in a temporary folder, ready once it accepts a connection, ended by PID in
// the destructor (also when the test fails). No system-wide service, no fixed port. It passes
// serial bytes on as they come (chardelay: false), as docs/serial.md recommends for a scale.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "process.h"
#include "test_platform.h"

namespace kxtest {

class Ser2net {
public:
    enum class Mode { Raw, Rfc2217 };

    // The ser2net program, or "" when it is not installed.
    static std::string program();

    // Starts serving `device`; serialSettings as ser2net writes them, e.g. "19200n81";
    // defaultPacking keeps ser2net's own chardelay instead. Throws std::runtime_error with
    // ser2net's own output when it does not come up within 10 s.
    Ser2net(const std::string& device, Mode mode, const std::string& serialSettings = "19200n81",
            bool defaultPacking = false);
    ~Ser2net();
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    std::uint16_t port() const { return port_; }
    // "tcp://127.0.0.1:PORT" or "rfc2217://127.0.0.1:PORT".
    std::string url() const;
    pid_t pid() const { return process_ ? process_->pid() : -1; }

    // Ends it at once (SIGKILL), as a crashing device server; waits for the process.
    void kill();
    // Starts it again on the same port and waits until it accepts. With ready = false it does not
    // probe: a probe is a client too, and with kickolduser it would push out a client that got in
    // first (the driver reconnecting by itself).
    void start(bool ready = true);
    // What ser2net printed so far.
    std::string output() const;

private:
    TempDir dir_;
    std::string device_;
    Mode mode_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Process> process_;
};

}  // namespace kxtest
