/*
 * Points SIGINT and SIGTERM at one handler without SA_RESTART, so a blocking system call can
 * return with EINTR.
 */
#include <signal.h>

#include "interrupt.h"

namespace scalectl {

namespace {

extern "C" void onInterrupt(int) { noteInterrupt(); }

}  // namespace

void installInterruptHandler() {
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace scalectl
