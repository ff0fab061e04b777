// The platform's serial devices (serial_posix.cpp, serial_win32.cpp), beside the device backend
// kxOpenSerialDevice of kxserial.h.
#ifndef KX_HOST_SERIAL_DEVICE_H
#define KX_HOST_SERIAL_DEVICE_H

#include <string>

// The device a port number maps to when nothing else is configured: /dev/ttyS<N-1> on POSIX
// systems (ports 0 and 1 both /dev/ttyS0), COM<N> on Windows (ports 0 and 1 both COM1).
std::string kxDefaultSerialDevice(int port);

#endif
