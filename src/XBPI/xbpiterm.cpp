// The driver: the plug-in's entry `create`, the lifecycle and the requests of the host's driver
// interface. A request never waits for the scale: it drops the status state that will carry its
// result, queues one command on the link and returns; the link's thread runs the command and
// posts the result.
#include "xbpiterm.h"

#include <new>

#include "kxexc.h"
#include "kxlog.h"
#include "kxos.h"
#include "xbpicalib.h"
#include "xbpicmds.h"
#include "xbpicomm.h"

namespace {

constexpr int kFirstWeightTries = 10;
constexpr unsigned long kFirstWeightPauseMs = 100;

}  // namespace

extern "C" KX_DRIVER_EXPORT KXScaleDriver* create() {
    try {
        return new XBPITerm();
    } catch (const std::exception& e) {
        KXLogLine(kLogError) << "create(): no driver: " << e.what();
        return nullptr;
    }
}

XBPIDriverFace::Binding XBPITerm::faceOf(XBPITerm* d) {
    // Addresses only: the members behind them are made after the face, before anyone uses it.
    return {&d->status_,
            &d->comPort_,
            &d->scaleNo(),  // the host sets it in place, before initInstance
            &d->calibCounters_,
            &d->tareRequests_,
            d,
            [](void* p) { static_cast<XBPITerm*>(p)->XBPITerm::internalWeighRq(); },
            [](void* p) { static_cast<XBPITerm*>(p)->XBPITerm::queueErrorReset(); },
            [](void* p) { static_cast<XBPITerm*>(p)->XBPITerm::queueTareRead(); }};
}

XBPITerm::XBPITerm() : XBPIDriverFace(faceOf(this)) { KXLogLine(kLogTrace) << "XBPITerm::XBPITerm()"; }

XBPITerm::~XBPITerm() {
    KXLogLine(kLogTrace) << "XBPITerm::~XBPITerm()";
    // The link goes first: its thread writes into this driver's status and members.
    if (pComm_ && !pComm_->stop()) {
        // The port, the commands and this driver's status must outlive the thread. Once the stop
        // is set no wait in it lasts longer than one exchange or one pause slice, so a thread
        // still running now is held up by the system, and only waiting on frees nothing under it.
        KXLogLine(kLogError) << "XBPITerm::~XBPITerm() the communication thread has not stopped in time; "
                        "waiting for its end, so that nothing it uses is freed under it";
        pComm_->waitForThreadEnd();
    }
    pComm_.reset();
}

void XBPITerm::initInstance() {
    KXLogLine(kLogTrace) << "XBPITerm::initInstance()";
    if (pComm_) {
        // A host that retries after a time-out learns again whether a weight comes.
        KXLogLine(kLogError) << "XBPITerm::initInstance() called again: the running link is kept";
        waitForFirstWeight();
        return;
    }
    unsigned char address = 0;
    if (!XBPITelegram::addressOfScaleNumber(scaleNo(), address)) {
        const RWCString text = RWCString("XBPITerm::initInstance() scale number '") + scaleNo() +
                               "' refused: the driver takes 1-47, or 0 or none for no address";
        KXLogLine(kLogError) << text;
        throw KXScaleException(__FILE__, __LINE__, nullptr, KXScaleException::EScaleNumber, text);
    }
    // The link is ours before its thread starts: the thread's first pass asks us for a weighing,
    // which must already carry the address.
    pComm_ = std::make_unique<XBPIComm>(this, XBPIComm::NoThread{});
    pComm_->useAddress(address);
    try {
        pComm_->start();
    } catch (...) {
        pComm_.reset();
        throw;
    }
    switch2ScaleNo();
    queue(std::make_unique<XBPICmdWeigh>(this));
    waitForFirstWeight();
}

void XBPITerm::waitForFirstWeight() {
    VTValueAndUnit value;
    int tries = kFirstWeightTries;
    bool weighed = weigh(value, false);
    while (!weighed) {
        if (--tries <= 0) break;
        Sleep(kFirstWeightPauseMs);
        weighed = weigh(value, false);
    }
    if (!weighed)
        throw KXScaleException(__FILE__, __LINE__, nullptr, KXScaleException::ETimeout,
                               "Timeout when trying to get weighing value");
}

void XBPITerm::useLink(std::unique_ptr<XBPIComm> link) {
    KXLogLine(kLogTrace) << "XBPITerm::useLink()";
    if (pComm_) {
        KXLogLine(kLogError) << "XBPITerm::useLink() refused: the running link is kept";
        return;
    }
    pComm_ = std::move(link);
}

bool XBPITerm::hasLink(const char* operation) const {
    if (pComm_) return true;
    KXLogLine(kLogError) << "XBPITerm::" << operation << "() not executed, because pComm_ is NULL during constructing";
    return false;
}

void XBPITerm::queue(std::unique_ptr<XBPICommand> cmd) { pComm_->sendCmd(std::move(cmd)); }

void XBPITerm::hostRequest() { status_.dropErrorIf(EErrCommandThrew); }

bool XBPITerm::weighPermanentRq(bool on) {
    KXLogLine(kLogTrace) << "XBPITerm::weighPermanentRq(" << on << ")";
    return status_.setPermanentWeigh(on);
}

void XBPITerm::weighRq() {
    KXLogLine(kLogTrace) << "XBPITerm::weighRq()";
    hostRequest();
    status_.dropWeighValue(false);
    internalWeighRq();
}

void XBPITerm::internalWeighRq() {
    KXLogLine(kLogTrace) << "XBPITerm::internalWeighRq()";
    if (hasLink("internalWeighRq")) queue(std::make_unique<XBPICmdWeigh>(this));
}

void XBPITerm::queueErrorReset() {
    KXLogLine(kLogTrace) << "XBPITerm::scheduleErrorReset()";
    if (hasLink("scheduleErrorReset")) queue(std::make_unique<XBPICmdErrorReset>(this));
}

void XBPITerm::queueTareRead() {
    KXLogLine(kLogTrace) << "XBPITerm::scheduleTareRead()";
    if (hasLink("scheduleTareRead")) queue(std::make_unique<XBPICmdGetTare>(this));
}

void XBPITerm::zeroRq() {
    KXLogLine(kLogTrace) << "XBPITerm::zeroRq()";
    if (!hasLink("zeroRq")) return;
    hostRequest();
    status_.dropZero();
    queue(std::make_unique<XBPICmdZero>(this));
}

void XBPITerm::tareRq(const VTValueAndUnit& value) {
    KXLogLine(kLogTrace) << "XBPITerm::tareRq(" << value << ")";
    if (!hasLink("tareRq")) return;
    hostRequest();
    auto cmd = std::make_unique<XBPICmdTare>(this, value);  // counted before the drop: see XBPITareRequests
    status_.dropTara();
    queue(std::move(cmd));
}

void XBPITerm::tareRq() {
    KXLogLine(kLogTrace) << "XBPITerm::tareRq()";
    if (!hasLink("tareRq")) return;
    hostRequest();
    auto cmd = std::make_unique<XBPICmdTare>(this);  // counted before the drop: see XBPITareRequests
    status_.dropTara();
    queue(std::move(cmd));
}

void XBPITerm::getTare() {
    KXLogLine(kLogTrace) << "XBPITerm::getTare()";
    if (hasLink("getTare")) queue(std::make_unique<XBPICmdGetTare>(this));
}

void XBPITerm::resetRq() {
    KXLogLine(kLogTrace) << "XBPITerm::resetRq()";
    if (!hasLink("resetRq")) return;
    hostRequest();
    status_.dropReset();
    queue(std::make_unique<XBPICmdReset>(this));
}

void XBPITerm::errorResetRq() {
    KXLogLine(kLogTrace) << "XBPITerm::errorResetRq()";
    if (!hasLink("errorResetRq")) return;
    hostRequest();
    queue(std::make_unique<XBPICmdErrorReset>(this));
}

void XBPITerm::getFromDeviceRq(const RWCString& argument) {
    (void)argument;
    KXLogLine(kLogTrace) << "XBPITerm::getFromDeviceRq()";
    if (!hasLink("getFromDeviceRq")) return;
    hostRequest();
    status_.dropDeviceString();
    queue(std::make_unique<XBPICmdCalibration>(this));
}

void XBPITerm::serialNoRq() {
    KXLogLine(kLogTrace) << "XBPITerm::serialNoRq()";
    if (!hasLink("serialNoRq")) return;
    hostRequest();
    status_.dropSerialNo();
    queue(std::make_unique<XBPICmdSerialNo>(this));
}

bool XBPITerm::getSerialNo(RWCString& value) {
    KXLogLine(kLogTrace) << "XBPITerm::getSerialNo(RWCString& value) BEGIN" << value;
    bool present = status_.getSerialNo(value);
    KXLogLine(kLogTrace) << "XBPITerm::getSerialNo(RWCString& value) END" << value;
    return present;
}

void XBPITerm::switch2ScaleNo() {
    KXLogLine(kLogTrace) << "XBPITerm::switch2ScaleNo()";
    if (!hasLink("switch2ScaleNo")) return;
    hostRequest();
    unsigned char address = 0;
    if (!XBPITelegram::addressOfScaleNumber(scaleNo(), address)) {
        KXLogLine(kLogError) << "XBPITerm::switch2ScaleNo() scale number '" << scaleNo()
                     << "' refused: the driver takes 1-47, or 0 or none for no address; the address stays "
                     << static_cast<unsigned>(pComm_->address());
        return;
    }
    pComm_->useAddress(address);
    status_.dropSwitchScale();
    queue(std::make_unique<XBPICmdSetScale>(this));
}

void XBPITerm::KeysOn() {
    KXLogLine(kLogTrace) << "XBPITerm::KeysOn()";
    if (!pComm_) return;
    hostRequest();
    queue(std::make_unique<XBPICmdKeys>(this, true));
}

void XBPITerm::KeysOff() {
    KXLogLine(kLogTrace) << "XBPITerm::KeysOff()";
    if (!pComm_) return;
    hostRequest();
    queue(std::make_unique<XBPICmdKeys>(this, false));
}

void XBPITerm::calRq(int calMode, const VTValueAndUnit& calWeight, bool adjust) {
    KXLogLine(kLogTrace) << "XBPITerm::calRq(calMode,calWeight, adjust)" << calMode << "," << calWeight << "," << adjust;
    if (!hasLink("calRq")) return;
    status_.dropError();
    KXCalibrationStatus record;
    record.calKind = adjust ? calMode + 1 : calMode + 3;
    record.calMode = calMode;
    record.calWeight = calWeight;
    record.plannedValue = VTValueAndUnit(0);
    record.deltaValue = VTValueAndUnit(0);
    record.adjust = adjust;
    record.resultFlag1 = record.resultFlag2 = record.resultFlag3 = record.resultFlag4 = false;
    record.calState = ECalRequested;
    record.resultText = "";
    record.promptText = "";
    status_.calibration(record);
    queue(std::make_unique<XBPICmdCalibration>(this));
}

bool XBPITerm::cal() {
    KXLogLine(kLogTrace) << "XBPITerm::cal()";
    return status_.calibration().calState == ECalFinished;
}

void XBPITerm::noOpRequest(long code, const RWCString& text) {
    (void)code;
    (void)text;
}

bool XBPITerm::hasFeatureByName(const RWCString& name) { return name == "AUTOCAL"; }
