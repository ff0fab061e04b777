/*
 * Starts a child process with fork, talks to it over pipes or lets it write to a file, and
 * collects how it ended. The constructors hand start() a callback that the child runs, directly or
 * through startPiped(). In the parent, pump() alone reads the pipes; readLine(), waitForError(),
 * wait() and finish() call it against a deadline and share what it gathers in result_. A
 * descriptor of -1 is closed or unused. Once reaped_ is set the PID may belong to another process,
 * so signalling and waiting check it first.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kxtest {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative time as no limit.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

namespace {

// Made before the fork: the child may only call async-signal-safe functions.
struct ExecArgs {
    // Keeps pointers into argv and env, not copies, so both vectors must outlive this object.
    ExecArgs(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        if (argv.empty()) throw std::invalid_argument("a process needs a program");
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // With A=1 and B=2 inherited and A=3 in env, the child gets B=2 and A=3.
        for (char** e = environ; *e; ++e) {
            bool replaced = false;
            for (const std::string& added : env) replaced = replaced || nameOf(added) == nameOf(*e);
            if (!replaced) environment.push_back(*e);
        }
        for (const std::string& e : env) environment.push_back(const_cast<char*>(e.c_str()));
        environment.push_back(nullptr);
    }
    // execve takes args[0] as a path, without searching PATH, and returns only on failure, which
    // shows as exit code 127.
    void exec() const {
        ::execve(args[0], args.data(), environment.data());
        ::_exit(127);
    }
    std::vector<char*> args;
    std::vector<char*> environment;
};

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    const ExecArgs exec(argv, env);
    startPiped([&] { exec.exec(); });
}

Process::Process(const std::function<int()>& body) {
    startPiped([&] {
        int code = 125;
        try {
            code = body();
        } catch (...) {
        }
        // _exit skips the stdio flush along with the exit handlers copied from the test, so the
        // flush is done by hand.
        std::fflush(nullptr);
        ::_exit(code);
    });
}

Process::Process(const std::vector<std::string>& argv, const std::string& outputPath,
                 const std::vector<int>& extraFds, const std::vector<std::string>& env)
    : outputPath_(outputPath) {
    const ExecArgs exec(argv, env);
    // Both output streams share this descriptor, so their text lands in the file in the order
    // written, after whatever it held.
    const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) throw std::runtime_error("cannot open " + outputPath + ": " + std::strerror(errno));
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    try {
        start([&] { exec.exec(); }, in, out, out, extraFds);
    } catch (...) {
        ::close(out);
        if (in >= 0) ::close(in);
        throw;
    }
    ::close(out);
    if (in >= 0) ::close(in);
}

void Process::startPiped(const std::function<void()>& inChild) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(e));
    }
    // Set before the fork, because the child closes the parent's ends through these members.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    try {
        start(inChild, in[0], out[1], err[1], {});
    } catch (...) {
        for (int fd : {in[0], out[1], err[1]}) ::close(fd);
        // The destructor does not run when a constructor throws, so the pipes are closed here.
        closePipes();
        throw;
    }
    // While the parent held the writing ends of out and err, it would never read the end of the
    // output.
    for (int fd : {in[0], out[1], err[1]}) ::close(fd);
}

void Process::start(const std::function<void()>& inChild, int in, int out, int err, const std::vector<int>& extraFds) {
    // What the test printed and did not flush yet would otherwise come out of the child as well.
    std::fflush(nullptr);
    std::vector<int> moved(extraFds.size());
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that dies takes it along
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        // The parent's ends of the pipes: a body runs without exec, which would have closed them,
        // and its standard input would never end while it holds the writing end itself.
        for (int fd : {in_, out_, err_})
            if (fd > STDERR_FILENO) ::close(fd);
        // Move the extra descriptors out of the way first, then into place as 3, 4, ...
        for (std::size_t i = 0; i < moved.size(); ++i) moved[i] = ::fcntl(extraFds[i], F_DUPFD, 100);
        // With extraFds {4, 3}, a direct dup2(4, 3) would overwrite descriptor 3 before it was
        // copied. The copies made by dup2 have close-on-exec off and so survive an exec.
        for (std::size_t i = 0; i < moved.size(); ++i) ::dup2(moved[i], 3 + static_cast<int>(i));
        inChild();
        ::_exit(127);
    }
}

Process::~Process() {
    // Closing the input first lets a child that reads to its end finish by itself; the output
    // pipes go last because end() still drains them while it waits.
    closeInput();
    end();
    closePipes();
}

void Process::closePipes() {
    for (int* fd : {&in_, &out_, &err_})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

void Process::reapWith(int status) {
    reaped_ = true;
    if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
}

// Looking also reaps: an ended child's status goes into result_ here.
bool Process::running() {
    if (reaped_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reapWith(status);
    return !reaped_;
}

void Process::signal(int sig) {
    if (!reaped_ && pid_ > 0) ::kill(pid_, sig);
}

bool Process::wait(std::chrono::milliseconds guard, int& status) {
    // When an earlier call reaped the child, status is left untouched and the outcome is in
    // result_.
    if (reaped_) return true;
    const auto deadline = Clock::now() + guard;
    for (;;) {
        // Tried before the deadline is checked, so a guard of 0 still notices a child that has
        // ended.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reapWith(status);
            return true;
        }
        if (Clock::now() >= deadline) return false;
        // A child that fills its pipe would never end: keep reading while waiting.
        if (out_ >= 0 || err_ >= 0)
            pump(std::min(deadline, Clock::now() + std::chrono::milliseconds(10)));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Process::end(std::chrono::milliseconds grace) {
    if (reaped_ || pid_ <= 0) return;
    int status = 0;
    ::kill(pid_, SIGTERM);
    if (wait(grace, status)) return;
    kill();
}

void Process::kill() {
    if (reaped_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reapWith(status);
}

bool Process::pump(Clock::time_point deadline) {
    // poll skips negative descriptors, so a closed stream needs no special case.
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const int rc = ::poll(p, 2, remainingMs(deadline));
    if (rc < 0 && errno == EINTR) return true;
    // Nothing came: true while time is left, so that the caller goes round again.
    if (rc <= 0) return Clock::now() < deadline;
    char buf[4096];
    int* fds[2] = {&out_, &err_};
    std::string* texts[2] = {&result_.out, &result_.err};
    for (int i = 0; i < 2; ++i) {
        // A drained pipe may report POLLHUP without POLLIN; read must still run to get the 0 that
        // closes the descriptor, which is how the callers learn that the output ended.
        if (*fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(*fds[i], buf, sizeof buf);
        if (n > 0) {
            texts[i]->append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(*fds[i]);
            *fds[i] = -1;
        }
    }
    return true;
}

std::string Process::output() { return outputPath_.empty() ? result_.out : readFile(outputPath_); }

// Lines that do not match are used up too. With "a\nb" read and lineStart_ at 0, a is tried and
// lineStart_ becomes 2; b stays until its line end or the end of the output arrives.
std::string Process::readLine(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds guard) {
    const auto deadline = Clock::now() + guard;
    for (;;) {
        for (std::size_t nl; (nl = result_.out.find('\n', lineStart_)) != std::string::npos;) {
            std::string line = result_.out.substr(lineStart_, nl - lineStart_);
            lineStart_ = nl + 1;
            if (match(line)) return line;
        }
        if (out_ < 0) {
            std::string last = result_.out.substr(lineStart_);
            lineStart_ = result_.out.size();
            return !last.empty() && match(last) ? last : "";
        }
        if (!pump(deadline)) return "";
    }
}

std::string Process::nextLine(std::chrono::milliseconds guard) {
    return readLine([](const std::string&) { return true; }, guard);
}

std::string Process::unreadOutput() const { return result_.out.substr(lineStart_); }

// Searches standard error from its start, so text that came before the call counts too.
bool Process::waitForError(const std::string& part, std::chrono::milliseconds guard) {
    const auto deadline = Clock::now() + guard;
    while (result_.err.find(part) == std::string::npos)
        if (err_ < 0 || !pump(deadline)) return false;
    return true;
}

void Process::writeInput(const std::string& text) {
    if (in_ < 0) return;
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::write(in_, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
}

void Process::closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

Result Process::finish(std::chrono::milliseconds guard) {
    // One deadline covers both steps: with a guard of 60 s and output that ends after 45 s, the
    // exit gets the remaining 15 s.
    const auto deadline = Clock::now() + guard;
    while (out_ >= 0 || err_ >= 0) {
        if (!pump(deadline)) {
            result_.hung = true;
            kill();
            break;
        }
    }
    int status = 0;
    // After a kill above, wait() returns true at once because reaped_ is set.
    if (!wait(std::chrono::milliseconds(remainingMs(deadline)), status)) {
        result_.hung = true;
        kill();
    }
    if (!outputPath_.empty()) result_.out = readFile(outputPath_);
    return result_;
}

Result run(const std::vector<std::string>& argv, std::chrono::milliseconds guard) {
    Process p(argv);
    // finish() leaves the input open, so a program that reads it to the end would run into the
    // guard.
    p.closeInput();
    return p.finish(guard);
}

bool acceptsConnection(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

bool waitListening(int port, std::chrono::milliseconds guard) {
    const auto deadline = Clock::now() + guard;
    while (Clock::now() < deadline) {
        if (acceptsConnection(static_cast<std::uint16_t>(port))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace kxtest
