// The driver: what the host loads through `create` and talks to through KXScaleDriver.
#ifndef XBPI_XBPITERM_H
#define XBPI_XBPITERM_H

#include <memory>

#include "kxscale.h"
#include "vtvalue.h"
#include "xbpicalib.h"
#include "xbpiface.h"
#include "xbpitarerequests.h"

class XBPIComm;
class XBPICommand;

// The top of the driver's stack: the host's face (KXScaleDriver) above the commands and the link,
// which see the driver only as an XBPIDriverFace.
class XBPITerm : public KXScaleDriver, public XBPIDriverFace {
public:
    XBPITerm();
    ~XBPITerm() override;

    bool weighPermanentRq(bool on) override;
    void weighRq() override;
    void zeroRq() override;
    void tareRq(const VTValueAndUnit& value) override;
    void tareRq() override;
    void resetRq() override;
    void getFromDeviceRq(const RWCString& argument) override;
    void serialNoRq() override;
    bool getSerialNo(RWCString& value) override;
    void noOpRequest(long code, const RWCString& text) override;
    bool cal() override;
    void KeysOn() override;
    void KeysOff() override;
    bool hasFeatureZero() override { return true; }
    bool hasFeatureTare() override { return true; }
    bool hasFeaturePresetTare() override { return true; }
    bool hasFeatureReset() override { return true; }
    bool hasFeatureSerialNo() override { return true; }
    bool hasFeatureCalibration() override { return true; }
    bool hasFeatureByName(const RWCString& name) override;
    bool hasFeatureKeys() override { return true; }
    bool hasFeatureErrorReset() override { return true; }
    void initInstance() override;
    void switch2ScaleNo() override;
    void calRq(int calMode, const VTValueAndUnit& calWeight, bool adjust) override;
    void errorResetRq() override;
    void getTare() override;

    // Queues a weighing; used by weighRq and by the link when it is idle.
    void internalWeighRq();

    // The face the link and the commands see (bound in the constructor). The scheduling is the
    // link's own: no host request.
    using XBPIDriverFace::scheduleErrorReset;
    using XBPIDriverFace::scheduleTareRead;
    using XBPIDriverFace::scheduleWeighing;

    XBPIComm* link() const { return pComm_.get(); }
    // Takes a link built by the caller in place of the one initInstance would build, e.g. a
    // thread-less one whose passes the caller runs itself. Only before initInstance.
    void useLink(std::unique_ptr<XBPIComm> link);

private:
    // False, with a level-0 line, while there is no link yet.
    bool hasLink(const char* operation) const;
    void queue(std::unique_ptr<XBPICommand> cmd);
    // A host request ends error state 4: the host has seen it, or goes on regardless.
    void hostRequest();
    // Polls for a weight 10 times, 100 ms apart; throws KXScaleException when none comes.
    void waitForFirstWeight();

    static XBPIDriverFace::Binding faceOf(XBPITerm* driver);
    void queueErrorReset();
    void queueTareRead();

    // Kept across calibrations: a calibration that timed out leaves its count for the next one.
    XBPICalibCounters calibCounters_;
    XBPITareRequests tareRequests_;
    std::unique_ptr<XBPIComm> pComm_;
};

#endif
