/*
 * Runs the simulators in a child process steered over its standard streams: a "ready" line tells
 * the constructor that every scale is up, and end of input tells the child to stop them and exit.
 */
#include "scales_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

namespace benchkit {

namespace {

// The child: the scales, "ready" on standard output, then a wait for the end of its standard input.
int serveScales(int count, const std::function<std::string(int)>& linkPath, const ScalesProcess::Prepare& prepare,
                bool paceReceived) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // the scales take their links along
    std::vector<std::unique_ptr<xbpisim::Simulator>> sims;
    for (int i = 0; i < count; ++i) {
        xbpisim::SimOptions o;
        o.pace = true;
        o.paceReceived = paceReceived;
        o.linkPath = linkPath(i);
        o.recordLimit = 16;
        // Scale 0 gets seed 1, scale 1 seed 2: different for each scale, the same on every run.
        o.seed = static_cast<uint32_t>(i + 1);
        sims.push_back(std::make_unique<xbpisim::Simulator>(o));
        sims.back()->start();
        sims.back()->setSettleTime(std::chrono::milliseconds(0));
        sims.back()->setLoad(1.0 + i);
        // Calling an empty std::function would throw, and `prepare` is empty by default.
        if (prepare) prepare(i, *sims.back());
    }
    const char ready[] = "ready\n";
    if (::write(STDOUT_FILENO, ready, sizeof ready - 1) != static_cast<ssize_t>(sizeof ready - 1)) return 1;
    char c;
    // Blocks until end of input or an error; bytes that do arrive are discarded.
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    for (auto& s : sims) s->stop();
    return 0;
}

}  // namespace

ScalesProcess::ScalesProcess(int count, const std::function<std::string(int)>& linkPath, const Prepare& prepare,
                             bool paceReceived) {
    try {
        child_ = std::make_unique<kxtest::Process>(
            [&] { return serveScales(count, linkPath, prepare, paceReceived); });
    } catch (const std::exception&) {
        return;
    }
    started_ = child_->nextLine(std::chrono::minutes(5)) == "ready";
}

ScalesProcess::~ScalesProcess() { stop(); }

void ScalesProcess::stop() {
    if (!child_) return;
    if (!started_) child_->signal(SIGTERM);  // it may still be starting its scales
    // Must come before finish(): a running child leaves its read loop only when its input ends.
    child_->closeInput();
    child_->finish(std::chrono::minutes(5));
    // Makes a second stop(), such as the destructor's, return at once.
    child_.reset();
}

}  // namespace benchkit
