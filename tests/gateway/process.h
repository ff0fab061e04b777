// A program started by a test, with its standard output and error going to files, ended by its
// PID (SIGTERM, then SIGKILL) when the owner goes, also when the test fails.
#ifndef GATEWAY_TESTS_PROCESS_H
#define GATEWAY_TESTS_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_platform.h"

namespace gatewaytest {

class Process {
public:
    // `extraFds`: descriptors that the child gets as 3, 4, ... (for Chromium's DevTools pipe).
    // `env`: "NAME=value" entries added to the test's environment for the child.
    Process(const std::vector<std::string>& argv, const std::string& outputPath, std::vector<int> extraFds = {},
            const std::vector<std::string>& env = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig);
    // Waits at most `guard` for the end. True when it ended; `status` is the waitpid status.
    bool wait(std::chrono::milliseconds guard, int& status);
    // SIGTERM, a short wait, then SIGKILL; reaps it.
    void end();
    std::string output() const;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string outputPath_;
};

// True once something accepts connections on 127.0.0.1:port, within `guard`.
bool waitListening(int port, std::chrono::milliseconds guard);

// The test's folder, named for the gateway's tests and private to the user, as mkdtemp makes one:
// it holds the broker's key.
class TempDir : public kxtest::TempDir {
public:
    TempDir();
};

std::string readFile(const std::string& path);

}  // namespace gatewaytest

#endif
