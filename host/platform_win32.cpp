// The platform pair's Windows half (platform.h).
#include <windows.h>

#include <cstring>
#include <string>

#include "kxstdfds.h"
#include "platform.h"
#include "system_text_win32.h"

namespace kxclock {

double monotonicSeconds() {
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / frequency;
}

std::tm localTime(std::time_t t) {
    std::tm tm{};
    localtime_s(&tm, &t);
    return tm;
}

}  // namespace kxclock

// The C runtime of Windows keeps strerror's text per thread.
std::string kxErrnoText(int err) { return std::strerror(err); }

// From GetModuleFileName.
std::string kxProgramDirectory() {
    const std::string file = kxwin32::modulePath(nullptr);
    const std::size_t slash = file.find_last_of("\\/");
    return slash == std::string::npos ? "" : file.substr(0, slash);
}

// Windows numbers no handles after the standard ones: a port or a file opened while standard
// output is missing never takes its place, and output to a missing standard handle goes nowhere.
// So there is nothing to fill in.
void kxEnsureStandardDescriptors() {}
