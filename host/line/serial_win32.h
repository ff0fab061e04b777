// The Win32 serial device backend's line settings, apart so that tests can check them without a
// port (serial_win32.cpp).
#ifndef KX_HOST_SERIAL_WIN32_H
#define KX_HOST_SERIAL_WIN32_H

#include <windows.h>

#include <string>

#include "kxserial.h"

namespace kxwin32 {

// The name CreateFile opens for a device text: "COM12" and "com3" become "\\.\COM12" and
// "\\.\com3" (the only form that reaches COM10 and up); a name that already starts with "\\"
// stays as it is.
std::string deviceFileName(const std::string& device);

// `dcb` (as GetCommState gave it) set up for `config`: binary mode, baud rate, data bits, parity,
// stop bits, no flow control in either direction (no CTS/DSR handshake, no XON/XOFF), DTR and
// RTS on, no error replacement, no abort on errors. False with the reason in `why` when the
// system cannot express the settings.
bool lineSettings(const CIOConfig& config, DCB& dcb, std::string& why);

// Time-outs so that a read returns after `readMs` whatever came (total time-out, no interval
// time-out) and a write gives up after `writeMs`.
COMMTIMEOUTS timeouts(int readMs, int writeMs);

}  // namespace kxwin32

#endif
