// The calibration command and its progress monitoring.
//
// Notes on the calibration sequence as the scale runs it:
//   - An external calibration (any mode but 0) starts from zero: EReqZero and the ordinary
//     completion wait come first.
//   - After the start request the scale answers EReqCalibMesswert with value blocks whose value
//     code says planned value (1) or current deviation (2). A run counts as measured only once
//     four deviation readings have come before one that differs from the planned value. The
//     count starts afresh with each measuring run, so every run waits for its own settled
//     readings.
//   - The deviation is reported in the planned value's unit, converted where the scale sent it
//     in another mass unit.
//   - A line failure in the zero step is retried with the whole command; the record says
//     "setting to zero failed!" only when no attempt is left.
//   - A calibration that the scale took (start acknowledged) and that was then abandoned
//     because the line failed in every attempt ends with one EReqCalibStop, so the scale is not
//     left in calibration mode.
//   - The user's weight (mode 1) goes out in the unit the scale weighs in, converted; a weight
//     that cannot be sent truthfully is refused before the scale is touched.
//   - With adjustment the scale finishes with EReqCalibFinish and keeps the calibration bit in
//     its status until the adjustment is done; without it EReqCalibStop leaves calibration.
//   - The single 8-byte block of a measuring reply is parsed as a status block (the telegram
//     model cannot tell a lone value from a status); it is a value here and is read as one.
//
// The host follows the calibration only through the record in the driver's status. The record
// is touched through the status's accessors, one copy in or out at a time under its mutex, never
// across an exchange or a sleep, and every write changes only the fields of that step, so a calRq
// that the host makes meanwhile is not lost.
#include "xbpicalib.h"

#include <cmath>

#include <utility>

#include "kxdrvsta.h"
#include "kxexc.h"
#include "kxlog.h"
#include "kxmsg.h"
#include "kxrsc.h"
#include "xbpicomm.h"
#include "xbpiface.h"

namespace {

const char* const kCatalog = "xbpi.cat";
const char* const kTimeoutDescription = "the time * 100ms to wait for response within calibration steps";

// A poll that did not end a wait is followed by this pause.
constexpr unsigned long kPollPauseMs = 100;
// How long the unload prompt stays up before the record reports the calibration finished.
constexpr unsigned long kUnloadPromptMs = 2000;

RWCString message(int number, const char* defaultText, const RWCString& p1 = "", const RWCString& p2 = "") {
    return KXMessage(kCatalog, 1, number, defaultText, p1, p2).text(1);
}

// The configured minimum is in grams, so that one setting means the same weight on every scale;
// it is compared, and shown, in the unit the scale weighs in, like the weight that goes out
// (`sent`). Where that unit is not known or is no mass unit, the number stands in the weight's
// own unit. Shown with the decimals of the weight as typed (as the scale shows them when the
// unit differs), more only where the minimum has them.
VTValueAndUnit minimumUserWeight(double grams, const VTValueAndUnit& calWeight, const VTValueAndUnit& sent,
                                 const KXScaleDriverStatus& status) {
    VTValueAndUnit scaleWeight;
    const bool scaleKnown = status.weigh(scaleWeight, false);
    const RWCString unit = !sent.unit().isNull() ? sent.unit() : (scaleKnown ? scaleWeight.unit() : RWCString());
    double value = grams;
    int decimals = calWeight.decimals();
    VTValueAndUnit converted;
    if (!unit.isNull() && convertMassUnit(VTValueAndUnit(grams, "g", 0), unit, converted)) {
        value = converted.valueAsDouble();
        if (unit != calWeight.unit()) decimals = scaleKnown ? scaleWeight.decimals() : sent.decimals();
    }
    if (decimals < 0) decimals = 0;
    while (decimals < 6 &&
           std::fabs(value * std::pow(10.0, decimals) - std::round(value * std::pow(10.0, decimals))) > 1e-6)
        ++decimals;
    return VTValueAndUnit(value, unit.isNull() ? calWeight.unit() : unit, decimals);
}

}  // namespace

XBPICmdCalibration::XBPICmdCalibration(XBPIDriverFace* driver) : XBPICommand(driver) {
    KXLogLine(kLogTrace) << "XBPICmdCalibration::XBPICmdCalibration()";
}

XBPICmdCalibration::~XBPICmdCalibration() {
    KXLogLine(kLogTrace) << "XBPICmdCalibration::~XBPICmdCalibration()";
}

void XBPICmdCalibration::setCalibFailed(const RWCString& text) {
    status().updateCalibration([&](KXCalibrationStatus& record) {
        record.resultFlag1 = false;
        record.resultFlag2 = false;
        record.resultFlag3 = false;
        record.resultFlag4 = false;
        record.calState = ECalFinished;
        record.resultText = text;
    });
}

void XBPICmdCalibration::setCalibResult(const VTValueAndUnit& planned, const VTValueAndUnit& delta) {
    status().updateCalibration([&](KXCalibrationStatus& record) {
        record.resultFlag3 = record.calMode != 0;
        record.resultFlag1 = true;
        record.calState = ECalFinished;
        record.plannedValue = planned;
        record.resultFlag4 = true;
        record.deltaValue = delta;
        record.resultFlag2 = true;
        record.resultText = "";
    });
}

void XBPICmdCalibration::setPrompt(const RWCString& prompt) {
    status().updateCalibration([&](KXCalibrationStatus& record) { record.promptText = prompt; });
}

void XBPICmdCalibration::attemptsUsedUp() {
    if (startAcknowledged_) {
        // The scale took a start and then fell silent: it may still be calibrating, and would
        // answer no weighing until it is told to stop. One try; a silent scale is left as it is.
        KXLogLine(kLogError) << "XBPICmdCalibration::attemptsUsedUp() the scale took the start, sending EReqCalibStop";
        try {
            stopCalib();
        } catch (const KXCommExc& e) {
            KXLogLine(kLogError) << "XBPICmdCalibration::attemptsUsedUp() EReqCalibStop failed: " << e;
        }
    }
    if (zeroStepFailure_ != kNoFailure) {
        // The zero step failed in the last attempt too: only now is it the outcome.
        if (zeroStepFailure_ == KXCommExc::ENoReply) status().setError(EErrCommandFailed);
        setCalibFailed(message(1, "setting to zero failed!"));
        return;
    }
    KXLogLine(kLogError) << "XBPICmdCalibration::attemptsUsedUp() no answer from the scale, calibration abandoned";
    status().setError(EErrCommandFailed);
    setCalibFailed(message(11, "Calibration abandoned: the scale did not answer"));
}

bool XBPICmdCalibration::weightInScaleUnit(const VTValueAndUnit& calWeight, VTValueAndUnit& sent) {
    VTValueAndUnit weight;
    int number = 0;
    const char* defaultText = nullptr;
    if (!calWeight.unit().isNull() && !status().weigh(weight, false)) {
        number = 13;
        defaultText = "external userweight %1 not sent: the scale's weight unit is not known yet";
    } else if (!convertMassUnit(calWeight, weight.unit(), sent)) {
        number = 12;
        defaultText = "external userweight %1 does not convert to the scale's weight unit %2";
    } else if (!valueFitsFormat(sent.valueAsDouble())) {
        number = 14;
        defaultText = "external userweight %1 is outside the range that can be sent to the scale";
    } else {
        return true;
    }
    const RWCString text = message(number, defaultText, calWeight.asString(), weight.unit());
    KXLogLine(kLogError) << "XBPICmdCalibration::command() " << text;
    status().setError(EErrCommandFailed);
    setCalibFailed(text);
    return false;
}

void XBPICmdCalibration::command() {
    KXLogLine(kLogTrace) << "XBPICmdCalibration::command()";
    
    const KXCalibrationStatus record = status().calibration();
    const int calMode = record.calMode;
    const VTValueAndUnit& calWeight = record.calWeight;
    VTValueAndUnit planned;
    VTValueAndUnit delta;
    zeroStepFailure_ = kNoFailure;

    // The user's weight goes to the scale in the unit the scale weighs in; one that cannot is
    // refused before the scale is touched.
    VTValueAndUnit calWeightSent;
    if (calMode == 1 && !weightInScaleUnit(calWeight, calWeightSent)) return;

    long timeout = 0;
    if (calMode == 0) {
        timeout = KXRscLong::find("ZEVO", "SCALES", "calibInternalTimeout", 600, kTimeoutDescription, "0-?");
    } else {
        timeout = KXRscLong::find("ZEVO", "SCALES", "calibExternalTimeout", 1200, kTimeoutDescription, "0-?");

        KXLogLine(kLogTrace) << "XBPICmdCalibration::command() Set scale zero";
        std::unique_ptr<XBPITelegram> reply;
        try {
            reply = request(EReqZero);
        } catch (const KXCommExc& e) {
            // The next attempt may well succeed: the record and the error state are left alone
            // until the attempts are used up (attemptsUsedUp).
            zeroStepFailure_ = e.type();
            throw KXCommExc(__FILE__, __LINE__, nullptr, e.type(), e.info());
        }
        if (!confirmed(std::move(reply))) {
            KXLogLine(kLogTrace) << "XBPICmdCalibration::command() failed! (EReqZero)";
            status().setError(EErrCommandFailed);
            setCalibFailed(message(2, "setting to zero not finished"));
            return;
        }
    }

    ERequestKind start = EReqCalibInternal;
    switch (calMode) {
    case 0:
        start = EReqCalibInternal;
        break;
    case 1: {
        const VTValueAndUnit minimum = minimumUserWeight(
            KXRscFloat::find("ZEVO", "SCALES", "calibMinExternalWeight", 200.0,
                             "minimal external weight for external calibration (only checked within XBPI protocol)",
                             "200-?"),
            calWeight, calWeightSent, status());
        if (calWeightSent < minimum) {
            const RWCString text = message(3, "external userweight %1 is too low\nminimal external userweight is %2",
                                           calWeight.asString(), minimum.asString());
            KXLogLine(kLogError) << "XBPICmdCalibration::command() " << text;
            status().setError(EErrCommandFailed);
            setCalibFailed(text);
            return;
        }
        KXLogLine(kLogTrace) << "XBPICmdCalibration::command() set external calibration weight here " << calWeight;
        std::unique_ptr<XBPITelegram> reply = request(EReqCalibWeight, calWeightSent);
        if (!acknowledged(*reply)) {
            const RWCString text = message(5, "external userweight %1 could not be set.", calWeight.asString());
            KXLogLine(kLogTrace) << "XBPICmdCalibration::command() " << text;
            status().setError(EErrCommandFailed);
            setCalibFailed(text);
            return;
        }
        KXLogLine(kLogTrace) << "XBPICmdCalibration::command() "
                        << message(4, "external userweight %1 set.", calWeight.asString());
        start = EReqCalibExternalUser;
        break;
    }
    case 2:
        start = EReqCalibExternal;
        break;
    default: {
        // The mode shows as its 32-bit unsigned pattern, so -1 reads 4294967295 whatever the
        // width of long.
        const RWCString text =
            message(6, "illegal calibration mode %1", ltos(static_cast<unsigned int>(calMode)));
        KXLogLine(kLogTrace) << "XBPICmdCalibration::command() failed! " << text;
        status().setError(EErrCommandFailed);
        setCalibFailed(text);
        return;
    }
    }

    KXLogLine(kLogTrace) << "XBPICmdCalibration::command() start calibration mode is " << calMode;
    if (calMode != 0)
        setPrompt(message(7, "Please load external calibration weight %1", calWeight.asString()));
    {
        std::unique_ptr<XBPITelegram> reply = request(start);
        const bool started = acknowledged(*reply);
        if (started) startAcknowledged_ = true;
        if (!(started && wait4CalibReadMessblock(planned, delta, timeout))) {
            KXLogLine(kLogTrace) << "XBPICmdCalibration::command() failed! (Calibration could not be started)";
            status().setError(EErrCommandFailed);
            stopCalib();
            setCalibFailed(message(8, "Calibration could not be started"));
            return;
        }
    }

    if (record.adjust) {
        KXLogLine(kLogTrace) << "XBPICmdCalibration::command() finish calibration";
        std::unique_ptr<XBPITelegram> reply = request(EReqCalibFinish);
        if (!(acknowledged(*reply) && wait4CompletionCalib(ECompletion, timeout))) {
            KXLogLine(kLogTrace) << "XBPICmdCalibration::command() failed! (Calibration could not be finihed)";
            stopCalib();
            status().setError(EErrCommandFailed);
            setCalibFailed(message(9, "Adjustment could not be finished"));
            return;
        }
    } else {
        stopCalib();
    }

    if (calMode != 0) {
        RWCString prompt = message(10, "Please unload external calibration weight ");
        prompt.append(calWeight.asString());
        setPrompt(prompt);
    }
    // The unload prompt stays up for the operator while the record still says requested; an
    // internal calibration ends after the same pause.
    pause(kUnloadPromptMs);
    setCalibResult(planned, delta);
}

bool XBPICmdCalibration::wait4CalibReadMessblock(VTValueAndUnit& planned, VTValueAndUnit& delta, long count) {
    XBPICalibCounters& counters = driver()->calibCounters();
    // Each measuring run counts its own readings: a count left over from a run that timed out
    // would take this run's first, unsettled reading as the result.
    counters.counter_ = 0;
    for (long poll = 0; poll < count && !stopping(); ++poll) {
        std::unique_ptr<XBPITelegram> reply = request(EReqCalibMesswert);
        // A cut telegram says nothing about the run; it costs its poll.
        if (reply->truncated()) KXLogLine(kLogTrace) << "XBPICmdCalibration::wait4CalibReadMessblock() unexpected response!";
        const unsigned int blocks = reply->truncated() ? 0 : reply->blockCount();
        VTValueAndUnit v;
        for (unsigned int i = 0; i < blocks; ++i) {
            XBPITeleBlock* block = reply->block(i);
            if (block->kind() != EBlockStatus || block->length() != 8) continue;
            block->setKind(EBlockValue);
            if (!block->getValueAndUnit(v)) KXLogLine(kLogTrace) << "Not a number";
            if (block->valueIsCalibPlanned()) {
                if (v != counters.currentPlanned_) {
                    counters.currentPlanned_ = v;
                    KXLogLine(kLogTrace) << "Counter=" << counters.counter_ << " CURRENT-PLANNED=" << v;
                }
                planned = v;
            }
            if (block->valueIsUndefined()) KXLogLine(kLogTrace) << "Value undefined";
            if (block->valueIsCalibDelta()) {
                if (v != counters.currentDelta_) {
                    counters.currentDelta_ = v;
                    KXLogLine(kLogTrace) << "Counter=" << counters.counter_ << " CURRENT-DELTA=" << v;
                }
                const int seen = counters.counter_++;
                if (seen > 3 && v != planned) {
                    counters.counter_ = 0;
                    // In the planned value's unit, converted; one that does not convert keeps
                    // its own rather than carry a unit that is not its own.
                    if (!convertMassUnit(v, planned.unit(), delta)) {
                        KXLogLine(kLogTrace) << "XBPICmdCalibration::wait4CalibReadMessblock() deviation " << v
                                        << " does not convert to " << planned.unit();
                        delta = v;
                    }
                    return true;
                }
            }
        }
        reply.reset();
        pause(kPollPauseMs);
    }
    KXLogLine(kLogTrace) << "XBPICmdCalibration::wait4CalibReadMessblock() time out!";
    return false;
}

bool XBPICmdCalibration::wait4CompletionCalib(ECalibPhase phase, long count) {
    for (long poll = 0; poll < count && !stopping(); ++poll) {
        std::unique_ptr<XBPITelegram> reply = request(EReqStatus);
        const XBPITeleBlock* block = statusOf(*reply);
        if (block == nullptr) {
            KXLogLine(kLogTrace) << "XBPICmdCalibration::wait4CompletionCalib() unexpected response!";
        } else if (block->statusIsError()) {
            KXLogLine(kLogTrace) << "XBPICmdCalibration::wait4CompletionCalib() fatal Error";
            if (block->statusIsTempError()) link()->dispatch(reply.get());
            return false;
        } else if (phase == ECompletion && !block->statusIsCalib()) {
            KXLogLine(kLogTrace) << "XBPICmdCalibration::wait4CompletionCalib() ECompletion reached";
            return true;
        } else if (phase == EWeigh && block->statusIsCalib() && block->statusCalibDiff()) {
            KXLogLine(kLogTrace) << "XBPICmdCalibration::wait4CompletionCalib() EWeigh reached";
            return true;
        }
        reply.reset();
        pause(kPollPauseMs);
    }
    KXLogLine(kLogTrace) << "XBPICmdCalibration::wait4CompletionCalib() time out!";
    return false;
}

void XBPICmdCalibration::stopCalib() {
    KXLogLine(kLogTrace) << "XBPICmdCalibration::stopCalib()";
    KXLogLine(kLogTrace) << "XBPICmdCalibration::stopCalib() send EReqCalibStop";
    // The scale leaves calibration whatever it answers; the reply only has to be read.
    request(EReqCalibStop);
}
