// Inside the host runtime: what the kinds of serial line share. The kind is chosen from the
// port's text in serial_open.cpp (kxOpenSerialLine); each kind has one opener in its own file.
#ifndef KX_HOST_SERIAL_LINE_H
#define KX_HOST_SERIAL_LINE_H

#include <string>

#include "kxserial.h"

// Throws the one failure of opening a port: KXExternalException type 3,
// "cannot open serial port <N> (<line>): <why>".
[[noreturn]] void kxSerialOpenFailure(const CIOConfig& config, const std::string& line, const std::string& why);

#endif
