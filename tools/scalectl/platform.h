// What scalectl needs from the operating system besides signals and the port list
// (platform_posix.cpp, platform_win32.cpp): devices, terminals, clock.
#ifndef SCALECTL_PLATFORM_H
#define SCALECTL_PLATFORM_H

#include <ctime>
#include <string>

namespace scalectl {

// Throws a run Failure that says what to do when `device` does not exist or may not be opened.
void checkDevice(const std::string& device);
// Whether standard output / standard error is a terminal that takes the cursor controls
// scalectl writes ("\r", ESC [ K); on Windows this turns the console's control processing on.
bool stdoutIsTerminal();
bool stderrIsTerminal();
// A write to a closed pipe fails with an error instead of ending the process (SIGPIPE ignored;
// Windows has no such signal).
void ignoreBrokenPipes();
// What `ports` says of a port that cannot be opened now (no brackets).
std::string portNotOpenableNote();
// The UTC time of `t`, thread-safe.
std::tm utcTime(std::time_t t);

}  // namespace scalectl

#endif
