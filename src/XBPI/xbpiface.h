// What the link and the commands see of the driver above them: the status the results go into,
// the port and scale number the host gave, the calibration's counters, and the three pieces of
// work the link schedules on its own (a weighing, an error reset, a tare read). The driver
// implements it; the link and the commands are handed it and call nothing else of the driver,
// so the driver's inside is a stack that calls downward only.
//
// Work scheduled through this face is the link's, not the host's: it is not a host request and
// does none of what a host request does (a host request ends error state 4, say).
#ifndef XBPI_XBPIFACE_H
#define XBPI_XBPIFACE_H

#include "kxdrvsta.h"
#include "rwcstring.h"

struct XBPICalibCounters;  // the calibration's own (xbpicalib.h); the driver keeps them alive
class XBPITareRequests;    // xbpitarerequests.h

class XBPIDriverFace {
public:
    virtual KXScaleDriverStatus& driverStatus() = 0;
    virtual int portNumber() const = 0;
    virtual RWCString scaleNumber() const = 0;
    virtual XBPICalibCounters& calibCounters() = 0;
    // The host's tare requests under way, which decide what tare the link may post.
    virtual XBPITareRequests& tareRequests() = 0;

    // Queue a weighing, an error reset, a tare read; each does nothing (with a level-0 line) while
    // the driver has no link.
    virtual void scheduleWeighing() = 0;
    virtual void scheduleErrorReset() = 0;
    virtual void scheduleTareRead() = 0;

protected:
    XBPIDriverFace() = default;
    XBPIDriverFace(const XBPIDriverFace&) = default;
    XBPIDriverFace& operator=(const XBPIDriverFace&) = default;
    ~XBPIDriverFace() = default;
};

#endif
