// The small operating-system layer that drivers call directly: millisecond sleeps and the
// bounded wait for a thread's end.
//
// Every sleep goes through one replaceable function, so tests can record and skip sleeps instead
// of waiting for them, and a host can make them interruptible; the host replaces it (kxsleep.h).
#ifndef KX_KXOS_H
#define KX_KXOS_H

#include "kxthread.h"

// Sleeps `ms` milliseconds through the current sleep function (kxsleep.h).
void Sleep(unsigned long ms);

// Waits at most `ms` milliseconds for the thread behind `handle` to end. True when it has ended
// (also when it had ended before the call, or never started); false on time-out.
bool WaitForThreadEnd(const KXThreadHandle& handle, unsigned long ms);

#endif
