// What the link and the commands see of the driver above them: the status the results go into,
// the port and scale number the host gave, the calibration's counters, and the three pieces of
// work the link schedules on its own (a weighing, an error reset, a tare read). The driver
// implements it; the link and the commands are handed it and call nothing else of the driver,
// so the driver's inside is a stack that calls downward only.
//
// Work scheduled through this face is the link's, not the host's: it is not a host request and
// does none of what a host request does (a host request ends error state 4, say).
//
// The face is bound once, when the driver is made, and calls nothing virtual: the link's thread
// uses it until the driver's destructor has stopped that thread, while the destructors are
// already rewriting the driver's virtual table.
#ifndef XBPI_XBPIFACE_H
#define XBPI_XBPIFACE_H

#include "kxdrvsta.h"
#include "rwcstring.h"

struct XBPICalibCounters;  // the calibration's own (xbpicalib.h); the driver keeps them alive
class XBPITareRequests;    // xbpitarerequests.h

class XBPIDriverFace {
public:
    // What the driver binds its face to: its parts, and its three pieces of scheduling as plain
    // functions of the driver.
    struct Binding {
        KXScaleDriverStatus* status;
        const int* portNumber;
        const RWCString* scaleNumber;
        XBPICalibCounters* calibCounters;
        XBPITareRequests* tareRequests;
        void* driver;
        void (*scheduleWeighing)(void* driver);
        void (*scheduleErrorReset)(void* driver);
        void (*scheduleTareRead)(void* driver);
    };

    KXScaleDriverStatus& driverStatus() const { return *binding_.status; }
    int portNumber() const { return *binding_.portNumber; }
    RWCString scaleNumber() const { return *binding_.scaleNumber; }
    XBPICalibCounters& calibCounters() const { return *binding_.calibCounters; }
    // The host's tare requests under way, which decide what tare the link may post.
    XBPITareRequests& tareRequests() const { return *binding_.tareRequests; }

    // Queue a weighing, an error reset, a tare read; each does nothing (with a level-0 line) while
    // the driver has no link.
    void scheduleWeighing() const { binding_.scheduleWeighing(binding_.driver); }
    void scheduleErrorReset() const { binding_.scheduleErrorReset(binding_.driver); }
    void scheduleTareRead() const { binding_.scheduleTareRead(binding_.driver); }

protected:
    explicit XBPIDriverFace(const Binding& binding) : binding_(binding) {}
    XBPIDriverFace(const XBPIDriverFace&) = delete;
    XBPIDriverFace& operator=(const XBPIDriverFace&) = delete;
    ~XBPIDriverFace() = default;

private:
    Binding binding_;
};

#endif
