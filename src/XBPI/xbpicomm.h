// The link: the serial line to one scale, the stack of pending commands and the communication
// thread ("XBPICommThread") that runs them. Every exchange with the scale happens on that thread.
#ifndef XBPI_XBPICOMM_H
#define XBPI_XBPICOMM_H

#include <atomic>
#include <memory>
#include <ostream>

#include "ipcsem.h"
#include "kxserial.h"
#include "kxthread.h"
#include "vtadt.h"
#include "vtvalue.h"
#include "xbpiface.h"
#include "xbpitarerequests.h"
#include "xbpitele.h"

class XBPIComm;

// A command as the link sees it: the link binds it (comm), runs it (execute) and names it in its
// trace lines. The commands implement it (XBPICommand); the link knows nothing else of them.
class XBPIQueuedCommand {
public:
    virtual ~XBPIQueuedCommand() = default;
    virtual void comm(XBPIComm* link) = 0;
    // True when the command's conversation ended without a failure of the line.
    virtual bool execute() = 0;
    virtual std::ostream& printName(std::ostream& os) const = 0;
};

std::ostream& operator<<(std::ostream& os, const XBPIQueuedCommand& cmd);

// The link's timing on the line, published with the port's settings for the host's lines
// (shared lines, network lines) and read by the commands: a reply counts as missing after three
// reads of 10 ms (in the host's unit) that bring nothing; the link gives its thread 10 s to stop.
constexpr KXLineTiming kXBPILineTiming{3, 10, 10000};

class XBPIComm {
public:
    static constexpr std::size_t kStackPlaces = 100;

    // Opens the serial port of the driver's port number and starts the thread; returns once the
    // thread runs. Throws what the host throws when the port cannot be opened.
    explicit XBPIComm(XBPIDriverFace* driver);
    // A link with its serial port but without a thread yet: start() starts it, or the owner runs
    // passes and commands on its own thread (tests and tools that go step by step).
    struct NoThread {};
    XBPIComm(XBPIDriverFace* driver, NoThread);
    // Starts the thread and returns once it runs. Lets the driver hold the link before its thread
    // exists, since the thread's first idle pass already asks the driver for a weighing.
    void start();
    XBPIComm(const XBPIComm&) = delete;
    XBPIComm& operator=(const XBPIComm&) = delete;
    // Stops the thread (the command in progress ends first) and releases everything.
    virtual ~XBPIComm();

    // Queues a command, taking ownership; the newest runs first. Callable from any thread.
    // Throws VTADTException when 100 commands are pending; the command is then released.
    void sendCmd(std::unique_ptr<XBPIQueuedCommand> cmd);

    // Framing (communication thread only).
    void sendRequest(XBPITelegram* request);
    static unsigned char calcBCC(const unsigned char* bytes, unsigned char n);
    char readChar();
    std::unique_ptr<XBPITelegram> readTelegram(unsigned char length);
    int handleXBPITelegram(unsigned char length);

    // Turns a received telegram into the driver's weight, tare and error state. A status with
    // the error bit, or a gross or net value that is not a finite number, drops the weight.
    void dispatch(const XBPITelegram* telegram);
    // The same for the reply to a weighing (EReqAll), which must carry the weight: a reply
    // without a valid one (an error answer, a damaged telegram, a status alone) drops it too.
    void dispatchWeighing(const XBPITelegram* telegram);
    // True, once, when the status in the reply to one of the first weighings after the link's
    // start shows a scale in calibration mode that no calibration of this driver started (an
    // earlier host left it so); logged at level 0. The weighing then has the scale leave it.
    bool calibrationLeftOver(const XBPITelegram* telegram);

    // The address that every request from now on carries (0: none); the driver checks it
    // (XBPITelegram::addressOfScaleNumber). Callable from any thread.
    void useAddress(unsigned char address) { address_.store(address); }
    unsigned char address() const { return address_.load(); }

    void setForceTare(bool force) { forceTare_ = force; }
    XBPIDriverFace* driver() const { return driver_; }
    // True once stop() (or the destructor) has asked the thread to stop; commands then give up
    // their waits and polls as on a time-out.
    bool stopRequested() const { return stop_.load(); }
    std::size_t pendingCommands();

    // One pass of the communication thread's loop after its stop check: the link state of the
    // previous pass in (0, or EError to recover from a reception error), the new one out.
    int pass(int linkState);
    // Asks the thread to stop and waits for its end, 10000 ms at most (setStopWaitMs); true when it has ended
    // (or never ran). Idempotent; the destructor calls it too.
    bool stop();
    // After a stop() that timed out: waits for the thread's end without a limit, logging every
    // time another stop wait has passed.
    void waitForThreadEnd();
    // How long stop() waits; hosts keep the default, tests shorten it to reach the time-out.
    void setStopWaitMs(unsigned long ms) { stopWaitMs_ = ms; }
    unsigned long stopWaitMs() const { return stopWaitMs_; }

    enum { EOk = 0, EError = 4 };

    // The serial read time-out, in the host's unit (setusReadTimeOut).
    static constexpr unsigned short kReadTimeOut = kXBPILineTiming.readTimeOut;
    // [DRIVERS/XBPI] fastMoving and idleReadMs as this link read them at its construction.
    bool fastMoving() const { return fastMoving_; }
    unsigned short idleReadTimeOut() const { return idleReadTimeOut_; }

private:
    void initIO();
    static void commThread(void* link);
    void run();
    void runCommand(std::unique_ptr<XBPIQueuedCommand> cmd);
    std::unique_ptr<XBPIQueuedCommand> takeCommand();
    // The pass's read for a telegram nobody asked for, within idleReadTimeOut_.
    char readIdle();
    void queueWeighing();
    void queueErrorReset();
    KXScaleDriverStatus& status() const { return driver_->driverStatus(); }
    enum WeightOutcome { ENoWeight, EWeightPosted, EWeightDropped };
    WeightOutcome dispatchTelegram(const XBPITelegram* telegram);
    static bool hasMalformedStatus(const XBPITelegram* telegram);
    void noteCalibrating(const XBPITelegram* telegram);

    std::unique_ptr<CIOConfig> config_;
    std::unique_ptr<CBasisIO> port_;
    std::unique_ptr<Thread> thread_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned char> address_{0};
    ipcEventSemaphore event_;
    XBPIDriverFace* driver_;
    ipcMutexSemaphore stackMutex_;
    VTBoundedStack<std::unique_ptr<XBPIQueuedCommand>, kStackPlaces> stack_;
    bool stopped_ = false;
    bool threadEnded_ = true;
    unsigned long stopWaitMs_ = kXBPILineTiming.stopLimitMs;
    bool forceTare_ = false;
    VTValueAndUnit lastTare_{0};
    int lastTareType_ = 0;
    // Until the first weight after the link's start (communication thread only).
    bool calibrationCheckArmed_ = true;
    // A pass that finds no command runs the weighing it queues at once, not in the next pass.
    bool fastMoving_ = false;
    // The RS485 echo setting of this link's port, read when the link is built.
    bool rs485_ = false;
    unsigned short idleReadTimeOut_ = kReadTimeOut;
};

#endif
