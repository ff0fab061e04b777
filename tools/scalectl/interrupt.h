// Ctrl-C and SIGTERM: a handler that only sets a flag, which the waiting loops look at.
// The handler is the system's: signals on POSIX systems (interrupt_posix.cpp), the console's
// control handler on Windows (interrupt_win32.cpp: Ctrl-C, Ctrl-Break, closing the console).
#ifndef SCALECTL_INTERRUPT_H
#define SCALECTL_INTERRUPT_H

#include <chrono>

namespace scalectl {

void installInterruptHandler();
// Sets the flag; what the handler calls (async-signal-safe).
void noteInterrupt();
bool interrupted();
// The flag wakes nobody: a wait for news (a status's change signal) looks at it at least this often.
constexpr std::chrono::milliseconds kInterruptCheck(50);
// Sleeps `d`, or less when an interrupt arrives meanwhile.
void sleepUnlessInterrupted(std::chrono::steady_clock::duration d);

}  // namespace scalectl

#endif
