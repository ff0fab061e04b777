#include <windows.h>

#include "interrupt.h"

namespace scalectl {

namespace {

// Runs on a thread of its own that the system starts. Ctrl-C and Ctrl-Break are taken: the run
// ends at its next wait. Closing the console, logging off and shutting down end the process once
// the handler returns; the flag gives the run that long to finish.
BOOL WINAPI onControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            noteInterrupt();
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            noteInterrupt();
            return FALSE;
        default:
            return FALSE;
    }
}

}  // namespace

void installInterruptHandler() { SetConsoleCtrlHandler(onControl, TRUE); }

}  // namespace scalectl
