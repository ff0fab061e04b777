// The USB facts that Windows keeps in its device ids: the device instance id of a port
// ("USB\VID_0403&PID_6001\A1B2C3", "FTDIBUS\VID_0403+PID_6001+A1B2C3A\0000") and its hardware ids
// ("USB\VID_0403&PID_6001&REV_0600"). Pure text work, so that the rules are tested everywhere;
// ports_win32.cpp asks SetupAPI for the ids.
//
// What an id holds:
// - USB\VID_vvvv&PID_pppp\INSTANCE: INSTANCE is the device's serial number when it has one that
//   Windows accepts; otherwise Windows makes one up from where the device is plugged in
//   ("5&2A3B4C5D&0&2"). A made-up instance always holds '&', a serial number as Windows keeps it
//   never does, so an instance with '&' is no serial number.
// - USB\VID_vvvv&PID_pppp&MI_nn\...: one interface of a composite device; its instance is always
//   made up, and the serial number is on the parent device (USB\VID_vvvv&PID_pppp\SERIAL).
// - FTDIBUS\VID_vvvv+PID_pppp+SERIALc\0000: the port of an FTDI chip under FTDI's own driver;
//   the driver appends the channel letter c (A for the first port, B... on chips with several)
//   to the serial number. Without a serial number the field is made up and holds '&'.
#ifndef SCALECTL_USB_DEVICE_ID_H
#define SCALECTL_USB_DEVICE_ID_H

#include <string>

#include "ports.h"

namespace scalectl {

struct DeviceIdFacts {
    UsbInfo usb;             // vendor and product id (lower case hex, as Linux shows them), serial
    bool isInterface = false;  // one interface of a composite device (MI_nn): the parent has the serial
};

// The facts of one device instance id or hardware id; empty facts (usb.present() false) for an
// id of a device that is not on USB or that does not parse.
DeviceIdFacts parseDeviceId(const std::string& id);

}  // namespace scalectl

#endif
