// The small operating-system layer that drivers call directly: millisecond sleeps and the
// bounded wait for a thread's end.
//
// Every sleep goes through one replaceable function, so tests can record and skip sleeps instead
// of waiting for them, and a host can make them interruptible.
#ifndef KX_KXOS_H
#define KX_KXOS_H

#include <functional>

#include "kxthread.h"

using KXSleepFunction = std::function<void(unsigned long ms)>;

// Sleeps `ms` milliseconds through the current sleep function.
void Sleep(unsigned long ms);

// Replaces the sleep function for the whole process and returns the previous one; an empty
// function restores the real sleep. Install it before any thread sleeps through it.
KXSleepFunction setSleepFunction(KXSleepFunction fn);

// Waits at most `ms` milliseconds for the thread behind `handle` to end. True when it has ended
// (also when it had ended before the call, or never started); false on time-out.
bool WaitForThreadEnd(const KXThreadHandle& handle, unsigned long ms);

#endif
