#include "scales_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

namespace benchkit {

namespace {

// The child: the scales, then a wait for the parent to close the control pipe.
[[noreturn]] void serveScales(int count, const std::function<std::string(int)>& linkPath,
                              const ScalesProcess::Prepare& prepare, bool paceReceived, int readyFd,
                              int controlFd) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::vector<std::unique_ptr<xbpisim::Simulator>> sims;
    for (int i = 0; i < count; ++i) {
        xbpisim::SimOptions o;
        o.pace = true;
        o.paceReceived = paceReceived;
        o.linkPath = linkPath(i);
        o.recordLimit = 16;
        o.seed = static_cast<uint32_t>(i + 1);
        sims.push_back(std::make_unique<xbpisim::Simulator>(o));
        sims.back()->start();
        sims.back()->setSettleTime(std::chrono::milliseconds(0));
        sims.back()->setLoad(1.0 + i);
        if (prepare) prepare(i, *sims.back());
    }
    const char ok = 1;
    if (::write(readyFd, &ok, 1) != 1) ::_exit(1);
    char c;
    while (::read(controlFd, &c, 1) > 0) {
    }
    for (auto& s : sims) s->stop();
    ::_exit(0);
}

}  // namespace

ScalesProcess::ScalesProcess(int count, const std::function<std::string(int)>& linkPath, const Prepare& prepare,
                             bool paceReceived) {
    int ready[2], control[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(control, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(ready[0]);
        ::close(control[1]);
        serveScales(count, linkPath, prepare, paceReceived, ready[1], control[0]);
    }
    ::close(ready[1]);
    ::close(control[0]);
    control_ = control[1];
    char ok = 0;
    started_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1;
    ::close(ready[0]);
}

ScalesProcess::~ScalesProcess() { stop(); }

void ScalesProcess::stop() {
    if (control_ >= 0) ::close(control_);
    control_ = -1;
    if (pid_ <= 0) return;
    if (!started_) ::kill(pid_, SIGTERM);  // it may still be starting its scales
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace benchkit
