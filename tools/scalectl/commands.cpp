#include "commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "bus.h"
#include "decode.h"
#include "failure.h"
#include "interrupt.h"
#include "ipcsem.h"
#include "kxconfig.h"
#include "kxdrvsta.h"
#include "kxexc.h"
#include "kxfile.h"
#include "kxrequestwatch.h"
#include "kxrsc.h"
#include "monitor.h"
#include "platform.h"
#include "ports.h"
#include "records_commands.h"
#include "session.h"
#include "xbpitele.h"

namespace scalectl {

std::string scaleErrorText(int code) {
    // A refusal's code is one byte on the wire; the codec knows the texts.
    return XBPITeleBlock::errorCodeText(static_cast<unsigned char>(code));
}

namespace {

using Clock = std::chrono::steady_clock;

// Which error states end a wait as a failure.
enum class FailOn {
    CommandError,  // 0 command failed, 4 command threw
    Thrown,        // only 4: the calibration reports its own failures in its record
    Nothing        // monitor: error states are shown, not fatal
};

// One wait for one result, begun before the request, so that an error state raised by the
// request can be told from one that the scale had before.
class Wait {
public:
    Wait(KXScaleDriverStatus& status, double timeoutSeconds, std::string command, std::string missing)
        : watch_(status),
          timeout_(timeoutSeconds),
          deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds))),
          command_(std::move(command)),
          missing_(std::move(missing)) {}

    void until(const std::function<bool()>& done, FailOn failOn = FailOn::CommandError) {
        for (;;) {
            if (done()) return;
            if (interrupted()) throw Failure(kExitInterrupted, command_ + ": interrupted");
            int code = 0;
            const bool fresh = watch_.freshError(code);
            // The scale's refusal code stays after the error state 0 that came with it is dropped
            // by the next clean status, so it is looked at on its own.
            int refusal = 0;
            if (failOn == FailOn::CommandError && watch_.freshRefusal(refusal))
                throw runFailure(command_ + ": the scale refused it with error " + std::to_string(refusal) + " (" +
                                 scaleErrorText(refusal) + ")");
            if (fresh && ((code == EErrCommandThrew && failOn != FailOn::Nothing) ||
                          (code == EErrCommandFailed && failOn == FailOn::CommandError)))
                throw runFailure(command_ + ": the driver reports error state " + std::to_string(code) + " (" +
                                 kxDriverErrorMeaning(code) + ")" +
                                 (code == EErrCommandThrew ? "; the driver dropped the command, see its log" : ""));
            const Clock::time_point now = Clock::now();
            if (now >= deadline_) {
                std::string what = command_ + ": " + missing_ + " within " + secondsText(timeout_);
                if (watch_.status().error(code))
                    what += " (error state " + std::to_string(code) + ": " + kxDriverErrorMeaning(code) + ")";
                throw runFailure(what);
            }
            watch_.waitForNews(std::min(deadline_, now + kInterruptCheck));
        }
    }

private:
    KXRequestWatch watch_;
    double timeout_;
    Clock::time_point deadline_;
    std::string command_;
    std::string missing_;
};

// The wall-clock time of a weight, from the moment the driver posted it.
std::chrono::system_clock::time_point postedAt(const KXWeighSample& s) {
    const auto age = std::chrono::steady_clock::now() - s.setAt;
    return std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
}

std::uint64_t lastSequence(KXScaleDriverStatus& status) {
    KXWeighSample s;
    return status.weighSample(s) ? s.sequence : 0;
}

struct Context {
    Session& session;
    Output& out;
    double timeout;
    KXScaleDriver& driver() { return session.driver(); }
    KXScaleDriverStatus& status() { return session.status(); }
};

// The driver posts a tare only when it differs from the one it posted last, starting from zero:
// no tare in the status means the scale's tare is still that zero, in the unit of the weights.
void readTare(KXScaleDriver& driver, VTValueAndUnit& value, KXAbstractScale::diTaraT& kind) {
    if (driver.tare(value, kind)) return;
    KXWeighSample s;
    value = driver.status_.weighSample(s) ? VTValueAndUnit(0.0, s.value.unit(), s.value.decimals()) : VTValueAndUnit(0);
    kind = KXAbstractScale::ENoTara;
}

// The weight with its time, the tare in force and the error state.
}  // namespace

Reading readingOf(KXScaleDriver& driver, const KXWeighSample& s) {
    Reading r;
    r.value = s.value;
    r.stable = s.stable;
    r.sequence = s.sequence;
    r.time = postedAt(s);
    readTare(driver, r.tare, r.tareKind);
    r.hasError = driver.status_.error(r.error);
    return r;
}

namespace {

// A fresh weight is one the scale measured after the request. The first weight posted after it
// may come from the exchange that was already on the line, which the scale answered with the
// load it had before; the driver sends one exchange at a time, so the second was asked for after
// the request.
void weigh(Context& c, bool stable) {
    const std::uint64_t seen = lastSequence(c.status());
    Wait wait(c.status(), c.timeout, "weigh", stable ? "no fresh stable weight" : "no fresh weight");
    c.driver().weighRq();
    KXWeighSample s;
    wait.until([&] { return c.status().weighSample(s) && s.sequence >= seen + 2 && (s.stable || !stable); });
    c.out.weight(readingOf(c.driver(), s));
}

void zero(Context& c) {
    Wait wait(c.status(), c.timeout, "zero", "no confirmation of the zero");
    c.driver().zeroRq();
    wait.until([&] { return c.driver().zero(); });
    c.out.done("zero");
}

// Waits for the tare that a request dropped and its command posts again.
void showTare(Context& c, Wait& wait, const VTValueAndUnit* asGiven = nullptr) {
    VTValueAndUnit value;
    KXAbstractScale::diTaraT kind = KXAbstractScale::ENoTara;
    wait.until([&] { return c.driver().tare(value, kind); });
    c.out.tare(value, kind, asGiven);
}

void tare(Context& c, const std::optional<VTValueAndUnit>& preset) {
    Wait wait(c.status(), c.timeout, "tare", "no tare confirmed");
    if (preset)
        c.driver().tareRq(*preset);
    else
        c.driver().tareRq();
    showTare(c, wait, preset ? &*preset : nullptr);
}

void clearTare(Context& c) {
    Wait wait(c.status(), c.timeout, "clear-tare", "no cleared tare confirmed");
    // A tare of zero is how the driver interface spells "clear".
    c.driver().tareRq(VTValueAndUnit(0));
    showTare(c, wait);
}

std::string readSerial(Context& c) {
    Wait wait(c.status(), c.timeout, "serial", "no serial number");
    c.driver().serialNoRq();
    RWCString number;
    wait.until([&] { return c.driver().getSerialNo(number); });
    return number.str();
}

void serial(Context& c) { c.out.serial(readSerial(c)); }

void reset(Context& c) {
    Wait wait(c.status(), c.timeout, "reset", "no confirmation of the reset");
    c.driver().resetRq();
    wait.until([&] { return c.driver().reset(); });
    c.out.done("reset");
}

// For requests whose result the status does not carry (error reset, keys, tare read-back): two
// fresh weights after the request show that the link has run past it, so the driver can be
// deleted without dropping it unrun. A scale that stays in error sends no weight, and the wait
// says so.
void untilLinkPassed(Context& c, const std::string& command, const std::function<void()>& request) {
    const std::uint64_t seen = lastSequence(c.status());
    Wait wait(c.status(), c.timeout, command, "no weight from the scale after the request (is it still in error?)");
    request();
    wait.until([&] { return lastSequence(c.status()) >= seen + 2; });
}

void tareValues(Context& c) {
    // The read posts the tare only when it changed, so once it has run the status holds it.
    untilLinkPassed(c, "tare-values", [&] { c.driver().getTare(); });
    VTValueAndUnit value;
    KXAbstractScale::diTaraT kind;
    readTare(c.driver(), value, kind);
    c.out.tare(value, kind);
}

// A progress mark on a terminal's standard error while the calibration runs.
class Progress {
public:
    Progress(bool show) : show_(show && stderrIsTerminal()), start_(Clock::now()) {}
    ~Progress() { clear(); }
    void tick() {
        if (!show_) return;
        const long s = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_).count());
        if (s == shownSeconds_) return;
        shownSeconds_ = s;
        static const char spin[] = "|/-\\";
        std::fprintf(stderr, "\rcalibrating %c %ld s\x1b[K", spin[s % 4], s);
        std::fflush(stderr);
        open_ = true;
    }
    void clear() {
        if (!open_) return;
        std::fprintf(stderr, "\r\x1b[K");
        std::fflush(stderr);
        open_ = false;
        shownSeconds_ = -1;
    }

private:
    bool show_;
    Clock::time_point start_;
    long shownSeconds_ = -1;
    bool open_ = false;
};

void calibrate(Context& c, int mode, const std::optional<VTValueAndUnit>& weight, bool adjust) {
    KXScaleDriverStatus& st = c.status();
    auto record = [&st] { return st.calibration(); };
    CalibrationOutcome outcome;
    Progress progress(!c.out.json());
    auto notePrompt = [&](const KXCalibrationStatus& r) {
        const std::string text = r.promptText.str();
        if (text.empty() || (!outcome.prompts.empty() && outcome.prompts.back() == text)) return;
        outcome.prompts.push_back(text);
        progress.clear();
        c.out.prompt(text);
    };

    Wait wait(st, c.timeout, "calibrate", "the calibration did not end");
    c.driver().calRq(mode, weight ? *weight : VTValueAndUnit(0), adjust);
    wait.until(
        [&] {
            notePrompt(record());
            progress.tick();
            return c.driver().cal();
        },
        FailOn::Thrown);
    progress.clear();

    const KXCalibrationStatus r = record();
    notePrompt(r);
    outcome.finished = r.calState == ECalFinished;
    outcome.planned = r.plannedValue;
    outcome.weight = weight;
    outcome.delta = r.deltaValue;
    outcome.result = r.resultText.str();
    c.out.calibration(outcome);
    if (!outcome.result.empty()) {
        std::string line = outcome.result;  // catalog texts may span lines; a failure is one line
        for (char& ch : line)
            if (ch == '\n') ch = ' ';
        throw runFailure("calibrate: the calibration failed: " + line);
    }
}

// The line as a record names it: the device (or the simulated scale) and the scale number.
LineFacts lineFacts(const GlobalOptions& g) {
    LineFacts f;
    f.scale = g.device.empty() ? "simulated" : g.device;
    if (!g.scale.empty()) f.scale += "#" + g.scale;
    f.modulePath = resolveModulePath(g.module);
    return f;
}

// As weigh --stable, but refused, and nothing stored, while the scale is in an error state or
// calibrating, and for a weight that comes with an error state.
void registerWeight(Context& c, StoreSession& store, LineFacts facts) {
    int code = 0;
    if (c.status().error(code))
        throw runFailure("register: the scale shows error state " + std::to_string(code) + " (" +
                         kxDriverErrorMeaning(code) + "); not registered");
    if (c.status().scaleCalibrating()) throw runFailure("register: the scale is calibrating; not registered");
    facts.serial = readSerial(c);
    const std::uint64_t seen = lastSequence(c.status());
    Wait wait(c.status(), c.timeout, "register", "no stable weight (not registered)");
    c.driver().weighRq();
    KXWeighSample s;
    wait.until([&] { return c.status().weighSample(s) && s.sequence >= seen + 2 && s.stable; });
    const Reading r = readingOf(c.driver(), s);
    if (r.hasError)
        throw runFailure("register: the weight came with error state " + std::to_string(r.error) + " (" +
                         kxDriverErrorMeaning(r.error) + "); not registered");
    store.registerReading(r, facts, c.out);
}

void demo(Context& c) {
    Session& s = c.session;
    Output& out = c.out;
    out.note("A tour on the simulated scale: each step is one scalectl command.");

    out.step("weigh", "1.250 kg are put on the scale; the first fresh stable weight (scalectl weigh --stable):");
    s.simulate("load 1.250 kg");
    weigh(c, true);

    out.step("tare", "Tare: the load on the scale becomes the tare (scalectl tare):");
    tare(c, std::nullopt);

    out.step("net", "0.750 kg more are put on; the weight is now net (scalectl weigh --stable):");
    s.simulate("load 2.000 kg");
    weigh(c, true);

    out.step("preset-tare", "A preset tare typed in instead (scalectl tare 0.5 kg):");
    tare(c, VTValueAndUnit(0.5, "kg", 3));

    out.step("tare-values", "The tare read back from the scale (scalectl tare-values):");
    tareValues(c);

    out.step("clear-tare", "The tare cleared (scalectl clear-tare):");
    clearTare(c);

    out.step("zero", "Everything taken off, then zero (scalectl zero):");
    s.simulate("load 0");
    zero(c);

    out.step("serial", "The scale's serial number (scalectl serial):");
    serial(c);

    out.step("calibrate", "An internal calibration with adjustment (scalectl calibrate --mode 0 --adjust):");
    calibrate(c, 0, std::nullopt, true);

    out.note("\nOn a real scale add --device, e.g. scalectl --device /dev/ttyUSB0 weigh; "
             "'scalectl ports' lists the serial devices.");
}

int decodeCommand(const CommandOptions& o, Output& out) {
    std::vector<decode::Chunk> chunks;
    if (!o.file.empty()) {
        // Frames are searched byte by byte; a bound keeps a huge capture from running for ever,
        // and only a regular file is read, so that a FIFO or a device cannot hold the program.
        constexpr std::size_t kMaxInput = 4u << 20;
        std::string data, why;
        if (!kxReadRegularFile(o.file, kMaxInput, data, why)) {
            if (why.rfind("is larger", 0) == 0)
                throw runFailure("decode: " + o.file + " " + why + "; cut out the part to read");
            throw usageError("decode: cannot read " + o.file + ": " + why);
        }
        std::istringstream text(data);
        chunks = decode::parseInput(text);
        if (chunks.empty()) throw runFailure("decode: no frames in " + o.file);
    } else {
        chunks = decode::parseHexWords(o.hex);
    }
    bool allValid = true;
    for (const decode::Item& item : decode::decodeChunks(chunks)) {
        out.item(item);
        allValid = allValid && item.kind == decode::ItemKind::Telegram;
    }
    out.flush();
    // Hex typed by hand that is no valid frame is a failed decode; a trace with damaged frames
    // is still a trace that was read.
    return (!allValid && o.file.empty()) ? kExitFailed : kExitDone;
}

int portsCommand(Output& out) {
    const std::vector<PortInfo> ports = listPorts();
    for (const PortInfo& p : ports) out.port(p);
    if (ports.empty())
        out.note("no serial devices found (a USB adapter appears as /dev/ttyUSB0 or /dev/ttyACM0 once plugged in)");
    out.flush();
    return kExitDone;
}

}  // namespace

int runCommand(const CommandLine& cl, Output& out) {
    const CommandOptions& o = cl.command;
    if (o.command == Command::Decode) return decodeCommand(o, out);
    if (o.command == Command::Ports) return portsCommand(out);
    if (o.command == Command::Scan) return scanCommand(cl, out);
    // A monitor follows moving weights: the driver runs a pass's weighing at once, unless the
    // configuration file says fastMoving = false (docs/scalectl.md).
    if (o.command == Command::Monitor) KXConfig::setDefault("DRIVERS", "XBPI", "fastMoving", "true");
    if (o.command == Command::Monitor && cl.global.scales.size() > 1) return busMonitorCommand(cl, out);

    if (o.command == Command::RecordsShow || o.command == Command::RecordsVerify || o.command == Command::RecordsEvents)
        return recordsCommand(o, out);

    configureHost(cl.global);
    // The store first: one that is refused costs no weighing, and no change goes unrecorded.
    std::unique_ptr<StoreSession> store;
    if (!o.store.empty()) store = std::make_unique<StoreSession>(o, resolveModulePath(cl.global.module));
    Session session(cl.global);
    Context c{session, out, cl.global.timeoutSeconds.value_or(defaultTimeoutSeconds(o.command))};
    switch (o.command) {
    case Command::Weigh: weigh(c, o.stable); break;
    case Command::Monitor:
        out.monitorFormat(o.monitorFormat, o.timestamps);
        monitorScales({MonitoredScale{&session.driver(), 0, session.port()}}, session.device(), o, c.timeout, out);
        break;
    case Command::Zero: zero(c); break;
    case Command::Tare: tare(c, o.value); break;
    case Command::ClearTare: clearTare(c); break;
    case Command::TareValues: tareValues(c); break;
    case Command::Serial: serial(c); break;
    case Command::Reset: reset(c); break;
    case Command::ErrorReset:
        untilLinkPassed(c, "error-reset", [&] { c.driver().errorResetRq(); });
        out.done("error-reset");
        break;
    case Command::Keys:
        untilLinkPassed(c, o.keysOn ? "keys on" : "keys off", [&] {
            if (o.keysOn)
                c.driver().KeysOn();
            else
                c.driver().KeysOff();
        });
        if (store) {
            LineFacts facts = lineFacts(cl.global);
            facts.serial = readSerial(c);
            store->recordEvent(facts, "keys", o.keysOn ? "on" : "off", o.keysOn ? "keys unlocked" : "keys locked");
        }
        out.done(o.keysOn ? "keys on" : "keys off");
        break;
    case Command::Calibrate:
        if (!store) {
            calibrate(c, o.calMode, o.value, o.adjust);
            break;
        }
        {
            // The event is kept whatever the outcome: a failed calibration was carried out too.
            LineFacts facts = lineFacts(cl.global);
            facts.serial = readSerial(c);
            const std::string mode = "mode " + std::to_string(o.calMode) + (o.adjust ? ", adjusted" : ", measured only");
            try {
                calibrate(c, o.calMode, o.value, o.adjust);
            } catch (const Failure& f) {
                if (f.code() != kExitInterrupted) store->recordEvent(facts, "calibration", mode, std::string("failed: ") + f.what());
                throw;
            }
            store->recordEvent(facts, "calibration", mode, "finished");
        }
        break;
    case Command::Register: registerWeight(c, *store, lineFacts(cl.global)); break;
    case Command::Demo: demo(c); break;
    case Command::Decode:
    case Command::Ports:
    case Command::Scan:
    case Command::RecordsShow:
    case Command::RecordsVerify:
    case Command::RecordsEvents: break;
    }
    return kExitDone;
}

}  // namespace scalectl
