// ports on Windows with a USB adapter in the device manager. wine has none, so the test puts a
// device of the Ports class into the device tree itself (as a driver's installer would), lists the
// ports and removes the device again; where the system does not let it (Windows without
// administrator rights) it is skipped.
#include <windows.h>
// windows.h first: setupapi.h builds on its types.
#include <setupapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ports.h"

namespace scalectltest {
namespace {

const GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// A device node of the Ports class with a PortName, removed when the test ends.
class FakePortDevice {
public:
    FakePortDevice(const std::wstring& instanceId, const std::wstring& hardwareId, const std::wstring& portName) {
        set_ = SetupDiCreateDeviceInfoList(&kPortsClass, nullptr);
        if (set_ == INVALID_HANDLE_VALUE) return;
        info_.cbSize = sizeof info_;
        if (!SetupDiCreateDeviceInfoW(set_, instanceId.c_str(), &kPortsClass, nullptr, nullptr, 0, &info_)) return;
        created_ = true;
        std::wstring ids = hardwareId + L'\0' + L'\0';
        if (!SetupDiSetDeviceRegistryPropertyW(set_, &info_, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(ids.data()),
                                               static_cast<DWORD>(ids.size() * sizeof(wchar_t))) ||
            !SetupDiRegisterDeviceInfo(set_, &info_, 0, nullptr, nullptr, nullptr))
            return;
        registered_ = true;
        HKEY key = SetupDiCreateDevRegKeyW(set_, &info_, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
        if (key == INVALID_HANDLE_VALUE) return;
        ready_ = RegSetValueExW(key, L"PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(portName.c_str()),
                                static_cast<DWORD>((portName.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
        RegCloseKey(key);
    }
    ~FakePortDevice() {
        if (registered_) SetupDiRemoveDevice(set_, &info_);
        if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
    }
    FakePortDevice(const FakePortDevice&) = delete;
    FakePortDevice& operator=(const FakePortDevice&) = delete;
    bool ready() const { return ready_; }

private:
    HDEVINFO set_ = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA info_{};
    bool created_ = false, registered_ = false, ready_ = false;
};

const scalectl::PortInfo* find(const std::vector<scalectl::PortInfo>& ports, const std::string& name) {
    for (const scalectl::PortInfo& p : ports)
        if (p.device == name) return &p;
    return nullptr;
}

TEST(PortsWin32, UsbFactsOfAnAdapterInTheDeviceManager) {
    // Instance ids of their own: tests of several builds may share one wine prefix.
    const std::wstring serial = L"WT" + std::to_wstring(GetCurrentProcessId());
    FakePortDevice withSerial(L"USB\\VID_0403&PID_6001\\" + serial, L"USB\\VID_0403&PID_6001&REV_0600", L"COM251");
    FakePortDevice madeUp(L"USB\\VID_067B&PID_2303\\5&" + serial + L"&0&2", L"USB\\VID_067B&PID_2303&REV_0300",
                          L"com252");
    if (!withSerial.ready() || !madeUp.ready()) GTEST_SKIP() << "the system does not let this program add devices";

    const std::vector<scalectl::PortInfo> ports = scalectl::listPorts();
    const scalectl::PortInfo* a = find(ports, "COM251");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->usb.vendorId, "0403");
    EXPECT_EQ(a->usb.productId, "6001");
    EXPECT_EQ(a->usb.serial, std::string(serial.begin(), serial.end()));
    EXPECT_EQ(a->usb.manufacturer, "");
    EXPECT_EQ(a->byId, "");
    const scalectl::PortInfo* b = find(ports, "COM252");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->usb.vendorId, "067b");
    EXPECT_EQ(b->usb.serial, "");  // made up by Windows: no serial number
    for (std::size_t i = 1; i < ports.size(); ++i)
        EXPECT_LT(std::stoi(ports[i - 1].device.substr(3)), std::stoi(ports[i].device.substr(3)));
}

}  // namespace
}  // namespace scalectltest
