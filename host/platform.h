// The small things that each platform does its own way, one pair of files for all of them
// (platform_posix.cpp, platform_win32.cpp); the standard descriptors of kxstdfds.h live there too.
#ifndef KX_HOST_PLATFORM_H
#define KX_HOST_PLATFORM_H

#include <ctime>
#include <string>

namespace kxclock {

// Seconds on the machine's monotonic clock, the same clock in every process of the machine:
// CLOCK_MONOTONIC on POSIX systems, QueryPerformanceCounter on Windows.
double monotonicSeconds();
// The local time of `t`, thread-safe.
std::tm localTime(std::time_t t);

}  // namespace kxclock

// The system's text for an errno value (thread-safe).
std::string kxErrnoText(int err);

// The folder of the running program, "" when the system does not say; kxFindModule
// (module_search.cpp) takes "@/" candidates from it.
std::string kxProgramDirectory();

#endif
