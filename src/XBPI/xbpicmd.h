// The command base. A driver request creates a command and hands it to the link; the link's
// communication thread binds it (comm), runs it (execute) and deletes it. A command is one
// synchronous conversation with the scale on that thread: it sends its request, reads the reply
// itself, may poll the status until the scale is done, and posts the outcome into the driver's
// status, itself or through the link's dispatcher.
#ifndef XBPI_XBPICMD_H
#define XBPI_XBPICMD_H

#include <memory>
#include <ostream>

#include "xbpicomm.h"
#include "xbpiface.h"
#include "xbpitele.h"

class XBPICommand : public XBPIQueuedCommand {
public:
    explicit XBPICommand(XBPIDriverFace* driver) : driver_(driver) {}
    XBPICommand(const XBPICommand&) = delete;
    XBPICommand& operator=(const XBPICommand&) = delete;

    ~XBPICommand() override = default;
    // The conversation; throws KXCommExc when the line fails.
    virtual void command() = 0;
    // Polls the status until the scale is no longer busy: true when it then reports no error.
    virtual bool wait4Completion();
    std::ostream& printName(std::ostream& os) const override { return os << "Abstract XBPICommand"; }

    void comm(XBPIComm* link) override { comm_ = link; }
    // Runs command() with up to three attempts; true when one ended without a KXCommExc.
    bool execute() override;
    // The next telegram on the line, owned by the caller; throws KXCommExc, never returns null.
    std::unique_ptr<XBPITelegram> waitForReply();
    // Reads the tare values back and dispatches them; force posts them even when unchanged.
    void rqTare(bool force);
    // Reads status and weight and dispatches them.
    void rqAll();

protected:
    // One request step: build the request, send it, read the reply.
    std::unique_ptr<XBPITelegram> request(ERequestKind kind);
    std::unique_ptr<XBPITelegram> request(ERequestKind kind, const VTValueAndUnit& value);
    // The reply of a weighing or zeroing request confirms it when it is a plain acknowledgement
    // and the scale then finishes without error (wait4Completion). Releases the reply first.
    bool confirmed(std::unique_ptr<XBPITelegram> reply);
    // As confirmed, for the weighing commands: a reply with the scale's error code is a refusal,
    // reported at once as error state 0 with the scale's code (scaleError) and a level-0 line
    // naming `command`.
    bool confirmedWeighing(std::unique_ptr<XBPITelegram> reply, const char* command);

    // Judging a reply. A telegram that was cut (truncated) confirms nothing and carries no
    // status, whatever its first block looks like.
    // The plain acknowledgement of an intact telegram.
    static bool acknowledged(const XBPITelegram& reply);
    // Block 0 when it is the scale's status of exactly 8 bytes in an intact telegram, else null.
    static const XBPITeleBlock* statusOf(const XBPITelegram& reply);
    // The error code of an intact error answer (block 0 a short block with data), else -1.
    static int errorCodeOf(const XBPITelegram& reply);
    // Called by execute when every attempt failed on the line; the base does nothing.
    virtual void attemptsUsedUp() {}
    // A pause between polls; returns at once when the link is being stopped, and a stop that
    // comes during a long pause ends it within 200 ms (long pauses are slept in slices).
    void pause(unsigned long ms);
    // True when the link is being stopped: poll loops give up as on a time-out.
    bool stopping() const;

    XBPIComm* link() const { return comm_; }
    XBPIDriverFace* driver() const { return driver_; }
    KXScaleDriverStatus& status() const { return driver_->driverStatus(); }

private:
    XBPIComm* comm_ = nullptr;
    XBPIDriverFace* driver_;
};

std::ostream& operator<<(std::ostream& os, const XBPICommand& cmd);

#endif
