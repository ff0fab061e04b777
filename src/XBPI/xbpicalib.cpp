// The calibration command and its progress monitoring.
//
// Notes on the calibration sequence as the scale runs it:
//   - An external calibration (any mode but 0) starts from zero: EReqZero and the ordinary
//     completion wait come first.
//   - After the start request the scale answers EReqCalibMesswert with value blocks whose value
//     code says planned value (1) or current deviation (2). A run counts as measured only once
//     four deviation readings have come before one that differs from the planned value. The count lives in the driver and
//     survives calibrations that failed, so a calibration after a time-out may end its run at the
//     first differing reading.
//   - With adjustment the scale finishes with EReqCalibFinish and keeps the calibration bit in
//     its status until the adjustment is done; without it EReqCalibStop leaves calibration.
//   - The single 8-byte block of a measuring reply is parsed as a status block (the telegram
//     model cannot tell a lone value from a status); it is a value here and is read as one.
//
// The host follows the calibration only through the record in the driver's status. The record
// is touched under calibrationMutex_ for one copy in or out at a time, never across an exchange
// or a sleep, and every write changes only the fields of that step, so a calRq that the host
// makes meanwhile is not lost.
#include "xbpicalib.h"

#include <utility>

#include "ipcsem.h"
#include "kxdrvsta.h"
#include "kxexc.h"
#include "kxlog.h"
#include "kxmsg.h"
#include "kxrsc.h"
#include "xbpicomm.h"
#include "xbpiterm.h"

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

KXCalibrationStatus readRecord(KXScaleDriverStatus& status) {
    IpcGuard guard(&status.calibrationMutex_);
    return status.calibration_;
}

// Copies the record as it is now, lets `change` set its fields, writes it back; all in one
// hold of the mutex, so nothing written by another thread in between gets lost.
template <class Change>
void changeRecord(KXScaleDriverStatus& status, Change change) {
    IpcGuard guard(&status.calibrationMutex_);
    KXCalibrationStatus record = status.calibration_;
    change(record);
    status.calibration_ = record;
}

}  // namespace

XBPICmdCalibration::XBPICmdCalibration(XBPITerm* driver) : XBPICommand(driver) {
    KXLogLine(2230) << "XBPICmdCalibration::XBPICmdCalibration()";
}

XBPICmdCalibration::~XBPICmdCalibration() {
    KXLogLine(2230) << "XBPICmdCalibration::~XBPICmdCalibration()";
}

void XBPICmdCalibration::setCalibFailed(const RWCString& text) {
    changeRecord(driver()->status_, [&](KXCalibrationStatus& record) {
        record.resultFlag1 = false;
        record.resultFlag2 = false;
        record.resultFlag3 = false;
        record.resultFlag4 = false;
        record.calState = 2;
        record.resultText = text;
    });
}

void XBPICmdCalibration::setCalibResult(const VTValueAndUnit& planned, const VTValueAndUnit& delta) {
    changeRecord(driver()->status_, [&](KXCalibrationStatus& record) {
        record.resultFlag3 = record.calMode != 0;
        record.resultFlag1 = true;
        record.calState = 2;
        record.plannedValue = planned;
        record.resultFlag4 = true;
        record.deltaValue = delta;
        record.resultFlag2 = true;
        record.resultText = "";
    });
}

void XBPICmdCalibration::setPrompt(const RWCString& prompt) {
    changeRecord(driver()->status_, [&](KXCalibrationStatus& record) { record.promptText = prompt; });
}

void XBPICmdCalibration::attemptsUsedUp() {
    KXScaleDriverStatus& status = driver()->status_;
    // A failure of the zero step has already ended the record with its own text.
    if (readRecord(status).calState == 2) return;
    KXLogLine(0) << "XBPICmdCalibration::attemptsUsedUp() no answer from the scale, calibration abandoned";
    status.setError(0);
    setCalibFailed(message(11, "Calibration abandoned: the scale did not answer"));
}

void XBPICmdCalibration::command() {
    KXLogLine(2230) << "XBPICmdCalibration::command()";
    KXScaleDriverStatus& status = driver()->status_;
    const KXCalibrationStatus record = readRecord(status);
    const int calMode = record.calMode;
    const VTValueAndUnit& calWeight = record.calWeight;
    VTValueAndUnit planned;
    VTValueAndUnit delta;

    long timeout = 0;
    if (calMode == 0) {
        timeout = KXRscLong::find("ZEVO", "SCALES", "calibInternalTimeout", 600, kTimeoutDescription, "0-?");
    } else {
        timeout = KXRscLong::find("ZEVO", "SCALES", "calibExternalTimeout", 1200, kTimeoutDescription, "0-?");

        KXLogLine(2230) << "XBPICmdCalibration::command() Set scale zero";
        std::unique_ptr<XBPITelegram> reply;
        try {
            reply = request(EReqZero);
        } catch (const KXCommExc& e) {
            if (e.type() == KXCommExc::ENoReply) status.setError(0);
            setCalibFailed(message(1, "setting to zero failed!"));
            throw KXCommExc(__FILE__, __LINE__, nullptr, e.type(), e.info());
        }
        if (!confirmed(std::move(reply))) {
            KXLogLine(2230) << "XBPICmdCalibration::command() failed! (EReqZero)";
            status.setError(0);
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
        const double minimumWeight = KXRscFloat::find(
            "ZEVO", "SCALES", "calibMinExternalWeight", 200.0,
            "minimal external weight for external calibration (only checked within XBPI protocol)", "200-?");
        const VTValueAndUnit minimum(minimumWeight, calWeight.unit(), 15);
        if (calWeight < minimum) {
            const RWCString text = message(3, "external userweight %1 is too low\nminimal external userweight is %2",
                                           calWeight.asString(), minimum.asString());
            KXLogLine(0) << "XBPICmdCalibration::command() " << text;
            status.setError(0);
            setCalibFailed(text);
            return;
        }
        KXLogLine(2230) << "XBPICmdCalibration::command() set external calibration weight here " << calWeight;
        std::unique_ptr<XBPITelegram> reply = request(EReqCalibWeight, calWeight);
        if (!reply->isAck()) {
            const RWCString text = message(5, "external userweight %1 could not be set.", calWeight.asString());
            KXLogLine(2230) << "XBPICmdCalibration::command() " << text;
            status.setError(0);
            setCalibFailed(text);
            return;
        }
        KXLogLine(2230) << "XBPICmdCalibration::command() "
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
        KXLogLine(2230) << "XBPICmdCalibration::command() failed! " << text;
        status.setError(0);
        setCalibFailed(text);
        return;
    }
    }

    KXLogLine(2230) << "XBPICmdCalibration::command() start calibration mode is " << calMode;
    if (calMode != 0)
        setPrompt(message(7, "Please load external calibration weight %1", calWeight.asString()));
    {
        std::unique_ptr<XBPITelegram> reply = request(start);
        if (!(reply->isAck() && wait4CalibReadMessblock(planned, delta, timeout))) {
            KXLogLine(2230) << "XBPICmdCalibration::command() failed! (Calibration could not be started)";
            status.setError(0);
            stopCalib();
            setCalibFailed(message(8, "Calibration could not be started"));
            return;
        }
    }

    if (record.adjust) {
        KXLogLine(2230) << "XBPICmdCalibration::command() finish calibration";
        std::unique_ptr<XBPITelegram> reply = request(EReqCalibFinish);
        if (!(reply->isAck() && wait4CompletionCalib(ECompletion, timeout))) {
            KXLogLine(2230) << "XBPICmdCalibration::command() failed! (Calibration could not be finihed)";
            stopCalib();
            status.setError(0);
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
    XBPITerm* term = driver();
    for (long poll = 0; poll < count && !stopping(); ++poll) {
        std::unique_ptr<XBPITelegram> reply = request(EReqCalibMesswert);
        VTValueAndUnit v;
        for (unsigned int i = 0; i < reply->blockCount(); ++i) {
            XBPITeleBlock* block = reply->block(i);
            if (block->kind() != EBlockStatus) continue;
            block->setKind(EBlockValue);
            if (!block->getValueAndUnit(v)) KXLogLine(2230) << "Not a number";
            if (block->valueIsCalibPlanned()) {
                if (v != term->currentPlanned_) {
                    term->currentPlanned_ = v;
                    KXLogLine(2230) << "Counter=" << term->counter_ << " CURRENT-PLANNED=" << v;
                }
                planned = v;
            }
            if (block->valueIsUndefined()) KXLogLine(2230) << "Value undefined";
            if (block->valueIsCalibDelta()) {
                if (v != term->currentDelta_) {
                    term->currentDelta_ = v;
                    KXLogLine(2230) << "Counter=" << term->counter_ << " CURRENT-DELTA=" << v;
                }
                const int seen = term->counter_++;
                if (seen > 3 && v != planned) {
                    term->counter_ = 0;
                    delta = v;
                    delta.unit(planned.unit());
                    return true;
                }
            }
        }
        reply.reset();
        pause(kPollPauseMs);
    }
    KXLogLine(2230) << "XBPICmdCalibration::wait4CalibReadMessblock() time out!";
    return false;
}

bool XBPICmdCalibration::wait4CompletionCalib(ECalibPhase phase, long count) {
    for (long poll = 0; poll < count && !stopping(); ++poll) {
        std::unique_ptr<XBPITelegram> reply = request(EReqStatus);
        const XBPITeleBlock* block = reply->blockCount() > 0 ? reply->block(0) : nullptr;
        if (!block || block->kind() != EBlockStatus) {
            KXLogLine(2230) << "XBPICmdCalibration::wait4CompletionCalib() unexpected response!";
        } else if (block->statusIsError()) {
            KXLogLine(2230) << "XBPICmdCalibration::wait4CompletionCalib() fatal Error";
            if (block->statusIsTempError()) link()->dispatch(reply.get());
            return false;
        } else if (phase == ECompletion && !block->statusIsCalib()) {
            KXLogLine(2230) << "XBPICmdCalibration::wait4CompletionCalib() ECompletion reached";
            return true;
        } else if (phase == EWeigh && block->statusIsCalib() && block->statusCalibDiff()) {
            KXLogLine(2230) << "XBPICmdCalibration::wait4CompletionCalib() EWeigh reached";
            return true;
        }
        reply.reset();
        pause(kPollPauseMs);
    }
    KXLogLine(2230) << "XBPICmdCalibration::wait4CompletionCalib() time out!";
    return false;
}

void XBPICmdCalibration::stopCalib() {
    KXLogLine(2230) << "XBPICmdCalibration::stopCalib()";
    KXLogLine(2230) << "XBPICmdCalibration::stopCalib() send EReqCalibStop";
    // The scale leaves calibration whatever it answers; the reply only has to be read.
    request(EReqCalibStop);
}
