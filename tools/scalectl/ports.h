// ports: the serial devices of this machine, as the kernel lists them in sysfs, with what tells
// two USB adapters apart: vendor and product (ids and names), the serial number, the stable name
// under /dev/serial/by-id. The USB facts come from libudev where scalectl was built with it and
// the real /sys is read, from a walk up the sysfs tree otherwise (or when udev knows nothing).
#ifndef SCALECTL_PORTS_H
#define SCALECTL_PORTS_H

#include <string>
#include <vector>

namespace scalectl {

struct UsbInfo {
    std::string vendorId;      // "0403"
    std::string productId;     // "6001"
    std::string manufacturer;  // "FTDI"
    std::string product;       // "FT232R USB UART"
    std::string serial;        // "A1B2C3D4"
    bool present() const { return !vendorId.empty(); }
};

struct PortInfo {
    std::string device;  // /dev/ttyUSB0
    std::string byId;    // /dev/serial/by-id/usb-..., empty when there is none
    std::string driver;  // the kernel driver, e.g. ftdi_sio, cp210x, pl2303, cdc_acm, serial
    bool accessible = false;  // this user may open it for reading and writing
    UsbInfo usb;              // empty for a port that is not on USB
};

// Sorted by device name. The roots let tests use a made-up tree.
std::vector<PortInfo> listPorts(const std::string& sysRoot = "/sys", const std::string& devRoot = "/dev");

}  // namespace scalectl

#endif
