#include "ports.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef SCALECTL_HAVE_LIBUDEV
#include <libudev.h>
#endif

#include <algorithm>
#include <fstream>
#include <map>

namespace scalectl {

namespace {

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string linkBase(const std::string& link) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string target(buf, static_cast<std::size_t>(n));
    const std::size_t slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The USB device above a tty's device directory: the first directory upwards that has idVendor
// (the interface sits below the device, the tty's own node below the interface).
UsbInfo usbFromSysfs(const std::string& deviceDir) {
    UsbInfo usb;
    char resolved[PATH_MAX];
    if (!::realpath(deviceDir.c_str(), resolved)) return usb;
    std::string dir = resolved;
    for (int up = 0; up < 6 && dir.size() > 1; ++up) {
        if (exists(dir + "/idVendor")) {
            usb.vendorId = firstLine(dir + "/idVendor");
            usb.productId = firstLine(dir + "/idProduct");
            usb.manufacturer = firstLine(dir + "/manufacturer");
            usb.product = firstLine(dir + "/product");
            usb.serial = firstLine(dir + "/serial");
            return usb;
        }
        dir = dir.substr(0, dir.rfind('/'));
    }
    return usb;
}

#ifdef SCALECTL_HAVE_LIBUDEV
std::string attribute(udev_device* d, const char* name) {
    const char* v = udev_device_get_sysattr_value(d, name);
    return v ? v : "";
}

// The same facts through libudev, with the by-id link from udev's own list of links.
UsbInfo usbFromUdev(const std::string& name, std::string& byId) {
    UsbInfo usb;
    udev* u = udev_new();
    if (!u) return usb;
    if (udev_device* tty = udev_device_new_from_subsystem_sysname(u, "tty", name.c_str())) {
        for (udev_list_entry* l = udev_device_get_devlinks_list_entry(tty); l; l = udev_list_entry_get_next(l)) {
            const std::string link = udev_list_entry_get_name(l);
            if (byId.empty() && link.rfind("/dev/serial/by-id/", 0) == 0) byId = link;
        }
        // The parent belongs to the tty and is released with it.
        if (udev_device* dev = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device")) {
            usb.vendorId = attribute(dev, "idVendor");
            usb.productId = attribute(dev, "idProduct");
            usb.manufacturer = attribute(dev, "manufacturer");
            usb.product = attribute(dev, "product");
            usb.serial = attribute(dev, "serial");
        }
        udev_device_unref(tty);
    }
    udev_unref(u);
    return usb;
}
#endif

}  // namespace

std::vector<PortInfo> listPorts(const std::string& sysRoot, const std::string& devRoot) {
    // The stable names: /dev/serial/by-id/NAME -> ../../ttyUSB0
    std::map<std::string, std::string> byId;
    const std::string idDir = devRoot + "/serial/by-id";
    for (const std::string& name : entries(idDir)) {
        const std::string target = linkBase(idDir + "/" + name);
        if (!target.empty()) byId[target] = idDir + "/" + name;
    }

    std::vector<PortInfo> ports;
    const std::string classDir = sysRoot + "/class/tty";
    for (const std::string& name : entries(classDir)) {
        std::string device = classDir + "/" + name + "/device";
        // Virtual terminals, ptys and the console have no device behind them.
        if (!exists(device)) continue;
        // Newer kernels put a port and a controller of their own "serial-base" bus between the
        // tty and the hardware; the hardware's driver is the one worth showing.
        for (int up = 0; up < 2 && linkBase(device + "/subsystem") == "serial-base"; ++up) device += "/..";
        // The legacy 8250 driver registers ttyS0-ttyS31 whether or not a UART is there: the
        // placeholders hang off the platform bus, or report UART type 0 (unknown).
        if (name.compare(0, 4, "ttyS") == 0 &&
            (linkBase(device + "/subsystem") == "platform" || firstLine(classDir + "/" + name + "/type") == "0"))
            continue;
        PortInfo p;
        p.device = devRoot + "/" + name;
        p.driver = linkBase(device + "/driver");
        auto id = byId.find(name);
        if (id != byId.end()) p.byId = id->second;
#ifdef SCALECTL_HAVE_LIBUDEV
        if (sysRoot == "/sys") p.usb = usbFromUdev(name, p.byId);
#endif
        if (!p.usb.present()) p.usb = usbFromSysfs(device);
        p.accessible = ::access(p.device.c_str(), R_OK | W_OK) == 0;
        ports.push_back(p);
    }
    return ports;
}

}  // namespace scalectl
