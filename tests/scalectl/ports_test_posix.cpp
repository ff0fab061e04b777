// ports without a scale: a made-up sysfs tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_platform.h"
#include "ports.h"

namespace scalectltest {
namespace {

TEST(Ports, SysfsTree) {
    const std::string root = kxtest::makeTempDirectory("scalectl-ports-");
    // The commands run from the root of the tree, so the paths below are relative to it. A failed
    // ASSERT in here leaves the lambda, not the test.
    auto sh = [&](const std::string& cmd) { ASSERT_EQ(std::system(("cd '" + root + "' && " + cmd).c_str()), 0) << cmd; };
    // Bus and driver directories that the symbolic links below point to. A link's target counts
    // from the directory that holds the link: from ttyUSB0 under 1-1:1.0, five steps up reach sys.
    sh("mkdir -p sys/class/tty sys/bus/usb-serial/drivers/ftdi_sio sys/bus/platform sys/bus/pnp/drivers/serial "
       "dev/serial/by-id");
    // a USB adapter with a stable name: device 1-1, its interface 1-1:1.0, the tty's node below
    sh("mkdir -p sys/devices/usb/1-1/1-1:1.0/ttyUSB0 sys/class/tty/ttyUSB0 && "
       "echo 0403 > sys/devices/usb/1-1/idVendor && echo 6001 > sys/devices/usb/1-1/idProduct && "
       "echo FTDI > sys/devices/usb/1-1/manufacturer && echo 'FT232R USB UART' > sys/devices/usb/1-1/product && "
       "echo A1B2 > sys/devices/usb/1-1/serial && "
       "ln -s ../../../../../bus/usb-serial/drivers/ftdi_sio sys/devices/usb/1-1/1-1:1.0/ttyUSB0/driver && "
       "ln -s ../../../devices/usb/1-1/1-1:1.0/ttyUSB0 sys/class/tty/ttyUSB0/device && touch dev/ttyUSB0 && "
       "ln -s ../../ttyUSB0 dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0");
    // a real COM port on the pnp bus, and an 8250 placeholder on the platform bus
    sh("mkdir -p sys/devices/pnp/00:01 sys/class/tty/ttyS0 && ln -s ../../../bus/pnp sys/devices/pnp/00:01/subsystem && "
       "ln -s ../../../../bus/pnp/drivers/serial sys/devices/pnp/00:01/driver && "
       "ln -s ../../../devices/pnp/00:01 sys/class/tty/ttyS0/device");
    // The placeholder has a device link too, but it leads to the platform bus and no driver is
    // linked, so ttyS1 must stay out of the list.
    sh("mkdir -p sys/devices/platform/serial8250 sys/class/tty/ttyS1 && "
       "ln -s ../../../bus/platform sys/devices/platform/serial8250/subsystem && "
       "ln -s ../../../devices/platform/serial8250 sys/class/tty/ttyS1/device");
    // newer kernels: tty -> serial-base port -> serial-base controller -> the hardware; type 0 is
    // a placeholder without a UART
    sh("mkdir -p sys/bus/serial-base sys/devices/pnp/00:02/ctrl/port sys/class/tty/ttyS2 sys/class/tty/ttyS3 && "
       "ln -s ../../../../../bus/serial-base sys/devices/pnp/00:02/ctrl/port/subsystem && "
       "ln -s ../../../../bus/serial-base sys/devices/pnp/00:02/ctrl/subsystem && "
       "ln -s ../../../bus/pnp sys/devices/pnp/00:02/subsystem && "
       "ln -s ../../../../bus/pnp/drivers/serial sys/devices/pnp/00:02/driver && "
       "ln -s ../../../devices/pnp/00:02/ctrl/port sys/class/tty/ttyS2/device && echo 4 > sys/class/tty/ttyS2/type && "
       "ln -s ../../../devices/pnp/00:02/ctrl/port sys/class/tty/ttyS3/device && echo 0 > sys/class/tty/ttyS3/type");
    // a virtual terminal: no device behind it
    sh("mkdir -p sys/class/tty/tty0");

    const std::vector<scalectl::PortInfo> ports = scalectl::listPorts(root + "/sys", root + "/dev");
    // Six ttys were made and three remain: ttyS1 (platform bus), ttyS3 (type 0) and tty0 (no
    // device) are left out. ASSERT, as the elements are indexed below.
    ASSERT_EQ(ports.size(), 3u);
    // The order is part of the check: the USB adapter was made first and is listed last.
    EXPECT_EQ(ports[0].device, root + "/dev/ttyS0");
    EXPECT_EQ(ports[0].driver, "serial");
    EXPECT_EQ(ports[0].byId, "");
    EXPECT_EQ(ports[1].device, root + "/dev/ttyS2");
    // ttyS2 and ttyS3 link to the same port node, so their type files alone tell them apart. The
    // driver is found two levels above that node, past both serial-base steps.
    EXPECT_EQ(ports[1].driver, "serial");
    EXPECT_EQ(ports[2].device, root + "/dev/ttyUSB0");
    EXPECT_EQ(ports[2].driver, "ftdi_sio");
    // The link itself is reported, not the device file it resolves to.
    EXPECT_EQ(ports[2].byId, root + "/dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0");
    EXPECT_TRUE(ports[2].accessible);
    // The USB facts come from files in 1-1, two levels above the tty's node, and the newline that
    // echo writes must be gone from them.
    EXPECT_EQ(ports[2].usb.vendorId, "0403");
    EXPECT_EQ(ports[2].usb.productId, "6001");
    EXPECT_EQ(ports[2].usb.manufacturer, "FTDI");
    EXPECT_EQ(ports[2].usb.product, "FT232R USB UART");
    EXPECT_EQ(ports[2].usb.serial, "A1B2");
    EXPECT_FALSE(ports[0].usb.present());
    kxtest::removeTree(root);
}

}  // namespace
}  // namespace scalectltest
