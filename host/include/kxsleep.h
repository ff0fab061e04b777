// The host's side of the driver's sleeps (kxos.h): every Sleep goes through one function that a
// host may replace, to record and skip sleeps in tests or to make them interruptible.
#ifndef KX_KXSLEEP_H
#define KX_KXSLEEP_H

#include <functional>

#include "kxos.h"

using KXSleepFunction = std::function<void(unsigned long ms)>;

// Replaces the sleep function for the whole process and returns the previous one; an empty
// function restores the real sleep. Install it before any thread sleeps through it.
KXSleepFunction setSleepFunction(KXSleepFunction fn);

#endif
