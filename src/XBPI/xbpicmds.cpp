/*
 * Carries out the driver's requests as conversations on the link's thread, one command() per
 * request. Those that talk to the scale send through request(), judge the reply, and then either
 * write the outcome into the shared driver status or let rqAll() and rqTare() read it back and
 * dispatch it. A refusal by the scale ends command() normally and is not repeated, while a
 * KXCommExc leaves it and makes execute() start it again from its first line.
 */
#include "xbpicmds.h"

#include "kxlog.h"
#include "xbpicomm.h"
#include "xbpiface.h"

void XBPICmdZero::command() {
    KXLogLine(kLogTrace) << "XBPICmdZero::command()";
    // Dropped before sending, so that a scale error found afterwards belongs to this request and
    // not to an earlier one.
    status().dropScaleError();
    if (confirmedWeighing(request(EReqZero), "XBPICmdZero::command()"))
        status().setZero(true);
    else
        KXLogLine(kLogTrace) << "XBPICmdZero::command() failed!";
}

void XBPICmdTare::command() {
    KXLogLine(kLogTrace) << "XBPICmdTare::command() mode " << mode_;
    status().dropScaleError();
    switch (mode_) {
    case ETareLoad: tare(); break;
    case ETarePreset: tare(value_); break;
    case ETareClear: clearTare(); break;
    default: break;
    }
}

void XBPICmdTare::tare() {
    KXLogLine(kLogTrace) << "XBPICmdTare::tare()";
    readBack(request(EReqTare), "XBPICmdTare::command() failed!");
}

void XBPICmdTare::tare(const VTValueAndUnit& value) {
    KXLogLine(kLogTrace) << "XBPICmdTare::tare(" << value << ")";
    // The constructor already turns a zero preset into ETareClear; this check covers direct calls
    // of this overload.
    if (value.is0()) {
        clearTare();
        return;
    }
    VTValueAndUnit sent;
    if (!inScaleUnit(value, sent)) return;
    readBack(request(EReqTareValue, sent), "XBPICmdTare::command(val) failed!");
}

bool XBPICmdTare::inScaleUnit(const VTValueAndUnit& value, VTValueAndUnit& sent) {
    // The scale reads the number in the unit it weighs in: 500 g must go out as 0.5 to a scale
    // that weighs in kg. A bare number is meant in the scale's unit and goes out as it is.
    const char* refusal = nullptr;
    // For a bare number the && skips weigh(), so weight keeps its default unit. The order of the
    // tests matters: sent is filled by the conversion, so the range check sees the number that
    // goes out, 1.5 and not 1500 for 1500 g on a kg scale.
    VTValueAndUnit weight;
    if (!value.unit().isNull() && !status().weigh(weight, false))
        refusal = "the scale's weight unit is not known yet (no weight from the scale)";
    else if (!convertMassUnit(value, weight.unit(), sent))
        refusal = "it does not convert to the scale's weight unit";
    else if (!valueFitsFormat(sent.valueAsDouble()))
        refusal = "it is outside the range of the value format";
    if (refusal == nullptr) return true;
    KXLogLine(kLogError) << "XBPICmdTare::command(val) preset tare " << value << " refused: " << refusal
                 << (weight.unit().isNull() ? "" : ", the scale weighs in ") << weight.unit();
    // Returning false instead of throwing keeps execute() from retrying a value that would be
    // refused again.
    status().setError(EErrCommandFailed);
    return false;
}

void XBPICmdTare::clearTare() {
    KXLogLine(kLogTrace) << "XBPICmdTare::clearTare()";
    readBack(request(EReqClearTare), "XBPICmdTare::command(val) failed!");
}

// A KXCommExc during the read-back leaves command() too, so the next attempt sends the tare
// request again, not just the read.
void XBPICmdTare::readBack(std::unique_ptr<XBPITelegram> reply, const char* failure) {
    // Forced: after a tare the host must see the tare, also when it equals the last one posted.
    if (confirmedWeighing(std::move(reply), "XBPICmdTare::command()"))
        rqTare(true);
    else
        KXLogLine(kLogTrace) << failure;
}

void XBPICmdWeigh::command() {
    KXLogLine(kLogTrace) << "XBPICmdWeigh::command()";
    rqAll();
}

// Not reached when a later attempt makes good an earlier line failure.
void XBPICmdWeigh::attemptsUsedUp() { status().dropWeighValue(false); }

void XBPICmdGetTare::command() {
    KXLogLine(kLogTrace) << "XBPICmdGetTare::command()";
    rqTare(false);
}

void XBPICmdReset::command() {
    KXLogLine(kLogTrace) << "XBPICmdReset::command()";
    // Only the acknowledgement counts here; unlike zero and tare, nothing polls until the scale
    // has finished.
    if (acknowledged(*request(EReqReset)))
        status().setReset(true);
    else
        KXLogLine(kLogTrace) << "XBPICmdReset::command() failed!";
}

void XBPICmdErrorReset::command() {
    KXLogLine(kLogTrace) << "XBPICmdErrorReset::command()";
    // Dispatch drops the weight on a scale error, so this read can post a fresh one without
    // waiting for an idle pass.
    if (acknowledged(*request(EReqErrorReset)))
        rqAll();
    else
        KXLogLine(kLogTrace) << "XBPICmdErrorReset::command() failed!";
}

void XBPICmdKeys::command() {
    KXLogLine(kLogTrace) << "XBPICmdKeys::command() " << (on_ ? "on" : "off");
    // A missing acknowledgement is only logged; the status stays as it was.
    if (!acknowledged(*request(on_ ? EReqKeysOn : EReqKeysOff))) KXLogLine(kLogError) << "XBPICmdKeys::command() failed!";
}

void XBPICmdSerialNo::command() {
    KXLogLine(kLogTrace) << "XBPICmdSerialNo::command()";
    std::unique_ptr<XBPITelegram> reply = request(EReqSerialNo);
    const XBPITeleBlock* first = reply->blockCount() > 0 ? reply->block(0) : nullptr;
    // The number is packed in five data bytes; a shorter block has none to give.
    if (first != nullptr && first->kind() == EBlockStatus && first->length() >= 5) {
        RWCString serialNo;
        first->serialNumberText(serialNo);
        status().setSerialNo(serialNo);
        KXLogLine(kLogError) << "Serial-No is" << serialNo;
    } else {
        status().setError(EErrCommandFailed);
        KXLogLine(kLogError) << "Serial-No is not available";
    }
}

// Returns without using the line, so execute() counts the first attempt as successful.
void XBPICmdSetScale::command() { KXLogLine(kLogTrace) << "XBPICmdSetScale::command()"; }

void XBPICmdClearDisplay::command() { KXLogLine(kLogTrace) << "XBPICmdClearDisplay::command()"; }

void XBPICmdDisplay::command() { KXLogLine(kLogTrace) << "XBPICmdDisplay::command() " << text_; }
