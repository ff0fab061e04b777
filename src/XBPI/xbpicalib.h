// The calibration command: internal or external calibration, with or without adjustment, run
// from the calibration record in the driver's status, and its progress monitoring.
#ifndef XBPI_XBPICALIB_H
#define XBPI_XBPICALIB_H

#include "rwcstring.h"
#include "vtvalue.h"
#include "xbpicmd.h"

// What the calibration's monitoring keeps from one measuring run to the next: the number of
// measured-value reads, and the last planned and delta values it saw. The driver holds them for
// its life (a calibration command lives for one run); only the calibration reads or writes them,
// on the communication thread.
struct XBPICalibCounters {
    int counter_ = 0;
    VTValueAndUnit currentPlanned_;
    VTValueAndUnit currentDelta_;
};

class XBPICmdCalibration : public XBPICommand {
public:
    // The phase that wait4CompletionCalib waits for.
    enum ECalibPhase { EWeigh = 0, ECompletion = 1 };

    explicit XBPICmdCalibration(XBPIDriverFace* driver);
    ~XBPICmdCalibration() override;

    void command() override;
    std::ostream& printName(std::ostream& os) const override { return os << "XBPICmdCalibration"; }

    // Polls the status until `phase` is reached: true then; false on a scale error or after
    // `count` polls.
    virtual bool wait4CompletionCalib(ECalibPhase phase, long count);
    // Polls the measured value during the calibration run: true when a deviation reading ended
    // the run (delta filled, in the unit of planned); false after `count` polls.
    virtual bool wait4CalibReadMessblock(VTValueAndUnit& planned, VTValueAndUnit& delta, long count);
    // Makes the scale leave calibration.
    virtual void stopCalib();

    // End the calibration record with a failure text, or with a result.
    void setCalibFailed(const RWCString& text);
    void setCalibResult(const VTValueAndUnit& planned, const VTValueAndUnit& delta);

protected:
    // Three line failures in a row would otherwise leave the record requested for ever, and a
    // host waiting for cal() would wait without end.
    void attemptsUsedUp() override;

private:
    void setPrompt(const RWCString& prompt);
    // The user's calibration weight in the unit the scale weighs in, into `sent`; false when it
    // cannot be sent (its unit does not convert, the scale's unit is not known yet, or the value
    // format cannot carry it), after ending the record with the message that says why.
    bool weightInScaleUnit(const VTValueAndUnit& calWeight, VTValueAndUnit& sent);

    static constexpr int kNoFailure = -1;
    // The type of the line failure that ended the zero step of the current attempt, or
    // kNoFailure: only the last attempt's decides the record.
    int zeroStepFailure_ = kNoFailure;
    // The scale acknowledged a start request in one of the attempts.
    bool startAcknowledged_ = false;
};

#endif
