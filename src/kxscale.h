// The driver base class of the host framework.
//
// A driver module exports one function, `create`, that returns a new driver as KXScaleDriver*.
// The host sets the port and the scale number, calls initInstance once, issues requests and reads
// their results through the queries below, and finally deletes the driver.
//
// Requests (…Rq) never wait: a driver queues the work and posts the result into status_ later;
// the queries read status_. The operations are virtual, in this fixed order; every one has a host
// implementation here, which a driver overrides where it does the work itself.
#ifndef KX_KXSCALE_H
#define KX_KXSCALE_H

#include "kxabstract.h"
#include "kxdrvsta.h"
#include "rwcstring.h"
#include "vtvalue.h"

class KXScaleDriver {
public:
    KXScaleDriver() = default;
    KXScaleDriver(const KXScaleDriver&) = delete;
    KXScaleDriver& operator=(const KXScaleDriver&) = delete;

    virtual bool weighPermanentRq(bool on) { return status_.setPermanentWeigh(on); }
    virtual void weighRq() {}
    // True and the weight while the status holds one; with stableOnly only a stable weight.
    virtual bool weigh(VTValueAndUnit& value, bool stableOnly) { return status_.weigh(value, stableOnly); }
    virtual void zeroRq() {}
    virtual bool zero() { return status_.zero(); }
    virtual void tareRq(const VTValueAndUnit& value) { (void)value; }
    virtual void tareRq() {}
    virtual bool tare(VTValueAndUnit& value, KXAbstractScale::diTaraT& kind) { return status_.tare(value, kind); }
    virtual void resetRq() {}
    virtual bool reset() { return status_.reset(); }
    virtual void setNominalValue(VTValueAndUnit& nominal, const VTValueAndUnit& lower, const VTValueAndUnit& upper) {
        (void)nominal; (void)lower; (void)upper;
    }
    virtual void send2Device(const RWCString& text) { (void)text; }
    virtual void getFromDeviceRq(const RWCString& argument) { (void)argument; }
    virtual bool getFromDevice(RWCString& text) { return status_.getDeviceString(text); }
    virtual void serialNoRq() {}
    virtual bool getSerialNo(RWCString& value) { return status_.getSerialNo(value); }
    virtual void noOpRequest(long code, const RWCString& text) { (void)code; (void)text; }
    virtual bool cal() { return false; }
    virtual void KeysOn() {}
    virtual void KeysOff() {}
    virtual bool hasFeatureZero() { return false; }
    virtual bool hasFeatureTare() { return false; }
    virtual bool hasFeaturePresetTare() { return false; }
    virtual bool hasFeatureReset() { return false; }
    virtual bool hasFeatureSerialNo() { return false; }
    virtual bool hasFeatureCalibration() { return false; }
    virtual bool hasFeatureSend2Device(const RWCString& text) { (void)text; return false; }
    // Named capabilities, e.g. "AUTOCAL"; exact, case-sensitive names.
    virtual bool hasFeatureByName(const RWCString& name) { (void)name; return false; }
    virtual bool hasFeatureKeys() { return false; }
    virtual bool hasFeatureErrorReset() { return false; }
    virtual void initInstance() {}
    virtual ~KXScaleDriver() = default;
    virtual bool print(VTValueAndUnit& value) { (void)value; return false; }
    virtual bool switchedScale(RWCString& scale) { (void)scale; return false; }
    virtual bool scaleHasTare() { return true; }
    virtual void comPort(int port) { comPort_ = port; }
    virtual void scaleNo(RWCString number) { scaleNo_ = number; }
    virtual void switch2ScaleNo() {}
    virtual void calRq(int calMode, const VTValueAndUnit& calWeight, bool adjust) {
        (void)calMode; (void)calWeight; (void)adjust;
    }
    virtual void errorResetRq() {}
    virtual void getTare() {}

    // The scale number set by the host (its address on a shared line), "" when none was set.
    const RWCString& scaleNo() const { return scaleNo_; }

    // Set by the host before initInstance; read by the driver and its link.
    KXScaleDriverStatus status_;
    int comPort_ = 1;

private:
    RWCString scaleNo_;
};

// The signature of a module's exported factory.
extern "C" {
typedef KXScaleDriver* (*KXCreateDriverFn)();
}

// Marks a module's factory as the symbol it exports, undecorated when declared extern "C":
//     extern "C" KX_DRIVER_EXPORT KXScaleDriver* create();
// A DLL with one dllexport exports nothing else; a shared object built with hidden visibility
// likewise.
#if defined(_WIN32)
#define KX_DRIVER_EXPORT __declspec(dllexport)
#else
#define KX_DRIVER_EXPORT __attribute__((visibility("default")))
#endif

#endif
