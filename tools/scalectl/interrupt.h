// Ctrl-C and SIGTERM: a handler that only sets a flag, which the waiting loops look at.
#ifndef SCALECTL_INTERRUPT_H
#define SCALECTL_INTERRUPT_H

#include <chrono>

namespace scalectl {

void installInterruptHandler();
bool interrupted();
// Sleeps `d`, or less when an interrupt arrives meanwhile.
void sleepUnlessInterrupted(std::chrono::steady_clock::duration d);

}  // namespace scalectl

#endif
