// The USB facts in Windows device ids, as `scalectl ports` reads them on Windows.
#include <gtest/gtest.h>

#include <string>

#include "usb_device_id.h"

namespace scalectltest {
namespace {

// Each row of one table pairs a Windows device id with the facts that parseDeviceId must draw from
// it, and one test compares them field by field. An empty vendor marks an id that must yield no
// USB facts at all. A vendor with an empty serial marks a recognised device whose id holds no
// usable serial number, which is a valid result.
struct IdCase {
    const char* legend;
    const char* id;
    const char* vendor;  // "" for no USB facts
    const char* product;
    const char* serial;
    bool isInterface;
};

// Hex ids are expected in lower case however they were written, so VID_10C4 gives 10c4. An
// instance with '&' in it gives no serial number, nor does any instance behind an MI_ part, even a
// plain 0002. On FTDIBUS the last letter is cut: A1B2C3A gives A1B2C3, and a lone A leaves
// nothing.
const IdCase kIds[] = {
    {"a USB device with its serial number", "USB\\VID_0403&PID_6001\\A1B2C3", "0403", "6001", "A1B2C3", false},
    {"hex ids in lower case, as Linux shows them", "USB\\VID_10C4&PID_EA60\\0001", "10c4", "ea60", "0001", false},
    {"ids written in mixed case", "usb\\Vid_067b&Pid_2303\\5&1A2B3C4D&0&1", "067b", "2303", "", false},
    {"made up by Windows: no serial number", "USB\\VID_067B&PID_2303\\5&2A3B4C5D&0&2", "067b", "2303", "", false},
    {"an interface of a composite device", "USB\\VID_2341&PID_0043&MI_00\\6&1234ABCD&0&0000", "2341", "0043", "",
     true},
    {"a composite interface with a plain-looking instance", "USB\\VID_1FC9&PID_0083&MI_02\\0002", "1fc9", "0083", "",
     true},
    {"FTDI's bus: the serial number without its channel letter", "FTDIBUS\\VID_0403+PID_6001+A1B2C3A\\0000", "0403",
     "6001", "A1B2C3", false},
    {"FTDI's bus, second channel of a dual chip", "FTDIBUS\\VID_0403+PID_6010+FT4XYZB\\0000", "0403", "6010", "FT4XYZ",
     false},
    {"FTDI's bus without a serial number", "FTDIBUS\\VID_0403+PID_6001+5&2A3B4C5D&0&2\\0000", "0403", "6001", "",
     false},
    {"FTDI's bus, a hardware id", "FTDIBUS\\COMPORT&VID_0403&PID_6001", "0403", "6001", "", false},
    {"a hardware id with the revision", "USB\\VID_0403&PID_6001&REV_0600", "0403", "6001", "", false},
    {"another bus's instance is no serial number", "WCHUSB\\VID_1A86&PID_7523\\ABC", "1a86", "7523", "", false},
    {"a serial number with a comma is none", "USB\\VID_0403&PID_6001\\A1,B2", "0403", "6001", "", false},
    {"a serial number with a control byte is none", "USB\\VID_0403&PID_6001\\A1\x01", "0403", "6001", "", false},
    {"an ACPI serial port", "ACPI\\PNP0501\\1", "", "", "", false},
    {"a Bluetooth port", "BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\7&1A2B&0&000000000000_00000000",
     "", "", "", false},
    {"a vendor id of three digits", "USB\\VID_403&PID_6001\\A1B2C3", "", "", "", false},
    {"a vendor id that is not hex", "USB\\VID_04G3&PID_6001\\A1B2C3", "", "", "", false},
    {"no product id", "USB\\VID_0403\\A1B2C3", "", "", "", false},
    {"too many parts", "USB\\VID_0403&PID_6001\\A1\\B2", "", "", "", false},
    {"an empty id", "", "", "", "", false},
    {"only separators", "\\\\&&++", "", "", "", false},
    {"a lone enumerator", "USB", "", "", "", false},
    {"an FTDI field of one letter", "FTDIBUS\\VID_0403+PID_6001+A\\0000", "0403", "6001", "", false},
};

TEST(UsbDeviceId, FactsOfWindowsDeviceIds) {
    for (const IdCase& c : kIds) {
        // Names the row in each failure below; the checks do not end the loop, so one run reports
        // all failing rows.
        SCOPED_TRACE(c.legend);
        const scalectl::DeviceIdFacts f = scalectl::parseDeviceId(c.id);
        // Presence follows from the vendor column alone: the row with VID_0403 but no product id
        // leaves it empty, so a vendor id by itself must not count.
        EXPECT_EQ(f.usb.present(), c.vendor[0] != '\0');
        EXPECT_EQ(f.usb.vendorId, c.vendor);
        EXPECT_EQ(f.usb.productId, c.product);
        EXPECT_EQ(f.usb.serial, c.serial);
        EXPECT_EQ(f.isInterface, c.isInterface);
        // The names must stay empty in every row, even where ids and serial number are found.
        EXPECT_EQ(f.usb.manufacturer, "");
        EXPECT_EQ(f.usb.product, "");
    }
}

}  // namespace
}  // namespace scalectltest
