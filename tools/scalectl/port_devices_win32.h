// What the device manager knows about the COM ports (SetupAPI): for each present device of the
// Ports class or with the COM port interface, its port name (PortName in the device's registry
// key), the driver's service and, for a USB adapter, vendor and product id, serial number and the
// product as the device itself names it. Windows keeps no manufacturer string of the device (only
// that of the driver package), so that stays empty.
#ifndef SCALECTL_PORT_DEVICES_WIN32_H
#define SCALECTL_PORT_DEVICES_WIN32_H

#include <map>
#include <string>

#include "ports.h"

namespace scalectl {

struct PortDevice {
    std::string service;  // the driver's service: FTSER2K, usbser, Serial, ...; "" when unknown
    UsbInfo usb;          // empty for a port that is not on USB
};

// "COM3" for a port name in any case ("com3"), "" for one that is no COM port ("LPT1").
std::string comPortName(const std::string& name);

// By port name in upper case ("COM3"); empty where SetupAPI lists nothing (e.g. under wine).
std::map<std::string, PortDevice> portDevices();

}  // namespace scalectl

#endif
