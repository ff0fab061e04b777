// The command base: the retry loop, the reply reader and the completion poll that every command
// of the driver shares.
//
// A command reads its reply straight from the line: the first complete telegram after the
// request counts, whatever it holds; the command judges its content. Nothing matches replies to
// requests on this protocol, so a telegram that the scale sent unasked is taken as the reply too.
#include "xbpicmd.h"

#include <algorithm>

#include "kxexc.h"
#include "kxlog.h"
#include "kxos.h"
#include "xbpicomm.h"

namespace {

constexpr int kAttempts = 3;       // runs of command() after a failure of the line
constexpr int kReplyReads = kXBPILineTiming.replyReads;  // empty reads before a reply counts as missing
constexpr int kCompletionPolls = 50;
constexpr unsigned long kPollPauseMs = 100;
constexpr unsigned long kLongPauseSliceMs = 200;

// Sent when the first weighings find the scale in calibration mode that no calibration of this
// driver started: once, best effort.
class XBPICmdLeaveCalibration : public XBPICommand {
public:
    using XBPICommand::XBPICommand;
    void command() override {
        KXLogLine(kLogTrace) << "XBPICmdLeaveCalibration::command()";
        if (!request(EReqCalibStop)->isAck())
            KXLogLine(kLogError) << "XBPICmdLeaveCalibration::command() the scale did not acknowledge EReqCalibStop";
    }
    std::ostream& printName(std::ostream& os) const override { return os << "XBPICmdLeaveCalibration"; }
};

}  // namespace

bool XBPICommand::execute() {
    KXLogLine(kLogTrace) << "XBPICommand::execute() " << *this;
    bool done = false;
    for (int attemptsLeft = kAttempts; attemptsLeft > 0 && !done;) {
        try {
            command();
            done = true;
        } catch (const KXCommExc& e) {
            KXLogLine(kLogError) << "XBPICommand::execute() failed! exc: " << e;
            --attemptsLeft;
            // A link being stopped must not spend further attempts on the line.
            if (stopping()) break;
        }
    }
    if (!done) attemptsUsedUp();
    return done;
}

std::unique_ptr<XBPITelegram> XBPICommand::waitForReply() {
    KXLogLine(kLogTrace) << "XBPICommand::waitForReply()";
    for (int readsLeft = kReplyReads; readsLeft > 0;) {
        // A non-zero byte is the length byte of a frame; 0 is a read that timed out.
        char length = comm_->readChar();
        if (length != 0) return comm_->readTelegram(static_cast<unsigned char>(length));
        --readsLeft;
        if (stopping()) break;
    }
    static const char* const kNoReply =
        "XBPICommand::waitForReply(): Too much unexpected messages while waiting for Reply.";
    KXLogLine(kLogError) << kNoReply;
    status().countLineFault(ELineNoReply);
    throw KXCommExc(__FILE__, __LINE__, nullptr, KXCommExc::ENoReply, kNoReply);
}

bool XBPICommand::wait4Completion() {
    KXLogLine(kLogTrace) << "XBPICommand::wait4Completion()";
    for (int pollsLeft = kCompletionPolls; pollsLeft > 0 && !stopping();) {
        std::unique_ptr<XBPITelegram> reply = request(EReqStatus);
        const XBPITeleBlock* status = statusOf(*reply);
        if (status == nullptr) {
            KXLogLine(kLogTrace) << "XBPICommand::wait4Completion() unexpected response!";
            return false;
        }
        if (status->statusIsBusy()) {
            pause(kPollPauseMs);
            --pollsLeft;
            continue;
        }
        if (status->statusIsError()) {
            KXLogLine(kLogTrace) << "XBPICommand::wait4Completion() statusIsError";
            // A temporary error is the dispatcher's: it asks the driver for an error reset.
            if (status->statusIsTempError()) comm_->dispatch(reply.get());
            return false;
        }
        return true;
    }
    return false;
}

void XBPICommand::rqTare(bool force) {
    KXLogLine(kLogTrace) << "XBPICommand::rqTare(" << force << ")";
    // Set before the exchange, so that a failed exchange leaves the flag for the next tare reply.
    comm_->setForceTare(force);
    std::unique_ptr<XBPITelegram> reply = request(EReqGetTare);
    comm_->dispatch(reply.get());
}

void XBPICommand::rqAll() {
    KXLogLine(kLogTrace) << "XBPICommand::rqAll()";
    std::unique_ptr<XBPITelegram> reply = request(EReqAll);
    if (comm_->calibrationLeftOver(reply.get())) comm_->sendCmd(std::make_unique<XBPICmdLeaveCalibration>(driver_));
    comm_->dispatchWeighing(reply.get());
}

std::unique_ptr<XBPITelegram> XBPICommand::request(ERequestKind kind) {
    {
        XBPITelegram req(kind);
        comm_->sendRequest(&req);
    }
    return waitForReply();
}

std::unique_ptr<XBPITelegram> XBPICommand::request(ERequestKind kind, const VTValueAndUnit& value) {
    {
        XBPITelegram req(kind, value);
        comm_->sendRequest(&req);
    }
    return waitForReply();
}

bool XBPICommand::confirmed(std::unique_ptr<XBPITelegram> reply) {
    bool ack = acknowledged(*reply);
    reply.reset();
    return ack && wait4Completion();
}

bool XBPICommand::confirmedWeighing(std::unique_ptr<XBPITelegram> reply, const char* command) {
    const int code = errorCodeOf(*reply);
    if (code < 0) return confirmed(std::move(reply));
    // Without this the host would see nothing happen until its own time-out.
    KXLogLine(kLogError) << command << " refused by the scale: error " << code << " (" << reply->block(0)->errorText()
                 << ")";
    status().setScaleError(code);
    status().setError(EErrCommandFailed);
    return false;
}

bool XBPICommand::acknowledged(const XBPITelegram& reply) { return !reply.truncated() && reply.isAck(); }

const XBPITeleBlock* XBPICommand::statusOf(const XBPITelegram& reply) {
    if (reply.truncated() || reply.blockCount() == 0) return nullptr;
    const XBPITeleBlock* block = reply.block(0);
    return block->kind() == EBlockStatus && block->length() == 8 ? block : nullptr;
}

int XBPICommand::errorCodeOf(const XBPITelegram& reply) {
    if (reply.truncated() || reply.blockCount() == 0) return -1;
    const XBPITeleBlock* block = reply.block(0);
    return block->kind() == EBlockShort && block->length() > 0 ? block->data()[0] : -1;
}

void XBPICommand::pause(unsigned long ms) {
    // The host's Sleep cannot be cut short, so a pause longer than a poll pause (the calibration's
    // unload prompt) is slept in slices: a stop that comes meanwhile ends it within one slice.
    while (ms > 0 && !stopping()) {
        const unsigned long slice = ms > kPollPauseMs ? std::min(ms, kLongPauseSliceMs) : ms;
        Sleep(slice);
        ms -= slice;
    }
}

bool XBPICommand::stopping() const { return comm_ != nullptr && comm_->stopRequested(); }

std::ostream& operator<<(std::ostream& os, const XBPICommand& cmd) { return cmd.printName(os); }
