// Which lines the host has lost for now: a device that was unplugged, a device server whose
// connection went. The serial backends mark a line gone when they lose it and clear the mark when
// it is back (or the backend closes), so that a host can tell "the device is gone" from "the scale
// does not answer": the driver sees both as silence.
//
// A line is named by the text its port was opened with (kxSerialDevice: "/dev/ttyUSB0",
// "tcp://HOST:PORT"). Safe to call from any thread.
#ifndef KX_KXLINESTATE_H
#define KX_KXLINESTATE_H

#include <string>

void kxMarkLineGone(const std::string& line, const std::string& reason);
void kxMarkLineBack(const std::string& line);
// True while `line` is gone; `reason` then gets what the backend said (e.g. "hang-up").
bool kxLineGone(const std::string& line, std::string* reason = nullptr);

#endif
