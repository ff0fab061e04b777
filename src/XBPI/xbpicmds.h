// The concrete commands: weighing (zero, tare, weigh, tare read-back) and device control (scale
// switch, reset, error reset, keys, serial number, display). Each is one conversation with the
// scale, run on the link's thread by XBPICommand::execute.
#ifndef XBPI_XBPICMDS_H
#define XBPI_XBPICMDS_H

#include "rwcstring.h"
#include "vtvalue.h"
#include "xbpicmd.h"

// Zero with confirmation, then the zero state.
class XBPICmdZero : public XBPICommand {
public:
    using XBPICommand::XBPICommand;
    void command() override;
    std::ostream& printName(std::ostream& os) const override { return os << "XBPICmdZero"; }
};

// Tare with the current load, with a preset value, or clear the tare; a confirmed tare is read
// back and posted even when unchanged. While one exists (made, not yet deleted) the link posts no
// tare but a command's read-back (xbpitarerequests.h).
class XBPICmdTare : public XBPICommand {
public:
    enum EMode { ETareLoad = 0, ETarePreset = 1, ETareClear = 2 };

    explicit XBPICmdTare(XBPIDriverFace* driver) : XBPICommand(driver) { driver->tareRequests().begin(); }
    // A zero value clears the tare.
    XBPICmdTare(XBPIDriverFace* driver, const VTValueAndUnit& value)
        : XBPICommand(driver), mode_(value.is0() ? ETareClear : ETarePreset), value_(value) {
        driver->tareRequests().begin();
    }
    ~XBPICmdTare() override { driver()->tareRequests().end(); }

    void command() override;
    std::ostream& printName(std::ostream& os) const override { return os << "XBPICmdTare"; }

    void tare();
    void tare(const VTValueAndUnit& value);
    void clearTare();

private:
    void readBack(std::unique_ptr<XBPITelegram> reply, const char* failure);
    // `value` converted to the unit the scale weighs in, into `sent`; false, with a level-0
    // line and error state 0, when it cannot be sent: its unit does not convert, the scale's
    // unit is not known yet, or the value format cannot carry the number.
    bool inScaleUnit(const VTValueAndUnit& value, VTValueAndUnit& sent);

    int mode_ = ETareLoad;
    VTValueAndUnit value_;
};

// Status and weight, posted by the dispatcher. When every attempt failed the weight in the status
// is dropped, so that the host does not go on reading a weight the scale no longer confirms.
class XBPICmdWeigh : public XBPICommand {
public:
    using XBPICommand::XBPICommand;
    void command() override;
    std::ostream& printName(std::ostream& os) const override { return os << "XBPICmdWeigh"; }

protected:
    void attemptsUsedUp() override;
};

// Tare values, posted only when they changed.
class XBPICmdGetTare : public XBPICommand {
public:
    using XBPICommand::XBPICommand;
    void command() override;
    std::ostream& printName(std::ostream& os) const override { return os << "XBPICmdGetTare"; }
};

class XBPICmdReset : public XBPICommand {
public:
    using XBPICommand::XBPICommand;
    void command() override;
    std::ostream& printName(std::ostream& os) const override { return os << "XBPICmdReset"; }
};

// An acknowledged error reset is followed at once by a status and weight read.
class XBPICmdErrorReset : public XBPICommand {
public:
    using XBPICommand::XBPICommand;
    void command() override;
    std::ostream& printName(std::ostream& os) const override { return os << "XBPICmdErrorReset"; }
};

class XBPICmdKeys : public XBPICommand {
public:
    XBPICmdKeys(XBPIDriverFace* driver, bool on) : XBPICommand(driver), on_(on) {}
    void command() override;
    std::ostream& printName(std::ostream& os) const override { return os << "XBPICmdKeys"; }

private:
    bool on_;
};

class XBPICmdSerialNo : public XBPICommand {
public:
    using XBPICommand::XBPICommand;
    void command() override;
    std::ostream& printName(std::ostream& os) const override { return os << "XBPICmdSerialNo"; }
};

// The scale switch and the display commands send nothing to the scale; the scale is addressed
// by every request itself (its scale number), and the driver drives no display.
class XBPICmdSetScale : public XBPICommand {
public:
    using XBPICommand::XBPICommand;
    void command() override;
    std::ostream& printName(std::ostream& os) const override { return os << "XBPICmdSetScale"; }
};

class XBPICmdClearDisplay : public XBPICommand {
public:
    using XBPICommand::XBPICommand;
    void command() override;
    std::ostream& printName(std::ostream& os) const override { return os << "XBPICmdClearDisplay"; }
};

class XBPICmdDisplay : public XBPICommand {
public:
    XBPICmdDisplay(XBPIDriverFace* driver, const RWCString& text) : XBPICommand(driver), text_(text) {}
    void command() override;
    std::ostream& printName(std::ostream& os) const override { return os << "XBPICmdDisplay"; }

private:
    RWCString text_;
};

#endif
