// weigh_host: a complete small host of a scale driver module.
//
//   weigh_host DEVICE [MODULE]
//
// It loads the driver module, brings one driver into operation on DEVICE (a serial device such as
// /dev/ttyUSB0, or tcp://HOST:PORT), weighs once, tares, reads the serial number and the error
// state, and shuts down in the order the driver needs. The host guide (host-guide.md, installed
// beside this example) explains each step.
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "kxdrvsta.h"
#include "kxexc.h"
#include "kxlog.h"
#include "kxmodule.h"
#include "kxscale.h"
#include "kxserial.h"
#include "kxserialbackend.h"

#ifndef XBPI_MODULE
#define XBPI_MODULE "libxbpi.so"
#endif

namespace {

// The port number the driver is given; the host maps it to the device.
constexpr int kPort = 1;

// Requests never wait: the driver's own thread does the work and posts the result in its status.
// The host polls the status; each query is a cheap read under the status's lock.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int run(const std::string& device, const std::string& modulePath) {
    // 1. The device: port 1 is DEVICE, for every driver that opens port 1 from now on.
    kxSetSerialDevice(kPort, device);

    // 2. The module, then the driver from its `create`. The module is declared first, so that it
    //    is closed after the driver is gone: the driver's code lives in the module.
    KXDriverModule module(modulePath);  // throws KXExternalException when it cannot be loaded
    std::unique_ptr<KXScaleDriver> driver = module.create();
    if (!driver) {
        std::cerr << "weigh_host: " << modulePath << " gave no driver\n";
        return 1;
    }

    // 3. The port and the scale number (none: the scale answers frames without an address),
    //    before initInstance, which opens the port and starts the driver's thread.
    driver->comPort(kPort);
    driver->scaleNo("");

    // 4. initInstance waits about one second for the first weight.
    try {
        driver->initInstance();
    } catch (const KXScaleException& e) {
        if (e.type() == KXScaleException::EScaleNumber) {
            std::cerr << "weigh_host: " << e.what() << "\n";  // a scale number the driver refuses
            return 2;
        }
        // ETimeout: no weight yet. The driver's thread runs on and keeps asking; a host may go on
        // polling. This one gives up.
        std::cerr << "weigh_host: no weight from " << device << ": " << e.what() << "\n";
        return 1;
    } catch (const KXException& e) {
        // The port cannot be opened (no such device, busy, no permission). The exception comes
        // from the module's code: it is used here, while the module is still loaded.
        std::cerr << "weigh_host: " << e.what() << "\n";
        return 1;
    }
    KXScaleDriverStatus& status = driver->status_;

    // 5. One fresh weight. weighRq drops the weight in the status and asks for a new one. The
    //    exchange already on the line may post the old load first, so the host waits for the second
    //    weight posted after the request (the status numbers every weight it is given).
    KXWeighSample sample;
    const std::uint64_t before = status.weighSample(sample) ? sample.sequence : 0;
    driver->weighRq();
    if (!waitFor([&] { return status.weighSample(sample) && sample.sequence >= before + 2; })) {
        std::cerr << "weigh_host: no fresh weight\n";
        return 1;
    }
    std::cout << "weight " << sample.value.asString() << (sample.stable ? " stable" : " unstable") << "\n";

    // 6. Tare: tareRq drops the tare in the status; the driver posts the tare the scale confirmed.
    driver->tareRq();
    VTValueAndUnit tare;
    KXAbstractScale::diTaraT kind = KXAbstractScale::ENoTara;
    if (!waitFor([&] { return driver->tare(tare, kind); })) {
        int code = 0;
        std::cerr << "weigh_host: no tare"
                  << (status.error(code) ? std::string(" (error state ") + std::to_string(code) + ": " +
                                               kxDriverErrorMeaning(code) + ")"
                                         : std::string())
                  << "\n";
        return 1;
    }
    std::cout << "tare " << tare.asString() << " (" << kxTareKindName(kind) << ")\n";

    // 7. The serial number: serialNoRq drops it; a scale that gives none sets error state 0.
    driver->serialNoRq();
    RWCString serial;
    int code = 0;
    if (waitFor([&] { return driver->getSerialNo(serial) || status.error(code); }) && driver->getSerialNo(serial))
        std::cout << "serial " << serial << "\n";
    else
        std::cout << "serial (none)\n";

    // 8. The error state stands beside the weight; it is part of what a host shows.
    if (status.error(code)) std::cout << "error state " << code << ": " << kxDriverErrorMeaning(code) << "\n";

    // 9. Shutdown: the driver first (its destructor stops its thread, waiting for it, and closes
    //    the port), then the module.
    driver.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: weigh_host DEVICE [MODULE]\n";
        return 2;
    }
    // The driver logs routine things at level 0 too; this host reports failures itself.
    if (kxHostLog) kxHostLog->setLevels("none");
    try {
        return run(argv[1], argc > 2 ? argv[2] : XBPI_MODULE);
    } catch (const KXException& e) {
        // The module cannot be loaded: the text names it and the loader's reason.
        std::cerr << "weigh_host: " << e.what() << "\n";
        return 1;
    }
}
