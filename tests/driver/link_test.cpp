// The link's command stack, its thread's passes and its recovery from failing commands.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "kxexc.h"
#include "step_driver.h"
#include "xbpicmds.h"

using namespace xbpitest;

namespace {

// What the test commands did, shared with the test that outlives them.
struct Journal {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> ran;
    std::vector<std::string> destroyed;
    bool started = false;

    void note(std::vector<std::string>& list, const std::string& name) {
        {
            std::lock_guard<std::mutex> lock(m);
            list.push_back(name);
        }
        cv.notify_all();
    }
    std::vector<std::string> get(std::vector<std::string>& list) {
        std::lock_guard<std::mutex> lock(m);
        return list;
    }
};

class TestCommand : public XBPICommand {
public:
    TestCommand(XBPITerm* d, std::shared_ptr<Journal> j, std::string name, std::function<void(TestCommand&)> body = {})
        : XBPICommand(d), journal_(std::move(j)), name_(std::move(name)), body_(std::move(body)) {}
    ~TestCommand() override { journal_->note(journal_->destroyed, name_); }
    void command() override {
        journal_->note(journal_->ran, name_);
        if (body_) body_(*this);
    }
    std::ostream& printName(std::ostream& os) const override { return os << "TestCommand " << name_; }
    XBPIComm* link() const { return XBPICommand::link(); }
    using XBPICommand::rqAll;

private:
    std::shared_ptr<Journal> journal_;
    std::string name_;
    std::function<void(TestCommand&)> body_;
};

std::unique_ptr<TestCommand> cmd(StepDriver& s, const std::shared_ptr<Journal>& j, const std::string& name,
                                 std::function<void(TestCommand&)> body = {}) {
    return std::make_unique<TestCommand>(&s.driver, j, name, std::move(body));
}

TEST(CommandStack, NewestRunsFirst) {
    StepDriver s;
    auto j = std::make_shared<Journal>();
    for (const char* n : {"A", "B", "C"}) s.link->sendCmd(cmd(s, j, n));
    for (int i = 0; i < 3; ++i) s.link->pass(XBPIComm::EOk);
    EXPECT_EQ(j->get(j->ran), (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_EQ(j->get(j->destroyed), (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_TRUE(s.log.has("XBPIComm::sendCmd(cmd = TestCommand A)"));
    EXPECT_TRUE(s.log.has("XBPIComm::commThread(): got a a new request: TestCommand C"));
}

TEST(CommandStack, HundredPlacesTheNextIsRefusedAndReleased) {
    StepDriver s;
    auto j = std::make_shared<Journal>();
    for (int i = 0; i < 100; ++i) s.link->sendCmd(cmd(s, j, "kept"));
    EXPECT_THROW(s.link->sendCmd(cmd(s, j, "refused")), VTADTException);
    EXPECT_EQ(s.link->pendingCommands(), 100u);
    EXPECT_EQ(j->get(j->destroyed), (std::vector<std::string>{"refused"}));
    // A request meets the same refusal, after its drop.
    s.driver.status_.setZero(true);
    EXPECT_THROW(s.driver.zeroRq(), VTADTException);
    EXPECT_FALSE(s.driver.zero());
}

TEST(IdleLoop, EachIdlePassQueuesOneWeighing) {
    StepDriver s;
    s.peer.setDefault(frame(allReply(1.0f, kGross, true)));  // unstable: queues nothing itself
    for (int round = 0; round < 3; ++round) {
        s.link->pass(XBPIComm::EOk);  // idle: queues
        EXPECT_EQ(s.link->pendingCommands(), 1u);
        EXPECT_EQ(s.runNext(), req::all);  // runs it
        EXPECT_EQ(s.link->pendingCommands(), 0u);
    }
}

TEST(IdleLoop, ZeroByteWhileIdleIsIgnored) {
    StepDriver s;
    s.link->sendCmd(cmd(s, std::make_shared<Journal>(), "x"));
    s.peer.inject({0x00});
    EXPECT_EQ(s.link->pass(XBPIComm::EOk), XBPIComm::EOk);
    EXPECT_FALSE(s.log.has("XBPIComm::handleXBPITelegram"));
}

// A command that fails with anything but a failure of the line.
struct ThrowCase {
    const char* legend;
    std::function<void()> raise;
    std::string text;
};

class FailingCommand : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(FailingCommand, IsLoggedRecordedDeletedAndTheLinkGoesOn) {
    const ThrowCase& c = GetParam();
    StepDriver s;
    auto j = std::make_shared<Journal>();
    s.link->sendCmd(cmd(s, j, "next"));
    s.link->sendCmd(cmd(s, j, "failing", [&](TestCommand&) { c.raise(); }));
    s.link->pass(XBPIComm::EOk);

    EXPECT_TRUE(s.log.has("XBPIComm::commThread(): command execution failed! cmd = TestCommand failing, exc = " + c.text))
        << c.legend;
    EXPECT_TRUE(s.log.has("XBPIComm::commThread(): " + c.text)) << c.legend;
    int code = -1;
    EXPECT_TRUE(s.driver.status_.error(code));
    EXPECT_EQ(code, 4);
    EXPECT_EQ(j->get(j->destroyed), (std::vector<std::string>{"failing"}));

    s.link->pass(XBPIComm::EOk);
    EXPECT_EQ(j->get(j->ran), (std::vector<std::string>{"failing", "next"}));
}

INSTANTIATE_TEST_SUITE_P(
    Exceptions, FailingCommand,
    ::testing::Values(
        ThrowCase{"host exception", [] { throw KXExternalException("f", 1, nullptr, 9, "port gone"); }, "port gone"},
        ThrowCase{"full stack", [] { throw VTADTException("f", 1, nullptr, EVTADTFull); }, "container full"},
        ThrowCase{"standard exception", [] { throw std::bad_alloc(); }, std::bad_alloc().what()},
        ThrowCase{"anything else", [] { throw 42; }, "unknown exception"}));

TEST(FailingCommandRealCase, FollowUpThatFindsTheStackFullIsRecordedAsError4) {
    StepDriver s;
    auto j = std::make_shared<Journal>();
    for (int i = 0; i < 99; ++i) s.link->sendCmd(cmd(s, j, "filler"));
    // Refills the stack, then reads a net weight whose tare read-back is refused.
    s.link->sendCmd(cmd(s, j, "weigh", [&](TestCommand& self) {
        s.link->sendCmd(cmd(s, j, "filler"));
        self.rqAll();
    }));
    s.peer.on(req::all, frame(allReply(2.5f, kNet, true)));
    s.link->pass(XBPIComm::EOk);
    EXPECT_TRUE(
        s.log.has("XBPIComm::commThread(): command execution failed! cmd = TestCommand weigh, exc = container full"));
    int code = -1;
    EXPECT_TRUE(s.driver.status_.error(code) && code == 4);
    EXPECT_EQ(s.link->pendingCommands(), 100u);
}

TEST(UnexpectedTelegramFailure, IsLoggedAndTheLoopGoesOn) {
    StepDriver s;
    auto j = std::make_shared<Journal>();
    for (int i = 0; i < 99; ++i) s.link->sendCmd(cmd(s, j, "filler"));
    // The command pushes one more, so that the idle telegram's follow-up finds the stack full.
    s.link->sendCmd(cmd(s, j, "refill", [&](TestCommand&) { s.link->sendCmd(cmd(s, j, "filler")); }));
    s.peer.inject(frame(allReply(2.5f, kNet, true)));
    EXPECT_EQ(s.link->pass(XBPIComm::EOk), XBPIComm::EOk);
    EXPECT_TRUE(s.log.has("XBPIComm::commThread(): container full"));
    EXPECT_EQ(s.link->pendingCommands(), 100u);
    s.link->pass(XBPIComm::EOk);  // and the next pass runs as ever
    EXPECT_EQ(s.link->pendingCommands(), 99u);
}

TEST(FollowUpWeighing, WaitsBehindAHostRequest) {
    // A stable load makes every weighing ask for the next one; a request queued meanwhile must
    // still run next.
    StepDriver s;
    s.peer.setDefault(frame(allReply(1.0f)));
    XBPICmdWeigh running(&s.driver);
    running.comm(s.link);
    s.driver.zeroRq();  // arrives while the weighing runs
    running.execute();
    EXPECT_EQ(s.link->pendingCommands(), 1u);
    EXPECT_EQ(s.runNext(), req::zero);
}

TEST(FollowUpErrorReset, WaitsBehindAHostRequest) {
    // Under a persistent temporary error every error reset reads the error again; the reset it
    // would ask for must not keep a host request from going out.
    StepDriver s;
    s.peer.setDefault(frame(statusReply(temporaryError())));
    s.peer.on(req::errorReset, frame(ack()), ScriptedPeer::kAlways);
    s.dispatch(statusReply(temporaryError()));
    ASSERT_EQ(s.link->pendingCommands(), 1u);  // the first error reset
    XBPICmdErrorReset running(&s.driver);
    running.comm(s.link);
    s.driver.tareRq();  // arrives while the error reset runs
    running.execute();
    EXPECT_EQ(s.runNext(), req::tare);
}

TEST(FollowUpErrorReset, PersistentErrorLetsEveryHostRequestOut) {
    // Pass after pass against a scale that stays in its temporary error; each host request is
    // made while an error reset is on the line, and goes out in the pass after it.
    StepDriver s;
    s.peer.setDefault(frame(statusReply(temporaryError())));
    s.peer.on(req::errorReset, frame(ack()), ScriptedPeer::kAlways);
    std::function<void()> duringErrorReset;
    s.peer.onRequest([&](const Bytes& content) {
        if (content == req::errorReset && duringErrorReset) {
            duringErrorReset();
            duringErrorReset = nullptr;
        }
    });
    const struct {
        const char* name;
        std::function<void()> make;
        Bytes request;
    } requests[] = {{"tare", [&] { s.driver.tareRq(); }, req::tare},
                    {"zero", [&] { s.driver.zeroRq(); }, req::zero},
                    {"reset", [&] { s.driver.resetRq(); }, req::reset},
                    {"serial", [&] { s.driver.serialNoRq(); }, req::serialNo}};
    for (int warmUp = 0; warmUp < 5; ++warmUp) s.link->pass(XBPIComm::EOk);
    for (const auto& r : requests) {
        duringErrorReset = r.make;
        for (int pass = 0; pass < 4 && duringErrorReset; ++pass) s.link->pass(XBPIComm::EOk);
        ASSERT_FALSE(duringErrorReset) << r.name << ": no error reset went out";
        s.peer.clearRecord();
        s.link->pass(XBPIComm::EOk);  // the very next pass sends it
        EXPECT_EQ(s.peer.count(r.request), 1u) << r.name;
        for (int i = 0; i < 3; ++i) s.link->pass(XBPIComm::EOk);
    }
    EXPECT_LE(s.link->pendingCommands(), 2u);
}

TEST(ErrorStateOfAThrowingCommand, StaysUntilTheHostsNextRequest) {
    StepDriver s;
    auto j = std::make_shared<Journal>();
    s.peer.setDefault(frame(allReply(1.0f, kGross, true)));
    s.link->sendCmd(cmd(s, j, "failing", [](TestCommand&) { throw std::bad_alloc(); }));
    s.link->pass(XBPIComm::EOk);
    int code = -1;
    ASSERT_TRUE(s.driver.status_.error(code));
    EXPECT_EQ(code, EErrCommandThrew);
    // Clean statuses come in weighing after weighing: a polling host still sees it.
    for (int i = 0; i < 5; ++i) s.link->pass(XBPIComm::EOk);
    ASSERT_TRUE(s.driver.status_.error(code));
    EXPECT_EQ(code, EErrCommandThrew);
    s.driver.zeroRq();
    EXPECT_FALSE(s.driver.status_.error(code));
}

// The error reset that the dispatcher asks for after a temporary error is the link's own work,
// not a host request: it leaves error state 4 for the host to see.
TEST(ErrorStateOfAThrowingCommand, OutlivesTheErrorResetThatTheLinkSchedules) {
    StepDriver s;
    auto j = std::make_shared<Journal>();
    s.peer.setDefault(frame(allReply(1.0f, kGross, true)));
    s.peer.on(req::errorReset, frame(ack()), ScriptedPeer::kAlways);
    s.link->sendCmd(cmd(s, j, "failing", [](TestCommand&) { throw std::bad_alloc(); }));
    s.link->pass(XBPIComm::EOk);
    int code = -1;
    ASSERT_TRUE(s.driver.status_.error(code) && code == EErrCommandThrew);

    s.dispatch(statusReply(temporaryError()));
    ASSERT_EQ(s.link->pendingCommands(), 1u);
    s.peer.clearRecord();
    s.link->pass(XBPIComm::EOk);  // the error reset, then its status and weight read
    EXPECT_EQ(s.peer.count(req::errorReset), 1u);
    EXPECT_EQ(s.peer.count(req::all), 1u);
    ASSERT_TRUE(s.driver.status_.error(code));
    EXPECT_EQ(code, EErrCommandThrew);
    // The host's own error reset is a request like any other: it ends the state.
    s.driver.errorResetRq();
    EXPECT_FALSE(s.driver.status_.error(code));
}

TEST(ErrorStateOfAThrowingCommand, EndsWithAnErrorReset) {
    StepDriver s;
    s.driver.status_.setError(EErrCommandThrew);
    s.driver.errorResetRq();
    int code = -1;
    EXPECT_FALSE(s.driver.status_.error(code));
    // Other states are the scale's, and stay until its status says otherwise.
    s.driver.status_.setError(EErrStatusFlag1);
    s.driver.errorResetRq();
    EXPECT_TRUE(s.driver.status_.error(code) && code == EErrStatusFlag1);
}

// The threaded link.
class ThreadedLink : public ::testing::Test {
protected:
    ScriptedPeer peer;
    SleepRecorder sleeps;
    LogCapture log;
    std::unique_ptr<XBPITerm> driver = std::make_unique<XBPITerm>();
};

TEST_F(ThreadedLink, PortSettingsAndStartHandshake) {
    driver->comPort(3);
    auto link = std::make_unique<XBPIComm>(driver.get());
    CIOConfig c = peer.lastConfig();
    EXPECT_EQ(c.nComPort(), 3);
    EXPECT_EQ(c.ulBaudrate(), 9600u);
    EXPECT_EQ(c.nDataBits(), 8);
    EXPECT_EQ(c.chParity(), 'O');
    EXPECT_EQ(c.nStopBits(), 1);
    EXPECT_EQ(c.usReadTimeOut(), 10);
    EXPECT_EQ(c.usWriteTimeOut(), 10);
    link.reset();
    EXPECT_TRUE(log.has("XBPIComm::commThread(): initialized"));
    EXPECT_TRUE(log.has("XBPIComm::commThread(): dying"));
    EXPECT_TRUE(log.has("XBPIComm::~XBPIComm(): thread terminated"));
    EXPECT_FALSE(log.has("XBPIComm::~XBPIComm() XBPICommThread thread don't stop!!!!"));
}

TEST_F(ThreadedLink, ThreadKeepsRunningAfterAFailingCommand) {
    auto j = std::make_shared<Journal>();
    peer.setDefault(frame(allReply(1.0f, kGross, true)));
    driver->status_.setWeighValue(VTValueAndUnit(1.0, "kg", 3), false);
    driver->initInstance();
    driver->link()->sendCmd(
        std::make_unique<TestCommand>(driver.get(), j, "failing", [](TestCommand&) { throw std::bad_alloc(); }));
    std::unique_lock<std::mutex> lock(j->m);
    ASSERT_TRUE(j->cv.wait_for(lock, std::chrono::seconds(10), [&] { return !j->destroyed.empty(); }));
    lock.unlock();
    std::size_t before = peer.requests().size();
    EXPECT_TRUE(peer.waitForRequests(before + 3));  // still weighing
}

TEST_F(ThreadedLink, DestructionLetsTheRunningCommandFinishAndDropsThePending) {
    auto j = std::make_shared<Journal>();
    peer.setDefault(frame(allReply(1.0f, kGross, true)));
    driver->status_.setWeighValue(VTValueAndUnit(1.0, "kg", 3), false);
    driver->initInstance();
    XBPIComm* link = driver->link();
    link->sendCmd(std::make_unique<TestCommand>(driver.get(), j, "running", [j](TestCommand& self) {
        std::unique_lock<std::mutex> lock(j->m);
        j->started = true;
        j->cv.notify_all();
        // Runs until the link is told to stop; re-checked in short slices because the stop flag
        // has no condition variable of its own.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!self.link()->stopRequested() && std::chrono::steady_clock::now() < deadline)
            j->cv.wait_for(lock, std::chrono::milliseconds(1));
    }));
    {
        std::unique_lock<std::mutex> lock(j->m);
        ASSERT_TRUE(j->cv.wait_for(lock, std::chrono::seconds(10), [&] { return j->started; }));
    }
    link->sendCmd(std::make_unique<TestCommand>(driver.get(), j, "pending1"));
    link->sendCmd(std::make_unique<TestCommand>(driver.get(), j, "pending2"));
    driver.reset();
    EXPECT_EQ(j->get(j->ran), (std::vector<std::string>{"running"}));
    EXPECT_EQ(j->get(j->destroyed).size(), 3u);
    EXPECT_TRUE(log.has("XBPIComm::commThread(): dying"));
    EXPECT_FALSE(log.has("XBPIComm::~XBPIComm() XBPICommThread thread don't stop!!!!"));
}

TEST_F(ThreadedLink, StopWaitsTenSecondsByDefault) {
    auto link = std::make_unique<XBPIComm>(driver.get());
    EXPECT_EQ(link->stopWaitMs(), 10000u);
}

// Deleting the link itself (not through the driver) while its thread is held inside a write
// beyond the stop limit: the limit is logged, and the port and the commands stay until the
// thread has ended.
TEST_F(ThreadedLink, DeletedLinkWaitsForAThreadThatOutlivesTheStopLimit) {
    RequestGate gate(peer);
    auto link = std::make_unique<XBPIComm>(driver.get());
    link->setStopWaitMs(20);
    link->sendCmd(std::make_unique<XBPICmdWeigh>(driver.get()));
    ASSERT_TRUE(gate.waitUntilHeld());
    DeletionInBackground<XBPIComm> deletion(link);
    ASSERT_TRUE(log.waitFor("XBPIComm::~XBPIComm() waiting for the end of XBPICommThread"));
    EXPECT_TRUE(log.has("XBPIComm::~XBPIComm() XBPICommThread thread don't stop!!!!"));
    EXPECT_FALSE(deletion.done());
    gate.open();
    deletion.join();
    EXPECT_TRUE(deletion.done());
    EXPECT_TRUE(log.has("XBPIComm::commThread(): dying"));
    EXPECT_TRUE(log.has("XBPIComm::~XBPIComm(): thread terminated"));
}

TEST_F(ThreadedLink, StopCutsAPollingCommandShort) {
    // The scale acknowledges a zero and then stays busy; the stop arrives during the first pause.
    peer.setDefault(frame(allReply(1.0f, kGross, true)));
    peer.on(req::zero, frame(ack()));
    peer.on(req::status, frame(statusReply([] {
                StatusBits b;
                b.busy = true;
                return b;
            }())),
            ScriptedPeer::kAlways);
    std::mutex m;
    std::condition_variable cv;
    bool paused = false;
    XBPIComm* link = nullptr;
    sleeps.onSleep([&](unsigned long) {
        std::unique_lock<std::mutex> lock(m);
        paused = true;
        cv.notify_all();
        // The stop flag has no condition variable of its own: re-checked in short slices.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!link->stopRequested() && std::chrono::steady_clock::now() < deadline)
            cv.wait_for(lock, std::chrono::milliseconds(1));
    });
    driver->status_.setWeighValue(VTValueAndUnit(1.0, "kg", 3), false);
    driver->initInstance();
    link = driver->link();
    driver->zeroRq();
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return paused; }));
    }
    driver.reset();
    EXPECT_EQ(peer.count(req::status), 1u);  // no further poll after the stop
    EXPECT_EQ(sleeps.sleeps().size(), 1u);
    EXPECT_TRUE(log.has("XBPICmdZero::command() failed!"));
}

}  // namespace
