// ports: the serial devices of this machine, as the kernel lists them in sysfs (ports_posix.cpp),
// or the COM ports Windows knows (ports_win32.cpp), with what tells two USB adapters apart:
// vendor and product (ids and names), the serial number, the stable name under
// /dev/serial/by-id. The USB facts come from libudev where scalectl was built with it and the
// real /sys is read, from a walk up the sysfs tree otherwise (or when udev knows nothing); on
// Windows from the device manager (SetupAPI: the device ids, usb_device_id.h).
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
    std::string device;  // /dev/ttyUSB0; COM3 on Windows
    std::string byId;    // /dev/serial/by-id/usb-..., empty when there is none (always on Windows)
    std::string driver;  // the kernel driver, e.g. ftdi_sio, cp210x, pl2303, cdc_acm, serial; on
                         // Windows the driver's service (FTSER2K, usbser, Serial), or the device
                         // behind the port (\Device\VCP0) where the device manager does not say
    bool accessible = false;  // this user may open it for reading and writing
    UsbInfo usb;              // empty for a port that is not on USB (on Windows: no manufacturer)
};

// Sorted by device name (Windows: by port number). The roots let tests use a made-up tree; Windows
// ignores them.
std::vector<PortInfo> listPorts(const std::string& sysRoot = "/sys", const std::string& devRoot = "/dev");

}  // namespace scalectl

#endif
