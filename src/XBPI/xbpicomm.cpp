// The link: serial port, command stack, communication thread, framing and dispatch.
//
// The frame on the wire and its check byte are the framing unit's (xbpiframe.h); the link reads
// the bytes and hands them to it. A read that times out gives 0, so a 0 where a length byte is
// due means "nothing arrived".
//
// On a half-duplex RS485 line whose receiver is always on, every byte written comes back as an
// echo before the reply; the echo is read and compared, a difference is only logged.
//
// Recovery is owned by the thread: a bad frame while idle is logged and the input flushed; a
// command that fails on the line is retried by its execute; any other failure of a command is
// logged, recorded as error state 4 and the command dropped, and the thread goes on.
#include "xbpicomm.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kxexc.h"
#include "kxlog.h"
#include "kxos.h"
#include "kxrsc.h"
#include "xbpiframe.h"

namespace {

constexpr unsigned long kThreadStackSize = 0x100000;

const char* const kRs485Description =
    "Specifies if the scale using the XBPI driver communicates via half-duplex RS485 without auto-gating, "
    "i. e. receiver and transmitter are always on.";

// Looked up by each link when it is built, so that one process serves RS485 and plain lines
// together: [DRIVERS/XBPI/PORT<n>] RS485 for the link's port n, with [DRIVERS/XBPI] RS485 as its
// default.
bool rs485Echo(int port) {
    const bool general = KXRscBool::find("DRIVERS", "XBPI", "RS485", false, kRs485Description);
    const std::string subsection = "XBPI/PORT" + std::to_string(port);
    return KXRscBool::find("DRIVERS", subsection.c_str(), "RS485", general, kRs485Description);
}

// One byte for a log line, as the traces write bytes: "0x%x".
std::string byteText(unsigned char byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(byte));
    return text;
}

std::string hexText(const unsigned char* bytes, std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += byteText(bytes[i]) + ' ';
    return text;
}

}  // namespace

XBPIComm::XBPIComm(XBPIDriverFace* driver) : XBPIComm(driver, NoThread{}) { start(); }

void XBPIComm::start() {
    if (thread_) return;
    thread_ = std::make_unique<Thread>("XBPICommThread", &XBPIComm::commThread, kThreadStackSize);
    if (!thread_->Start(this)) {
        thread_.reset();
        throw KXExternalException(__FILE__, __LINE__, nullptr, 0,
                                  "XBPIComm::XBPIComm(): XBPICommThread could not be started");
    }
    threadEnded_ = false;
    // The thread posts the event as its first act.
    event_.wait();
    event_.reset();
}

XBPIComm::XBPIComm(XBPIDriverFace* driver, NoThread) : driver_(driver) {
    KXLogLine(kLogTrace) << "XBPIComm::XBPIComm()";
    fastMoving_ = KXRscBool::find("DRIVERS", "XBPI", "fastMoving", false,
                                  "a pass that finds no command runs the weighing it queues at once, so that a "
                                  "moving weight waits for one idle read instead of two");
    idleReadTimeOut_ = static_cast<unsigned short>(
        KXRscLong::find("DRIVERS", "XBPI", "idleReadMs", kReadTimeOut,
                        "how long each pass listens for a telegram nobody asked for, in the host's time unit "
                        "(1 ms unless [HOST/SERIAL] timeUnitMs says otherwise)",
                        "1-10"));
    initIO();
    rs485_ = rs485Echo(driver_->portNumber());
    event_.reset();
}

XBPIComm::~XBPIComm() {
    KXLogLine(kLogTrace) << "XBPIComm::~XBPIComm()";
    if (!stop()) {
        // The port and the commands must outlive the thread that uses them, whoever deletes
        // the link: waiting on frees nothing under it.
        KXLogLine(kLogError) << "XBPIComm::~XBPIComm() waiting for the end of XBPICommThread, so that nothing it uses "
                        "is freed under it";
        waitForThreadEnd();
    }
    if (port_) port_->flushInputBuffer();
    KXLogLine(kLogTrace) << "XBPIComm::~XBPIComm(): thread terminated";
    thread_.reset();
    port_.reset();
    config_.reset();
    IpcGuard guard(&stackMutex_);
    stack_.clear();
}

bool XBPIComm::stop() {
    if (!thread_ || stopped_) return threadEnded_;
    stopped_ = true;
    // One deadline for both waits: the thread posts the event when it sees the flag, after the
    // command it may be running; a thread that ended some other way never posts it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stopWaitMs_);
    event_.reset();
    stop_.store(true);
    event_.waitFor(stopWaitMs_);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    threadEnded_ = WaitForThreadEnd(thread_->threadHandle(), left.count() > 0 ? left.count() : 0);
    if (!threadEnded_) KXLogLine(kLogError) << "XBPIComm::~XBPIComm() XBPICommThread thread don't stop!!!!";
    return threadEnded_;
}

void XBPIComm::waitForThreadEnd() {
    if (!thread_) return;
    while (!threadEnded_) {
        threadEnded_ = WaitForThreadEnd(thread_->threadHandle(), stopWaitMs_);
        if (!threadEnded_) KXLogLine(kLogError) << "XBPIComm::waitForThreadEnd() XBPICommThread has still not ended";
    }
}

void XBPIComm::initIO() {
    config_ = std::make_unique<CIOConfig>();
    config_->setnComPort(driver_->portNumber());
    config_->setulBaudrate(9600);
    config_->setnDataBits(8);
    config_->setchParity('O');
    config_->setnStopBits(1);
    config_->setusReadTimeOut(kReadTimeOut);
    config_->setusWriteTimeOut(10);
    config_->setnFraming(CIOConfig::EFramingLengthByte);
    config_->setLineTiming(kXBPILineTiming);
    port_ = std::make_unique<CBasisIO>(config_.get());
}

void XBPIComm::sendCmd(std::unique_ptr<XBPIQueuedCommand> cmd) {
    if (!cmd) return;
    KXLogLine(kLogTrace) << "XBPIComm::sendCmd(cmd = " << *cmd << ")";
    IpcGuard guard(&stackMutex_);
    // A refused push leaves cmd here; it is released when this function unwinds.
    stack_.push(std::move(cmd));
}

std::size_t XBPIComm::pendingCommands() {
    IpcGuard guard(&stackMutex_);
    return stack_.count();
}

std::unique_ptr<XBPIQueuedCommand> XBPIComm::takeCommand() {
    IpcGuard guard(&stackMutex_);
    if (stack_.isEmpty()) return nullptr;
    return stack_.pop();
}

std::ostream& operator<<(std::ostream& os, const XBPIQueuedCommand& cmd) { return cmd.printName(os); }

void XBPIComm::commThread(void* link) { static_cast<XBPIComm*>(link)->run(); }

void XBPIComm::run() {
    // Posted on every way out, so that the destructor's wait is answered.
    struct PostOnExit {
        ipcEventSemaphore& event;
        ~PostOnExit() { event.post(); }
    } postOnExit{event_};

    event_.post();
    KXLogLine(kLogTrace) << "XBPIComm::commThread(): initialized";
    port_->flushInputBuffer();
    int state = EOk;
    while (!stop_.load()) state = pass(state);
    KXLogLine(kLogTrace) << "XBPIComm::commThread(): dying";
}

int XBPIComm::pass(int linkState) {
    if (linkState == EError) {
        KXLogLine(kLogError) << "XBPIComm::commThread(): EError";
        port_->flushInputBuffer();
        return EOk;
    }
    try {
        if (std::unique_ptr<XBPIQueuedCommand> cmd = takeCommand()) {
            runCommand(std::move(cmd));
        } else {
            driver_->scheduleWeighing();
            // A moving load queues no follow-up of its own: run the weighing now, so that a
            // moving weight pays this pass's idle read only, not also the next pass's.
            if (fastMoving_)
                if (std::unique_ptr<XBPIQueuedCommand> queued = takeCommand()) runCommand(std::move(queued));
        }
        char length = readIdle();
        if (length != 0) return handleXBPITelegram(static_cast<unsigned char>(length));
    } catch (const KXException& e) {
        KXLogLine(kLogError) << "XBPIComm::commThread(): " << e.info();
    } catch (const std::exception& e) {
        KXLogLine(kLogError) << "XBPIComm::commThread(): " << e.what();
    } catch (...) {
        KXLogLine(kLogError) << "XBPIComm::commThread(): unknown exception";
    }
    return EOk;
}

void XBPIComm::runCommand(std::unique_ptr<XBPIQueuedCommand> cmd) {
    cmd->comm(this);
    KXLogLine(kLogTrace) << "XBPIComm::commThread(): got a a new request: " << *cmd;
    RWCString failure;
    try {
        cmd->execute();
        return;
    } catch (const KXException& e) {
        failure = e.info();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    // The weight in the status must not outlive the link's ability to renew it: the error state
    // tells the host, and the thread goes on with the next command.
    KXLogLine(kLogError) << "XBPIComm::commThread(): command execution failed! cmd = " << *cmd << ", exc = " << failure;
    KXLogLine(kLogError) << "XBPIComm::commThread(): " << failure;
    status().setError(EErrCommandThrew);
}

void XBPIComm::sendRequest(XBPITelegram* request) {
    request->setAddress(address_.load());
    unsigned char content[256];
    const unsigned char n = request->serialize(content);
    unsigned char frame[2 + 256];
    // A request's content stays far below a frame's limit (it has at most a few blocks).
    const std::size_t size = xbpiEncodeFrame(content, n, frame);
    const std::string text = hexText(frame, size);
    KXLogLine(kLogTrace) << "XBPIComm::sendRequest() " << text;
    port_->write(frame, size);

    if (!rs485_) return;
    for (std::size_t i = 0; i < size; ++i) {
        char echo = port_->readOneCharacter();
        if (static_cast<unsigned char>(echo) != frame[i]) {
            // The byte as hex: a raw 0x0A or 0x00 would split or cut the log line.
            status().countLineFault(ELineEchoMismatch);
            KXLogLine(kLogError) << "XBPIComm::sendRequest(" << text << ") different echo <"
                         << byteText(static_cast<unsigned char>(echo)) << "> received at index: " << i;
            port_->flushInputBuffer();
            break;
        }
    }
}

unsigned char XBPIComm::calcBCC(const unsigned char* bytes, unsigned char n) { return xbpiCheckByte(bytes, n); }

namespace {

char tracedRead(char c) {
    // Formatted by the line itself, so that nothing is done per byte while the level is off.
    KXLogLine(kLogTrace) << "XBPIComm::readChar() " << std::hex << static_cast<unsigned>(static_cast<unsigned char>(c));
    return c;
}

}  // namespace

char XBPIComm::readChar() { return tracedRead(port_->readOneCharacter()); }

char XBPIComm::readIdle() {
    if (idleReadTimeOut_ == kReadTimeOut) return readChar();
    return tracedRead(port_->readOneCharacterWithin(idleReadTimeOut_));
}

std::unique_ptr<XBPITelegram> XBPIComm::readTelegram(unsigned char length) {
    static const char* const kWithoutContent = "XBPIComm::readTelegram(): telegram without content";
    XBPIFrameReader frame;
    EFrameOutcome outcome = frame.begin(length);
    // A frame's bytes follow each other without a pause; a read that times out inside one means
    // it was cut off (or its length byte was noise). Waiting on for every byte it announced would
    // cost one time-out each, up to 254 of them, and mistake the next frame's bytes for its own.
    while (outcome == EFramePending) {
        const unsigned char byte = static_cast<unsigned char>(readChar());
        outcome = port_->lastReadTimedOut() ? frame.cutOff() : frame.push(byte);
    }
    if (outcome == EFrameCutOff) {
        const std::string text = "XBPIComm::readTelegram(): frame cut off after " + std::to_string(frame.received()) +
                                 " of " + std::to_string(length) + " bytes";
        KXLogLine(kLogTrace) << text;
        status().countLineFault(ELineCutFrame);
        // What is left of it may still trickle in; what has come already goes now.
        port_->flushInputBuffer();
        throw KXCommExc(__FILE__, __LINE__, nullptr, KXCommExc::ENoReply, RWCString(text));
    }
    if (length > 0)
        KXLogLine(kLogTrace) << "XBPIComm::readTelegram(): bcc read = "
                        << static_cast<int>(static_cast<signed char>(frame.checkRead()))
                        << ", bcc calc = " << static_cast<int>(static_cast<signed char>(frame.checkComputed()));
    if (outcome == EFrameBadCheck) {
        static const char* const kInvalid = "XBPIComm::readTelegram(): invalid bcc";
        KXLogLine(kLogTrace) << kInvalid;
        status().countLineFault(ELineBadCheck);
        throw KXCommExc(__FILE__, __LINE__, nullptr, KXCommExc::EBadChecksum, kInvalid);
    }
    if (outcome == EFrameEmpty) {
        // Not even a type byte (L = 0 has no check byte either): as unusable as a frame with a
        // bad check byte.
        KXLogLine(kLogTrace) << kWithoutContent;
        status().countLineFault(ELineBadCheck);
        throw KXCommExc(__FILE__, __LINE__, nullptr, KXCommExc::EBadChecksum, kWithoutContent);
    }
    return std::make_unique<XBPITelegram>(frame.content(), frame.contentLength());
}

int XBPIComm::handleXBPITelegram(unsigned char length) {
    KXLogLine(kLogTrace) << "XBPIComm::handleXBPITelegram(len = '" << byteText(length) << "')";
    try {
        std::unique_ptr<XBPITelegram> telegram = readTelegram(length);
        dispatch(telegram.get());
        return EOk;
    } catch (const KXCommExc& e) {
        if (e.type() == KXCommExc::EBadChecksum || e.type() == KXCommExc::ENoReply) return EError;
        KXLogLine(kLogTrace) << "XBPIComm::handleXBPITelegram(): unexpected exception";
        throw;
    }
}

void XBPIComm::queueErrorReset() {
    // The same rule as for the weighing: under a persistent temporary error every error reset
    // would ask for the next one, on top of the stack, and a host request would never go out.
    if (pendingCommands() == 0)
        driver_->scheduleErrorReset();
    else
        KXLogLine(kLogTrace) << "XBPIComm::dispatch() error reset left until the pending commands have run";
}

void XBPIComm::queueWeighing() {
    // The weighing that a telegram asks for goes on top of the stack, so it would run before
    // anything a host request queued meanwhile; with a stable load every weighing asks for the
    // next one and such a request would never run. While other commands wait, the weighing is
    // left to the idle pass that follows them.
    if (pendingCommands() == 0) driver_->scheduleWeighing();
}

void XBPIComm::dispatch(const XBPITelegram* telegram) { dispatchTelegram(telegram); }

void XBPIComm::dispatchWeighing(const XBPITelegram* telegram) {
    noteCalibrating(telegram);
    const WeightOutcome outcome = dispatchTelegram(telegram);
    if (outcome == EWeightPosted) {
        calibrationCheckArmed_ = false;
    } else if (outcome == ENoWeight) {
        // An error answer, a damaged telegram or a status without a weight block: whatever the
        // status held came from an older reply and is not the scale's weight now.
        KXLogLine(kLogTrace) << "XBPIComm::dispatchWeighing() no weight in the reply: "
                        << (telegram != nullptr ? telegram->describe() : std::string("none"));
        status().dropWeighValue(false);
    }
}

bool XBPIComm::hasMalformedStatus(const XBPITelegram* telegram) {
    for (unsigned i = 0; i < telegram->blockCount(); ++i) {
        const XBPITeleBlock* block = telegram->block(i);
        if (block->kind() == EBlockStatus && block->length() != 8) return true;
    }
    return false;
}

bool XBPIComm::calibrationLeftOver(const XBPITelegram* telegram) {
    if (!calibrationCheckArmed_ || telegram == nullptr || telegram->blockCount() == 0) return false;
    if (!telegram->block(0)->statusIsCalib()) return false;
    calibrationCheckArmed_ = false;
    // A calibration of this driver shows the same bit; it is not a left-over.
    if (status().calibration().calState == ECalRequested) return false;
    KXLogLine(kLogError) << "XBPIComm::dispatch() the scale is in calibration mode, which no calibration of this "
                    "driver has started (left by an earlier host?): sending EReqCalibStop";
    return true;
}

// A reply without an intact status says nothing about calibration: the state stays as the last
// status left it.
void XBPIComm::noteCalibrating(const XBPITelegram* telegram) {
    if (telegram == nullptr || telegram->truncated() || hasMalformedStatus(telegram)) return;
    if (telegram->teleType() != ETeleDataReply && telegram->teleType() != ETeleShortReply) return;
    for (unsigned i = 0; i < telegram->blockCount(); ++i) {
        const XBPITeleBlock* block = telegram->block(i);
        if (block->kind() != EBlockStatus) continue;
        if (block->statusIsCalib()) {
            if (!status().scaleCalibrating()) status().setScaleCalibrating();
        } else if (status().scaleCalibrating()) {
            status().dropScaleCalibrating();
        }
        return;
    }
}

XBPIComm::WeightOutcome XBPIComm::dispatchTelegram(const XBPITelegram* telegram) {
    if (telegram == nullptr) return ENoWeight;
    if (telegram->teleType() != ETeleDataReply && telegram->teleType() != ETeleShortReply) {
        KXLogLine(kLogTrace) << "XBPIComm::dispatch() Illegal TeleType " << static_cast<unsigned>(telegram->teleType());
        queueWeighing();
        return ENoWeight;
    }
    if (telegram->truncated() || hasMalformedStatus(telegram)) {
        // Received bytes that broke the telegram's limits, or a status of another length than
        // the scale's eight bytes: as unusable as an unknown type.
        KXLogLine(kLogTrace) << "XBPIComm::dispatch() damaged telegram " << telegram->describe();
        queueWeighing();
        return ENoWeight;
    }

    WeightOutcome outcome = ENoWeight;
    VTValueAndUnit tareSum(0);
    int tareType = 0;
    bool tareSeen = false;
    bool tareUnusable = false;
    for (unsigned i = 0; i < telegram->blockCount(); ++i) {
        const XBPITeleBlock* block = telegram->block(i);
        if (block->kind() == EBlockStatus) {
            if (block->statusIsError()) {
                // The scale's error ends this telegram: neither weight nor tare is posted, and
                // the weight of an earlier reply is no longer the scale's.
                status().dropWeighValue(false);
                if (block->statusIsTempError()) {
                    KXLogLine(kLogTrace) << "XBPIComm::dispatch() Temp Error";
                    queueErrorReset();
                } else {
                    KXLogLine(kLogTrace) << "XBPIComm::dispatch() fatal Error";
                    status().setError(block->statusIsError2()   ? EErrStatusFlag2
                                              : block->statusIsError1() ? EErrStatusFlag1
                                                                        : EErrScaleFatal);
                }
                return EWeightDropped;
            }
            if (block->statusIsError2())
                status().setError(EErrStatusFlag2);
            else if (block->statusIsError1())
                status().setError(EErrStatusFlag1);
            else
                // A command's exception stays visible until the host's next request.
                status().dropErrorUnless(EErrCommandThrew);
        } else if (block->kind() == EBlockValue) {
            VTValueAndUnit value;
            if (!block->getValueAndUnit(value)) {
                KXLogLine(kLogTrace) << "XBPIComm::dispatch() Not a Number :" << i;
                if (block->valueIsGross() || block->valueIsNet()) {
                    status().dropWeighValue(false);
                    outcome = EWeightDropped;
                }
                queueWeighing();
                continue;
            }
            KXLogLine(kLogTrace) << "XBPITeleBlock::getValueAndUnit() =" << value;
            if (block->valueIsGross() || block->valueIsNet()) {
                const bool stable = !block->valueIsUnstable();
                status().setWeighValue(value, stable);
                outcome = EWeightPosted;
                if (stable) queueWeighing();
                if (block->valueIsNet())
                    driver_->scheduleTareRead();
                else
                    tareSeen = true;  // a gross weight says: no tare
            } else if (block->valueIsTara() || block->valueIsAppl1Tara() || block->valueIsAppl2Tara()) {
                tareSeen = true;
                // The blocks may come in different units: a sum that is still zero takes the unit
                // of the next value, and what follows is converted into it.
                if (tareSum.is0()) tareSum = VTValueAndUnit(0.0, value.unit(), tareSum.decimals());
                VTValueAndUnit addend;
                if (!convertMassUnit(value, tareSum.unit(), addend)) {
                    KXLogLine(kLogError) << "XBPIComm::dispatch() tare " << value << " does not convert to "
                                 << tareSum.unit() << ", tare not posted";
                    tareUnusable = true;
                    continue;
                }
                tareSum = tareSum + addend;
                if (!value.is0()) {
                    if (block->valueIsPresetTara())
                        tareType = KXAbstractScale::EPresetTara;
                    else if (tareType == KXAbstractScale::ENoTara)
                        tareType = KXAbstractScale::ETara;
                } else if (tareSum.is0()) {
                    tareType = KXAbstractScale::ENoTara;
                }
            }
        }
    }

    if (tareSeen && !tareUnusable && (forceTare_ || tareType != lastTareType_ || tareSum != lastTare_)) {
        // Held back while a host tare request is under way: what its command reads back counts.
        // The last tare posted stays what it was, so the next read after the request posts.
        const bool posted = driver_->tareRequests().post(
            forceTare_, [&] { status().setTara(tareSum, static_cast<KXAbstractScale::diTaraT>(tareType)); },
            [&] { status().dropTara(); });
        if (posted) {
            lastTareType_ = tareType;
            lastTare_ = tareSum;
        } else {
            KXLogLine(kLogTrace) << "XBPIComm::dispatch() tare " << tareSum << " held back: a tare request is under way";
        }
        forceTare_ = false;
    }
    return outcome;
}
