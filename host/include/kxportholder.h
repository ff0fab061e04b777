// Who holds a serial device: the text of the open error for a port that another process has.
#ifndef KX_KXPORTHOLDER_H
#define KX_KXPORTHOLDER_H

#include <string>

// "port busy: DEVICE is in use by process PID (NAME)", or without the process where /proc does
// not show it (another user's process, another PID namespace).
std::string kxPortBusyText(const std::string& device);

// The PID of a process that locks or has open `device` (this process excluded), or 0.
long kxPortHolder(const std::string& device);

#endif
