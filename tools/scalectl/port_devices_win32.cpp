#include "port_devices_win32.h"

#include <windows.h>
// windows.h first: these build on its types.
#include <cfgmgr32.h>
#include <devpropdef.h>
#include <setupapi.h>

#include <algorithm>
#include <vector>

#include "system_text_win32.h"
#include "usb_device_id.h"

namespace scalectl {

namespace {

// The Ports (COM & LPT) device class, and the interface that COM port drivers register; written
// out here so that no GUID needs defining storage through initguid.h.
const GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
const GUID kComPortInterface = {0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};
// DEVPKEY_Device_BusReportedDeviceDesc: the product string the USB device reports.
const DEVPROPKEY kBusReportedDeviceDesc = {
    {0x540b947e, 0x8b40, 0x45bc, {0xa8, 0xa2, 0x6a, 0x0b, 0x89, 0x4c, 0xbd, 0xa2}}, 4};

// How far up the device tree the USB device may sit above its port: the port of an FTDI chip
// hangs below the chip's USB device, the interface of a composite device below the device.
constexpr int kParentsUp = 3;

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// A string from a buffer of UTF-16 the system filled, which may lack its terminator.
std::string text(const std::vector<wchar_t>& buffer, DWORD bytes) {
    std::size_t n = std::min<std::size_t>(bytes / sizeof(wchar_t), buffer.size());
    std::wstring s(buffer.data(), n);
    s.resize(wcsnlen(s.c_str(), s.size()));
    return kxwin32::narrow(s);
}

std::string portName(HDEVINFO set, SP_DEVINFO_DATA& info) {
    HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return "";
    std::vector<wchar_t> buffer(64);
    DWORD type = 0, bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    const LONG rc = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS && type == REG_SZ ? comPortName(text(buffer, bytes)) : "";
}

std::string instanceId(HDEVINFO set, SP_DEVINFO_DATA& info) {
    std::vector<wchar_t> buffer(MAX_DEVICE_ID_LEN + 1);
    if (!SetupDiGetDeviceInstanceIdW(set, &info, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr)) return "";
    return text(buffer, static_cast<DWORD>(buffer.size() * sizeof(wchar_t)));
}

// A REG_SZ property; for a REG_MULTI_SZ one (the hardware ids) its first string, the most exact.
std::string property(HDEVINFO set, SP_DEVINFO_DATA& info, DWORD which) {
    std::vector<wchar_t> buffer(512);
    DWORD type = 0, bytes = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, &info, which, &type, reinterpret_cast<BYTE*>(buffer.data()),
                                           static_cast<DWORD>(buffer.size() * sizeof(wchar_t)), &bytes) ||
        (type != REG_SZ && type != REG_MULTI_SZ))
        return "";
    return text(buffer, bytes);
}

std::string busReportedProduct(HDEVINFO set, SP_DEVINFO_DATA& info) {
    std::vector<wchar_t> buffer(256);
    DEVPROPTYPE type = 0;
    DWORD bytes = 0;
    if (!SetupDiGetDevicePropertyW(set, &info, &kBusReportedDeviceDesc, &type, reinterpret_cast<BYTE*>(buffer.data()),
                                   static_cast<DWORD>(buffer.size() * sizeof(wchar_t)), &bytes, 0) ||
        type != DEVPROP_TYPE_STRING)
        return "";
    return text(buffer, bytes);
}

// The same for another device, by its instance id.
std::string busReportedProduct(const std::wstring& id) {
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (set == INVALID_HANDLE_VALUE) return "";
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    std::string product;
    if (SetupDiOpenDeviceInfoW(set, id.c_str(), nullptr, 0, &info)) product = busReportedProduct(set, info);
    SetupDiDestroyDeviceInfoList(set);
    return product;
}

// The USB facts of a port's device: from its own ids, and serial number and product from the USB
// device above it where the port is an interface of it, or hangs below it on a bus of its own.
UsbInfo usbFacts(HDEVINFO set, SP_DEVINFO_DATA& info) {
    const std::string id = instanceId(set, info);
    DeviceIdFacts facts = parseDeviceId(id);
    if (!facts.usb.present()) {
        facts = parseDeviceId(property(set, info, SPDRP_HARDWAREID));
        facts.usb.serial.clear();  // a hardware id names a kind of device, never one device
    }
    if (!facts.usb.present()) return {};
    if (upper(id).compare(0, 4, "USB\\") == 0 && !facts.isInterface) {
        facts.usb.product = busReportedProduct(set, info);
        return facts.usb;
    }
    DEVINST node = info.DevInst;
    for (int up = 0; up < kParentsUp; ++up) {
        DEVINST parent = 0;
        wchar_t parentId[MAX_DEVICE_ID_LEN + 1] = {};
        if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS ||
            CM_Get_Device_IDW(parent, parentId, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS)
            break;
        const DeviceIdFacts above = parseDeviceId(kxwin32::narrow(parentId));
        if (above.usb.present() && !above.isInterface && above.usb.vendorId == facts.usb.vendorId &&
            above.usb.productId == facts.usb.productId) {
            if (!above.usb.serial.empty()) facts.usb.serial = above.usb.serial;
            facts.usb.product = busReportedProduct(parentId);
            return facts.usb;
        }
        node = parent;
    }
    facts.usb.product = busReportedProduct(set, info);
    return facts.usb;
}

void addDevices(const GUID& guid, DWORD flags, std::map<std::string, PortDevice>& ports) {
    HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | flags);
    if (set == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
        const std::string name = portName(set, info);
        if (name.empty() || ports.count(name)) continue;  // LPT ports are in the class too
        PortDevice d;
        d.service = property(set, info, SPDRP_SERVICE);
        d.usb = usbFacts(set, info);
        ports[name] = d;
    }
    SetupDiDestroyDeviceInfoList(set);
}

}  // namespace

std::string comPortName(const std::string& name) {
    const std::string port = upper(name);
    if (port.size() < 4 || port.compare(0, 3, "COM") != 0) return "";
    for (std::size_t i = 3; i < port.size(); ++i)
        if (port[i] < '0' || port[i] > '9') return "";
    return port;
}

std::map<std::string, PortDevice> portDevices() {
    std::map<std::string, PortDevice> ports;
    addDevices(kPortsClass, 0, ports);
    // Drivers of some adapters register the interface under a class of their own.
    addDevices(kComPortInterface, DIGCF_DEVICEINTERFACE, ports);
    return ports;
}

}  // namespace scalectl
