#include <windows.h>

#include <io.h>

#include <cstdio>

#include "failure.h"
#include "platform.h"
#include "serial_win32.h"
#include "system_text_win32.h"

namespace scalectl {

namespace {

// A console on `handle` that interprets cursor controls, turning that on where it is off.
bool controlConsole(DWORD which) {
    HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;  // a file or a pipe
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace

void checkDevice(const std::string& device) {
    // Opening is the only way to ask Windows about a COM port; the driver opens it again after.
    HANDLE h = CreateFileW(kxwin32::widen(kxwin32::deviceFileName(device)).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return;
    }
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
        throw runFailure("no such device: " + device +
                         " (is the adapter plugged in? 'scalectl ports' lists the COM ports)");
    if (err == ERROR_ACCESS_DENIED)
        throw runFailure("cannot open " + device + ": it is in use by another program, or access is denied");
    throw runFailure("cannot use device " + device + ": error " + std::to_string(err));
}

bool stdoutIsTerminal() { return _isatty(_fileno(stdout)) && controlConsole(STD_OUTPUT_HANDLE); }
bool stderrIsTerminal() { return _isatty(_fileno(stderr)) && controlConsole(STD_ERROR_HANDLE); }

void ignoreBrokenPipes() {}

// A COM port refuses a second opener with "access denied": mostly another program holds it.
std::string portNotOpenableNote() { return "cannot be opened now: in use by another program, or access is denied"; }

std::tm utcTime(std::time_t t) {
    std::tm tm{};
    gmtime_s(&tm, &t);
    return tm;
}

}  // namespace scalectl
