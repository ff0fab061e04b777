// The driver: initInstance, destruction, the requests and the capability answers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kxexc.h"
#include "kxserialbackend.h"
#include "step_driver.h"
#include "xbpicalib.h"

using namespace xbpitest;

namespace {

// Counts the host's weigh calls that initInstance makes.
class CountingDriver : public XBPITerm {
public:
    // Counts first and then passes the call on unchanged, so initInstance sees the real driver's
    // answers. This works because initInstance asks for the weight through this virtual method.
    bool weigh(VTValueAndUnit& value, bool stableOnly) override {
        ++weighCalls;
        return XBPITerm::weigh(value, stableOnly);
    }
    std::atomic<int> weighCalls{0};
};

// Members are destroyed in reverse order: the gate, then the driver, then log, sleeps and peer.
// The driver's destructor waits for the communication thread, so that thread still has its port
// and the recorders up to its end. Keep new helpers that the thread uses above the driver.
class Lifecycle : public ::testing::Test {
protected:
    Lifecycle() { peer.setDefault(frame(ack())); }  // answers everything, posts no weight
    // A weighing answered without a weight drops the weight in the status; tests that post one
    // themselves hold the thread's weighings until the gate opens.
    void holdWeighings() { weighings = std::make_unique<RequestGate>(peer, req::all); }

    ScriptedPeer peer;
    SleepRecorder sleeps;
    LogCapture log;
    // Held by pointer so that a test can end the driver's life itself, with reset() or by handing
    // it to a background deletion, and then check the log while the fixture still exists.
    std::unique_ptr<CountingDriver> driver = std::make_unique<CountingDriver>();
    // After the driver, so that it goes first: a thread held in the gate is let go before the
    // driver's deletion waits for it (else the deletion waits out the gate's own 30 s).
    std::unique_ptr<RequestGate> weighings;
};

// The weight is in the status before initInstance starts, so the first of its weigh calls succeeds
// and no pause follows. The gate keeps the thread's own weighing from being answered with a bare
// acknowledgement, which would drop that weight again.
TEST_F(Lifecycle, WeightAlreadyThereReturnsWithoutSleeping) {
    holdWeighings();
    driver->status_.setWeighValue(VTValueAndUnit(1.0, "kg", 3), true);
    driver->initInstance();
    EXPECT_EQ(driver->weighCalls, 1);
    EXPECT_TRUE(sleeps.sleeps().empty());
    EXPECT_TRUE(log.has("XBPIComm::sendCmd(cmd = XBPICmdSetScale)"));
    EXPECT_TRUE(log.has("XBPIComm::sendCmd(cmd = XBPICmdWeigh)"));
}

TEST_F(Lifecycle, WeightAtTheTenthCallReturnsAfterNineSleeps) {
    holdWeighings();
    // A pause is already in the record when this hook runs. At the ninth pause the size is 9, the
    // weight is posted, and the tenth weigh call finds it: ten calls with nine pauses between
    // them.
    sleeps.onSleep([this](unsigned long) {
        if (sleeps.sleeps().size() == 9) driver->status_.setWeighValue(VTValueAndUnit(2.0, "kg", 3), true);
    });
    driver->initInstance();
    EXPECT_EQ(driver->weighCalls, 10);
    EXPECT_EQ(sleeps.sleeps(), std::vector<unsigned long>(9, 100));
}

// The waiting loop pauses between calls and not after the last one, so ten failed calls give nine
// pauses of 100. No gate is needed here, since the peer's default acknowledgement carries no
// weight and the status stays without one.
TEST_F(Lifecycle, NoWeightThrowsAfterTenCallsAndLeavesTheLinkRunning) {
    try {
        driver->initInstance();
        FAIL() << "no exception";
    } catch (const KXScaleException& e) {
        EXPECT_EQ(e.type(), 15);
        EXPECT_STREQ(e.what(), "Timeout when trying to get weighing value");
        EXPECT_STREQ(e.file(), "src/XBPI/xbpiterm.cpp");
    }
    EXPECT_EQ(driver->weighCalls, 10);
    EXPECT_EQ(sleeps.sleeps(), std::vector<unsigned long>(9, 100));
    // The exception reports a missing weight, not a dead line: the link made before the wait stays
    // in place. Two requests beyond the count taken here show that its thread goes on sending
    // after the throw.
    ASSERT_NE(driver->link(), nullptr);
    std::size_t before = peer.requests().size();
    EXPECT_TRUE(peer.waitForRequests(before + 2));  // the thread still polls

    driver.reset();  // and it can be stopped
    EXPECT_TRUE(log.has("XBPIComm::commThread(): dying"));
    // This message would mean that the thread missed the stop limit, so its absence shows that the
    // thread ended in time.
    EXPECT_FALSE(log.has("XBPIComm::~XBPIComm() XBPICommThread thread don't stop!!!!"));
}

// A thread that does not stop within the destructor's limit (here held inside a write) must keep
// everything it uses: the destructor waits on instead of freeing the link and the status.
TEST_F(Lifecycle, ThreadThatOutlivesTheStopLimitIsWaitedFor) {
    // Two gates are used in turn. The first holds the weighings so that the posted weight survives
    // until initInstance returns; it is then removed, and the second one catches whichever request
    // the thread writes next. The stop limit is cut to 20 so that the destructor runs into it
    // quickly.
    holdWeighings();
    driver->status_.setWeighValue(VTValueAndUnit(1.0, "kg", 3), true);
    driver->initInstance();
    driver->link()->setStopWaitMs(20);
    weighings.reset();

    RequestGate gate(peer);
    // The deletion may start only once the thread really sits inside a write. Otherwise the thread
    // could notice the stop between two requests and end within the limit, and the message awaited
    // below would not appear.
    ASSERT_TRUE(gate.waitUntilHeld());
    // The destructor blocks until the thread ends, and the thread ends only after gate.open().
    // Deleting on the test's own thread would therefore block before reaching that call.
    DeletionInBackground<CountingDriver> deletion(driver);
    ASSERT_TRUE(log.waitFor("XBPITerm::~XBPITerm() the communication thread has not stopped in time"));
    // The limit has passed, as the message shows, yet the deletion is still under way: running out
    // of time leads to a log line and further waiting, not to freeing the link.
    EXPECT_FALSE(deletion.done());

    // Opening the gate lets the held write return. The thread then sees the stop request, logs its
    // end, and the waiting destructor can finish.
    gate.open();
    deletion.join();
    EXPECT_TRUE(deletion.done());
    EXPECT_TRUE(log.has("XBPIComm::commThread(): dying"));
}

// The link and its port are made by initInstance, not by the constructor. A driver deleted before
// that has no thread to wait for, and its destructor must cope with a null link.
TEST_F(Lifecycle, DestructionBeforeInitInstanceHasNoLinkToStop) {
    driver.reset();
    EXPECT_TRUE(log.has("XBPITerm::~XBPITerm()"));
    EXPECT_FALSE(log.has("XBPIComm::~XBPIComm()"));
    EXPECT_EQ(peer.portsOpened(), 0u);
}

// The same pointer and one opened port show that the second call neither replaces the link nor
// opens the port again. The gate stays closed throughout, so the posted weight satisfies both
// calls.
TEST_F(Lifecycle, SecondInitInstanceKeepsTheRunningLink) {
    holdWeighings();
    driver->status_.setWeighValue(VTValueAndUnit(1.0, "kg", 3), true);
    driver->initInstance();
    XBPIComm* first = driver->link();
    driver->initInstance();
    EXPECT_EQ(driver->link(), first);
    EXPECT_EQ(peer.portsOpened(), 1u);
    EXPECT_TRUE(log.has("XBPITerm::initInstance() called again: the running link is kept"));
}

// A link that is already running must not count as success. The second call reuses it but goes
// through the whole wait again; returning early would tell the host that a weight exists when none
// does.
TEST_F(Lifecycle, SecondInitInstanceAfterATimeOutWaitsAndThrowsAgain) {
    EXPECT_THROW(driver->initInstance(), KXScaleException);
    // Both records are emptied so that the ten calls and nine pauses expected below belong to the
    // second initInstance alone.
    sleeps.clear();
    driver->weighCalls = 0;
    try {
        driver->initInstance();
        FAIL() << "a second initInstance without a weight returned normally";
    } catch (const KXScaleException& e) {
        EXPECT_EQ(e.type(), KXScaleException::ETimeout);
        EXPECT_STREQ(e.what(), "Timeout when trying to get weighing value");
    }
    EXPECT_EQ(driver->weighCalls, 10);
    EXPECT_EQ(sleeps.sleeps(), std::vector<unsigned long>(9, 100));
    EXPECT_EQ(peer.portsOpened(), 1u);
}

// Scale numbers map to address bytes modulo 256; only 1-47 reach one scale each and no type byte.
struct ScaleNumberCase {
    const char* number;
    bool accepted;
    Bytes zeroRequest;  // as sent with that number, when accepted
};

class ScaleNumbers : public ::testing::TestWithParam<ScaleNumberCase> {};

// A refused number must fail before any port is opened, with the number quoted in the message. An
// accepted number is proved on the wire: the driver starts, a zero request is made, and its bytes
// must carry the expected address.
TEST_P(ScaleNumbers, AcceptedWithTheirByteOrRefusedByInitInstance) {
    const ScaleNumberCase& c = GetParam();
    ScriptedPeer peer;
    SleepRecorder sleeps;
    LogCapture log;
    peer.setDefault(frame(ack()));
    // With a scale number set, the address byte stands in front of each request, so the weighing
    // needs one scripted answer per address in the table plus one without address. An unmatched
    // request gets the default acknowledgement, which holds no weight, and initInstance would time
    // out.
    peer.on(req::all, frame(allReply(1.0f)), ScriptedPeer::kAlways);
    peer.on(Bytes{0xC1} + req::all, frame(allReply(1.0f)), ScriptedPeer::kAlways);
    peer.on(Bytes{0xCF} + req::all, frame(allReply(1.0f)), ScriptedPeer::kAlways);
    peer.on(Bytes{0xE0} + req::all, frame(allReply(1.0f)), ScriptedPeer::kAlways);
    peer.on(Bytes{0xFF} + req::all, frame(allReply(1.0f)), ScriptedPeer::kAlways);
    XBPITerm driver;
    driver.scaleNo(c.number);
    if (!c.accepted) {
        try {
            driver.initInstance();
            FAIL() << c.number << " accepted";
        } catch (const KXScaleException& e) {
            EXPECT_EQ(e.type(), KXScaleException::EScaleNumber);
            EXPECT_NE(std::string(e.what()).find(std::string("'") + c.number + "'"), std::string::npos) << e.what();
        }
        EXPECT_EQ(driver.link(), nullptr);
        EXPECT_EQ(peer.portsOpened(), 0u);
        EXPECT_TRUE(log.has(std::string("XBPITerm::initInstance() scale number '") + c.number + "' refused"));
        return;
    }
    // The first weight comes from the thread: each recorded pause waits for it (bounded).
    sleeps.onSleep([&](unsigned long) {
        VTValueAndUnit w;
        // Polls up to 5000 times, 1 ms apart, and stops as soon as the thread has posted a weight.
        // The bound keeps a silent link from hanging the test: initInstance then runs out of calls
        // and throws.
        for (int i = 0; i < 5000 && !driver.weigh(w, false); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    driver.initInstance();
    // The hook refers to the driver, which is destroyed before the sleep recorder, so it is
    // removed once the start is over.
    sleeps.onSleep({});
    peer.clearRecord();
    driver.zeroRq();
    // The thread keeps sending its own weighings, so the zero request need not be the first one
    // recorded. The whole record is searched for an exact match, address byte included.
    EXPECT_TRUE(peer.waitUntil([&](const std::vector<Bytes>& r) {
        for (const Bytes& b : r)
            if (b == c.zeroRequest) return true;
        return false;
    })) << c.number;
}

// The accepted rows fit 0xC0 + n up to 15 and 0xD0 + n from 16 on: 1 gives 0xC1, 16 gives 0xE0, 47
// gives 0xFF. With 48 the sum is 0x100, which no longer fits in a byte. An empty text and "0" both
// mean no address byte, and text that is not wholly a number is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ScaleNumbers,
    ::testing::Values(ScaleNumberCase{"", true, req::zero}, ScaleNumberCase{"0", true, req::zero},
                      ScaleNumberCase{"1", true, Bytes{0xC1} + req::zero},
                      ScaleNumberCase{"15", true, Bytes{0xCF} + req::zero},
                      ScaleNumberCase{"16", true, Bytes{0xE0} + req::zero},
                      ScaleNumberCase{"47", true, Bytes{0xFF} + req::zero}, ScaleNumberCase{"48", false, {}},
                      ScaleNumberCase{"63", false, {}}, ScaleNumberCase{"241", false, {}},
                      ScaleNumberCase{"255", false, {}}, ScaleNumberCase{"257", false, {}},
                      ScaleNumberCase{"abc", false, {}}, ScaleNumberCase{"1x", false, {}},
                      ScaleNumberCase{"-1", false, {}}),
    [](const ::testing::TestParamInfo<ScaleNumberCase>& info) { return "case" + std::to_string(info.index); });

// The address is checked straight after each switch without running the queue, so switch2ScaleNo
// sets it on the link at once. Unlike initInstance, it answers a refused number with a log line
// instead of an exception and keeps the last good address, here 5.
TEST(ScaleSwitch, RefusedNumberKeepsThePreviousAddress) {
    StepDriver s;
    s.driver.scaleNo("5");
    s.driver.switch2ScaleNo();
    EXPECT_EQ(s.link->address(), 5);
    s.driver.scaleNo("48");
    s.driver.switch2ScaleNo();
    EXPECT_EQ(s.link->address(), 5);
    EXPECT_TRUE(s.log.has("XBPITerm::switch2ScaleNo() scale number '48' refused"));
    s.driver.scaleNo("");
    s.driver.switch2ScaleNo();
    EXPECT_EQ(s.link->address(), 0);
}

// The factory's exception passes through initInstance with its own type, and no half-built link
// may remain behind.
TEST_F(Lifecycle, PortThatCannotBeOpenedLeavesNoLink) {
    kxSetSerialFactory([](const CIOConfig&) -> std::unique_ptr<KXSerialBackend> {
        throw KXExternalException("test", 1, nullptr, 0, "no such port");
    });
    EXPECT_THROW(driver->initInstance(), KXExternalException);
    EXPECT_EQ(driver->link(), nullptr);
}

// Requests before initInstance.
struct EarlyCase {
    // The name as the method logs it, which can differ from the method called: weighRq logs itself
    // as internalWeighRq, and both tareRq overloads log the same name.
    const char* op;
    std::function<void(XBPITerm&)> call;
};

class BeforeInitInstance : public ::testing::TestWithParam<EarlyCase> {};

TEST_P(BeforeInitInstance, LogsAndDoesNothing) {
    const EarlyCase& c = GetParam();
    LogCapture log;
    XBPITerm driver;
    driver.status_.setZero(true);
    // Created after setZero so that the preparation is not in its record and the drops counted
    // below come from the request alone.
    StatusRecord posts(driver.status_);
    c.call(driver);
    EXPECT_TRUE(log.has(std::string("XBPITerm::") + c.op + "() not executed, because pComm_ is NULL during constructing"))
        << c.op;
    EXPECT_TRUE(driver.zero()) << c.op;  // nothing dropped
    // Only weighRq drops something: the weight, before it finds no link.
    const std::size_t weightDrops = std::string(c.op) == "internalWeighRq" ? 1 : 0;
    // The total and the count for EDrvWeigh must agree, so any other state dropped by weighRq
    // would show up as a difference.
    EXPECT_EQ(posts.drops(), weightDrops) << c.op;
    EXPECT_EQ(posts.drops(EDrvWeigh), weightDrops) << c.op;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, BeforeInitInstance,
    ::testing::Values(EarlyCase{"zeroRq", [](XBPITerm& d) { d.zeroRq(); }},
                      EarlyCase{"tareRq", [](XBPITerm& d) { d.tareRq(); }},
                      EarlyCase{"tareRq", [](XBPITerm& d) { d.tareRq(VTValueAndUnit(1.0, "kg", 3)); }},
                      EarlyCase{"getTare", [](XBPITerm& d) { d.getTare(); }},
                      EarlyCase{"resetRq", [](XBPITerm& d) { d.resetRq(); }},
                      EarlyCase{"errorResetRq", [](XBPITerm& d) { d.errorResetRq(); }},
                      EarlyCase{"serialNoRq", [](XBPITerm& d) { d.serialNoRq(); }},
                      EarlyCase{"switch2ScaleNo", [](XBPITerm& d) { d.switch2ScaleNo(); }},
                      EarlyCase{"getFromDeviceRq", [](XBPITerm& d) { d.getFromDeviceRq(""); }},
                      EarlyCase{"calRq", [](XBPITerm& d) { d.calRq(0, VTValueAndUnit(), true); }},
                      EarlyCase{"internalWeighRq", [](XBPITerm& d) { d.weighRq(); }}));

// These two are kept out of the table above because they return without the "not executed" line
// when there is no link. The capture exists before the driver, so the constructor must leave
// nothing in it either.
TEST(BeforeInitInstanceKeys, KeysDoNothingSilently) {
    LogCapture log("0");
    XBPITerm driver;
    driver.KeysOn();
    driver.KeysOff();
    EXPECT_TRUE(log.texts().empty());
}

// Requests after initInstance: what they drop and what their command sends first.
struct RequestCase {
    const char* legend;
    std::function<void(XBPITerm&)> call;
    int droppedState;  // -1: none
    // Empty when the command writes nothing, as for switch2ScaleNo.
    Bytes firstRequest;
};

class Requests : public ::testing::TestWithParam<RequestCase> {};

// The state is posted first, so finding it gone afterwards proves that the request dropped it. The
// drop happens in the call itself, before the queued command runs; otherwise the host could take
// an old state for the answer to its new request.
TEST_P(Requests, DropTheirStateAndQueueOneCommand) {
    const RequestCase& c = GetParam();
    StepDriver s;
    if (c.droppedState >= 0) s.driver.status_.setValue(c.droppedState, true);
    if (c.droppedState == EDrvWeigh) s.driver.status_.setWeighValue(VTValueAndUnit(1.0, "kg", 3), true);
    c.call(s.driver);
    if (c.droppedState >= 0) {
        EXPECT_FALSE(s.driver.status_.hasValue(c.droppedState)) << c.legend;
    }
    ASSERT_EQ(s.link->pendingCommands(), 1u) << c.legend;
    // With a plain acknowledgement as the answer to everything, the command can run to its end
    // whatever it sends, and the test looks at its first request.
    s.peer.setDefault(frame(ack()));
    EXPECT_EQ(s.runNext(), c.firstRequest) << c.legend;
}

// The three ways to tare drop three different states: a plain tare EDrvTara, a preset value
// EDrvTara3, and a preset of 0 EDrvTara2, because 0 is sent as a request to clear the tare and not
// as a value.
INSTANTIATE_TEST_SUITE_P(
    All, Requests,
    ::testing::Values(
        RequestCase{"weighRq", [](XBPITerm& d) { d.weighRq(); }, EDrvWeigh, req::all},
        RequestCase{"zeroRq", [](XBPITerm& d) { d.zeroRq(); }, EDrvZero, req::zero},
        RequestCase{"tareRq", [](XBPITerm& d) { d.tareRq(); }, EDrvTara, req::tare},
        RequestCase{"tareRq preset", [](XBPITerm& d) {
                        d.status_.setWeighValue(VTValueAndUnit(1.0, "kg", 3), true);  // the scale weighs in kg
                        d.tareRq(VTValueAndUnit(2.5, "kg", 3));
                    }, EDrvTara3,
                    req::tareValue(2.5)},
        RequestCase{"tareRq 0", [](XBPITerm& d) { d.tareRq(VTValueAndUnit(0.0, "kg", 3)); }, EDrvTara2, req::clearTare},
        RequestCase{"getTare", [](XBPITerm& d) { d.getTare(); }, -1, req::getTare},
        RequestCase{"resetRq", [](XBPITerm& d) { d.resetRq(); }, EDrvReset, req::reset},
        RequestCase{"errorResetRq", [](XBPITerm& d) { d.errorResetRq(); }, -1, req::errorReset},
        RequestCase{"serialNoRq", [](XBPITerm& d) { d.serialNoRq(); }, EDrvSerialNo, req::serialNo},
        RequestCase{"switch2ScaleNo", [](XBPITerm& d) { d.switch2ScaleNo(); }, EDrvSwitchScale, {}},
        RequestCase{"KeysOn", [](XBPITerm& d) { d.KeysOn(); }, -1, req::keysOn},
        RequestCase{"KeysOff", [](XBPITerm& d) { d.KeysOff(); }, -1, req::keysOff},
        RequestCase{"getFromDeviceRq", [](XBPITerm& d) { d.getFromDeviceRq("x"); }, EDrvDeviceString, req::calibInternal}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return "case" + std::to_string(info.index); });

// Permanent weighing is a state in the status record, not a command, so the queue must stay empty.
TEST(PermanentWeigh, SetsItsStateAndQueuesNothing) {
    StepDriver s;
    EXPECT_TRUE(s.driver.weighPermanentRq(true));
    EXPECT_TRUE(s.driver.status_.permanentWeigh());
    EXPECT_EQ(s.link->pendingCommands(), 0u);
}

// No command is run here, so the values checked are those calRq writes itself before queueing. It
// picks the kind from mode and adjust together, clears the results of an earlier calibration and
// drops an old error, so that cal() cannot report a previous run as finished.
TEST(CalRequest, FillsTheRecordAndQueuesTheCalibration) {
    struct Case {
        int mode;
        bool adjust;
        int kind;
    };
    for (Case c : {Case{1, true, 2}, Case{0, false, 3}, Case{2, false, 5}}) {
        // A fresh driver for each case keeps the queue count at one.
        StepDriver s;
        s.driver.status_.setError(1);
        s.driver.calRq(c.mode, VTValueAndUnit(200.0, "g", 1), c.adjust);
        const KXCalibrationStatus record = s.driver.status_.calibration();
        EXPECT_EQ(record.calKind, c.kind);
        EXPECT_EQ(record.calMode, c.mode);
        EXPECT_EQ(record.calWeight, VTValueAndUnit(200.0, "g", 1));
        EXPECT_EQ(record.adjust, c.adjust);
        EXPECT_EQ(record.calState, 1);
        EXPECT_TRUE(record.plannedValue.is0() && record.deltaValue.is0());
        EXPECT_TRUE(record.resultText.isNull() && record.promptText.isNull());
        EXPECT_FALSE(s.driver.status_.hasValue(EDrvError));
        EXPECT_FALSE(s.driver.cal());
        EXPECT_EQ(s.link->pendingCommands(), 1u);
        EXPECT_TRUE(s.log.has("XBPIComm::sendCmd(cmd = XBPICmdCalibration)"));
    }
}

TEST(CalRequest, TracesItsArguments) {
    StepDriver s;
    s.driver.calRq(1, VTValueAndUnit(200.0, "g", 1), true);
    // The arguments follow the text directly, separated by commas and without blanks, and the flag
    // prints as 1.
    EXPECT_TRUE(s.log.has("XBPITerm::calRq(calMode,calWeight, adjust)1," + VTValueAndUnit(200.0, "g", 1).asString().str() +
                          ",1"));
}

// cal() reads the calibration record and needs no link, so a driver without initInstance is
// enough.
TEST(CalQuery, TrueOnceTheRecordSaysFinished) {
    XBPITerm d;
    EXPECT_FALSE(d.cal());
    d.status_.updateCalibration([](KXCalibrationStatus& r) { r.calState = ECalFinished; });
    EXPECT_TRUE(d.cal());
}

// In these replies the low half of the block's first byte gives the number of data bytes: 0x45 is
// followed by five, 0x44 by four. The five bytes 00 00 12 34 56 read as digits without the leading
// zeros, "123456". Four bytes with the same digits are refused, so the length decides and not the
// content.
TEST(SerialNoCommand, BlockOfFewerThanFiveBytesIsNotAvailable) {
    const struct {
        Bytes reply;
        bool available;
        const char* text;
    } cases[] = {
        {telegram(0x61, Bytes{0x45, 0x00, 0x00, 0x12, 0x34, 0x56}), true, "123456"},
        {telegram(0x61, Bytes{0x44, 0x00, 0x12, 0x34, 0x56}), false, ""},
        {telegram(0x61, Bytes{0x40}), false, ""},
        {telegram(0x41, {0x01, 0x04}), false, ""},
    };
    for (const auto& c : cases) {
        StepDriver s;
        s.peer.on(req::serialNo, frame(c.reply));
        s.driver.serialNoRq();
        s.runNext();
        RWCString text;
        int code = -1;
        ASSERT_EQ(s.driver.getSerialNo(text), c.available) << text;
        if (c.available) {
            EXPECT_EQ(text, c.text);
        } else {
            // A reply that cannot be used must not leave the host waiting: it becomes an error in
            // the status as well as a log line.
            EXPECT_TRUE(s.driver.status_.error(code) && code == EErrCommandFailed);
            EXPECT_TRUE(s.log.has("Serial-No is not available"));
        }
    }
}

// The trace at BEGIN shows what the caller's string held on entry, the one at END what it holds on
// return.
TEST(SerialNoQuery, TracesBeforeAndAfter) {
    LogCapture log;
    XBPITerm d;
    RWCString value = "old";
    EXPECT_FALSE(d.getSerialNo(value));
    d.status_.setSerialNo("123456");
    EXPECT_TRUE(d.getSerialNo(value));
    EXPECT_EQ(value, "123456");
    EXPECT_TRUE(log.has("XBPITerm::getSerialNo(RWCString& value) BEGINold"));
    EXPECT_TRUE(log.has("XBPITerm::getSerialNo(RWCString& value) END123456"));
}

// The constructor writes to the log, so it is cleared before the queries. Feature names match
// exactly: other case, a trailing blank, an empty name and a mere prefix are all refused.
TEST(Capabilities, AnswersWithoutTracing) {
    LogCapture log;
    XBPITerm d;
    log.clear();
    for (const char* name : {"AUTOCAL"}) EXPECT_TRUE(d.hasFeatureByName(name));
    for (const char* name : {"autocal", "AUTOCAL ", "", "AUTO"}) EXPECT_FALSE(d.hasFeatureByName(name)) << name;
    // Asked through the base class, as a host does that knows the general driver interface alone.
    KXScaleDriver& base = d;
    EXPECT_TRUE(base.hasFeatureZero() && base.hasFeatureTare() && base.hasFeaturePresetTare() &&
                base.hasFeatureReset() && base.hasFeatureSerialNo() && base.hasFeatureCalibration() &&
                base.hasFeatureKeys() && base.hasFeatureErrorReset());
    base.noOpRequest(7, "x");
    EXPECT_TRUE(log.texts().empty());
}

}  // namespace
