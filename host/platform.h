// The host's clocks, as each platform has them (platform_posix.cpp, platform_win32.cpp).
#ifndef KX_HOST_PLATFORM_H
#define KX_HOST_PLATFORM_H

#include <ctime>

namespace kxclock {

// Seconds on the machine's monotonic clock, the same clock in every process of the machine:
// CLOCK_MONOTONIC on POSIX systems, QueryPerformanceCounter on Windows.
double monotonicSeconds();
// The local time of `t`, thread-safe.
std::tm localTime(std::time_t t);

}  // namespace kxclock

#endif
