#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace scalectltest {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

Child::Child(const std::vector<std::string>& argv) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
}

Child::~Child() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
        if (fd >= 0) ::close(fd);
}

bool Child::pump(Clock::time_point deadline) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const int rc = ::poll(p, 2, remainingMs(deadline));
    if (rc < 0 && errno == EINTR) return true;
    if (rc <= 0) return Clock::now() < deadline;
    char buf[4096];
    int* fds[2] = {&out_, &err_};
    std::string* texts[2] = {&result_.out, &result_.err};
    for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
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

std::string Child::readLine(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds guard) {
    const auto deadline = Clock::now() + guard;
    for (;;) {
        for (std::size_t nl; (nl = result_.out.find('\n', lineStart_)) != std::string::npos;) {
            std::string line = result_.out.substr(lineStart_, nl - lineStart_);
            lineStart_ = nl + 1;
            if (match(line)) return line;
        }
        if (out_ < 0 || !pump(deadline)) return "";
    }
}

bool Child::waitForError(const std::string& part, std::chrono::milliseconds guard) {
    const auto deadline = Clock::now() + guard;
    while (result_.err.find(part) == std::string::npos)
        if (err_ < 0 || !pump(deadline)) return false;
    return true;
}

void Child::writeInput(const std::string& text) {
    if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
}

void Child::closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

void Child::signal(int sig) {
    if (!reaped_) ::kill(pid_, sig);
}

Result Child::wait(std::chrono::milliseconds guard) {
    const auto deadline = Clock::now() + guard;
    while (out_ >= 0 || err_ >= 0) {
        if (!pump(deadline)) {
            result_.hung = true;
            ::kill(pid_, SIGKILL);
            break;
        }
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    return result_;
}

Result run(const std::vector<std::string>& argv, std::chrono::milliseconds guard) {
    Child c(argv);
    c.closeInput();
    return c.wait(guard);
}

}  // namespace scalectltest
