// ports: the serial devices of this machine, as the kernel lists them in sysfs.
#ifndef SCALECTL_PORTS_H
#define SCALECTL_PORTS_H

#include <string>
#include <vector>

namespace scalectl {

struct PortInfo {
    std::string device;  // /dev/ttyUSB0
    std::string byId;    // /dev/serial/by-id/usb-..., empty when there is none
    std::string driver;  // the kernel driver, e.g. ftdi_sio, cp210x, pl2303, cdc_acm, serial
    bool accessible = false;  // this user may open it for reading and writing
};

// Sorted by device name. The roots let tests use a made-up tree.
std::vector<PortInfo> listPorts(const std::string& sysRoot = "/sys", const std::string& devRoot = "/dev");

}  // namespace scalectl

#endif
