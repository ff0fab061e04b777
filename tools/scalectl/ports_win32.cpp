// The COM ports of this machine: the serial devices Windows lists in the registry
// (HARDWARE\DEVICEMAP\SERIALCOMM: value name the driver's device, data the port name), and the
// COM names of the DOS device table (QueryDosDevice), which also holds ports that a driver
// created without registering them, and the COM ports that open without being in either list;
// with what the device manager knows of each (port_devices_win32.h): the driver and the USB facts.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include "port_devices_win32.h"
#include "ports.h"
#include "serial_win32.h"
#include "system_text_win32.h"

namespace scalectl {

namespace {

int portNumber(const std::string& name) { return std::atoi(name.c_str() + 3); }

// COM name -> the device behind it, from the registry.
void fromRegistry(std::map<std::string, std::string>& ports) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        BYTE data[512];
        DWORD nameLength = 256, dataSize = sizeof data - sizeof(wchar_t), type = 0;
        LONG rc = RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data, &dataSize);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
        data[dataSize] = 0;
        data[dataSize + 1] = 0;
        const std::string port = comPortName(kxwin32::narrow(reinterpret_cast<const wchar_t*>(data)));
        if (!port.empty()) ports[port] = kxwin32::narrow(std::wstring(name, nameLength));
    }
    RegCloseKey(key);
}

std::string dosDeviceTarget(const std::wstring& name) {
    wchar_t target[1024] = {};
    return QueryDosDeviceW(name.c_str(), target, 1024) ? kxwin32::narrow(target) : std::string();
}

// COM names of the DOS device table, with their targets.
void fromDosDevices(std::map<std::string, std::string>& ports) {
    std::vector<wchar_t> names(65536);
    if (QueryDosDeviceW(nullptr, names.data(), static_cast<DWORD>(names.size())) != 0) {
        for (const wchar_t* p = names.data(); *p; p += wcslen(p) + 1) {
            const std::string port = comPortName(kxwin32::narrow(p));
            if (!port.empty() && !ports.count(port)) ports[port] = dosDeviceTarget(p);
        }
    }
}

enum class Presence { Missing, Free, Busy };

Presence probe(const std::string& port) {
    HANDLE h = CreateFileW(kxwin32::widen(kxwin32::deviceFileName(port)).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return Presence::Free;
    }
    return GetLastError() == ERROR_ACCESS_DENIED ? Presence::Busy : Presence::Missing;
}

// Ports that neither list has, found by opening COM1-COM255: some serial emulations (wine's
// dosdevices links among them) resolve a name only when it is opened. A port that is missing
// fails at once; one that another program holds is refused and still counts. What each opening
// found is kept in `opened`, so that these ports need not be opened again.
void fromOpening(std::map<std::string, std::string>& ports, std::map<std::string, Presence>& opened) {
    for (int n = 1; n <= 255; ++n) {
        const std::string port = "COM" + std::to_string(n);
        if (ports.count(port)) continue;
        const Presence presence = probe(port);
        if (presence == Presence::Missing) continue;
        ports[port] = "";
        opened[port] = presence;
    }
}

}  // namespace

std::vector<PortInfo> listPorts(const std::string&, const std::string&) {
    std::map<std::string, std::string> found;
    fromRegistry(found);
    fromDosDevices(found);
    const std::map<std::string, PortDevice> devices = portDevices();
    for (const auto& d : devices) found.emplace(d.first, "");
    std::map<std::string, Presence> opened;
    fromOpening(found, opened);
    std::vector<PortInfo> ports;
    for (const auto& [name, device] : found) {
        PortInfo p;
        p.device = name;
        p.driver = device;
        const auto known = devices.find(name);
        if (known != devices.end()) {
            // The driver's service, as Linux shows the kernel driver; the device behind the port
            // (\Device\VCP0) where the device manager does not say.
            if (!known->second.service.empty()) p.driver = known->second.service;
            p.usb = known->second.usb;
        }
        const auto seen = opened.find(name);
        const Presence presence = seen != opened.end() ? seen->second : probe(name);
        p.accessible = presence == Presence::Free;  // false also while another program holds it
        ports.push_back(p);
    }
    std::sort(ports.begin(), ports.end(),
              [](const PortInfo& a, const PortInfo& b) { return portNumber(a.device) < portNumber(b.device); });
    return ports;
}

}  // namespace scalectl
