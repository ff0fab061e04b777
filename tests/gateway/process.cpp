/*
 * Starts child processes with their output in a file, and follows them until they have been
 * reaped. running(), wait() and end() share `reaped_`: whichever collects the exit status sets it,
 * and from then on the pid is not used again, because the system may give it to another process.
 * The helpers at the end poll a loopback port, make a private directory and read a file whole.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace gatewaytest {

using Clock = std::chrono::steady_clock;

Process::Process(const std::vector<std::string>& argv, const std::string& outputPath, std::vector<int> extraFds,
                 const std::vector<std::string>& env)
    : outputPath_(outputPath) {
    std::vector<char*> args;
    // These pointers borrow the caller's strings, which outlive the exec. execve searches no PATH,
    // so the first entry has to be a usable path.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Made before the fork: the child may only call async-signal-safe functions.
    std::vector<char*> environment;
    for (char** e = environ; *e; ++e) environment.push_back(*e);
    for (const std::string& e : env) environment.push_back(const_cast<char*>(e.c_str()));
    environment.push_back(nullptr);
    // Append mode keeps what an earlier process wrote to the same file. The close-on-exec flag is
    // not inherited by dup2 copies, so stdout and stderr stay open in the new program.
    const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) throw std::runtime_error("cannot open " + outputPath);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that dies takes it along
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        // Move the extra descriptors out of the way first, then into place as 3, 4, ...
        std::vector<int> moved;
        // With descriptors 4 and 3 to be placed as 3 and 4, a direct dup2 of the first would
        // overwrite the second; copies from 100 upwards avoid that.
        for (int fd : extraFds) moved.push_back(::fcntl(fd, F_DUPFD, 100));
        for (std::size_t i = 0; i < moved.size(); ++i) ::dup2(moved[i], 3 + static_cast<int>(i));
        ::execve(args[0], args.data(), environment.data());
        ::_exit(127);
    }
    ::close(out);
}

Process::~Process() { end(); }

bool Process::running() {
    if (reaped_) return false;
    int status = 0;
    // WNOHANG gives 0 while the child still runs; its pid means that it has ended and is now
    // reaped.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) reaped_ = true;
    return !reaped_;
}

void Process::signal(int sig) {
    if (!reaped_) ::kill(pid_, sig);
}

bool Process::wait(std::chrono::milliseconds guard, int& status) {
    // `status` is left as it was here; it is written only by the call that does the reaping.
    if (reaped_) return true;
    const auto deadline = Clock::now() + guard;
    for (;;) {
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return true;
        }
        // Checked after the poll, so even a guard of zero looks once.
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Process::end() {
    // A pid of 0 or -1 would make kill address a whole group of processes.
    if (reaped_ || pid_ <= 0) return;
    int status = 0;
    ::kill(pid_, SIGTERM);
    // Ten seconds to end in good order; SIGKILL cannot be ignored, so the wait after it needs no
    // guard.
    if (wait(std::chrono::seconds(10), status)) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
}

std::string Process::output() const { return readFile(outputPath_); }

bool waitListening(int port, std::chrono::milliseconds guard) {
    const auto deadline = Clock::now() + guard;
    while (Clock::now() < deadline) {
        // A new socket for each try, since one whose connect has failed cannot be relied on for
        // another.
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TempDir::TempDir() : kxtest::TempDir("scaled-test-") {
    // Replaces the directory's mode with 0700, so other users have no access to it.
    std::filesystem::permissions(path(), std::filesystem::perms::owner_all);
}

// A file that cannot be opened reads as an empty string, with no error raised.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace gatewaytest
