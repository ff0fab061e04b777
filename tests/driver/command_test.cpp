// The command base and the concrete commands, run step by step against the scripted peer.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "kxexc.h"
#include "step_driver.h"
#include "xbpicmds.h"

using namespace xbpitest;

namespace {

// A status that makes wait4Completion sleep and ask again.
StatusBits busy() {
    StatusBits b;
    b.busy = true;
    return b;
}

TEST(WaitForReply, ThreeSilentReadsThrowNoReply) {
    StepDriver s;
    XBPICmdZero cmd(&s.driver);
    // The test calls waitForReply directly, without s.run, so it has to hand the command its link
    // itself.
    cmd.comm(s.link);
    try {
        cmd.waitForReply();
        FAIL() << "no exception";
    } catch (const KXCommExc& e) {
        EXPECT_EQ(e.type(), 2);
        EXPECT_STREQ(e.what(), "XBPICommand::waitForReply(): Too much unexpected messages while waiting for Reply.");
    }
    // Three reads that return nothing make up one failed wait, and the fault counter below goes up
    // by one for the wait, not by one for each read. The check byte counter stays at 0, since
    // silence is a different line fault from a damaged telegram.
    EXPECT_EQ(s.log.count("XBPIComm::readChar() 0"), 3u);
    EXPECT_TRUE(s.log.has("XBPICommand::waitForReply(): Too much unexpected messages while waiting for Reply."));
    EXPECT_EQ(s.driver.status_.lineFaults(ELineNoReply), 1u);
    EXPECT_EQ(s.driver.status_.lineFaults(ELineBadCheck), 0u);
}

TEST(WaitForReply, FirstTelegramIsTheReplyWhateverItHolds) {
    StepDriver s;
    s.peer.inject(frame(allReply(3.0f)));  // unsolicited, arrived before the reply
    XBPICmdZero cmd(&s.driver);
    cmd.comm(s.link);
    std::unique_ptr<XBPITelegram> reply = cmd.waitForReply();
    // Type and block count are those of the injected telegram, a status block and a weight block,
    // although no request was sent. waitForReply does not match a reply to a request; the caller
    // has to judge what it got.
    EXPECT_EQ(reply->teleType(), 0x61);
    EXPECT_EQ(reply->blockCount(), 2u);
}

TEST(Execute, ThreeAttemptsOnASilentScale) {
    StepDriver s;
    XBPICmdZero cmd(&s.driver);
    EXPECT_FALSE(s.run(cmd));
    // The request itself goes out again on each attempt, so a silent scale sees three zero
    // requests, and each attempt leaves its own line in the log.
    EXPECT_EQ(s.peer.count(req::zero), 3u);
    EXPECT_EQ(s.log.count("XBPICommand::execute() failed! exc: KXCommExc"), 3u);
}

TEST(Execute, SecondAttemptAfterABadCheckByte) {
    StepDriver s;
    // The two replies are used in order: the first zero request gets a wrong check byte, the
    // second a valid acknowledgement. The default then answers the status request that follows the
    // acknowledgement; without it the zero would not be confirmed.
    s.peer.on(req::zero, badFrame(ack()));
    s.peer.on(req::zero, frame(ack()));
    s.peer.setDefault(frame(statusReply()));
    XBPICmdZero cmd(&s.driver);
    EXPECT_TRUE(s.run(cmd));
    EXPECT_EQ(s.peer.count(req::zero), 2u);
    EXPECT_TRUE(s.driver.zero());
}

TEST(Execute, WeighThatUsedUpItsAttemptsDropsTheWeight) {
    StepDriver s;
    // A weight has to be there beforehand, or its absence after the failed command would prove
    // nothing. Dropping it keeps a host from reading an old weight as a current one.
    s.driver.status_.setWeighValue(VTValueAndUnit(1.0, "kg", 3), true);
    XBPICmdWeigh cmd(&s.driver);
    EXPECT_FALSE(s.run(cmd));
    VTValueAndUnit w;
    EXPECT_FALSE(s.weight(w));
}

// wait4Completion against the status replies of the scale.
struct CompletionCase {
    const char* legend;
    std::vector<Bytes> replies;  // answers to EReqStatus, in order
    bool result;
    // Counts the polls sent, which includes the one whose answer ended the wait.
    std::size_t statusRequests;
    // One sleep belongs to each busy answer, so this is the number of busy replies in the row.
    std::size_t sleeps;
    // Set for the temporary error alone: that status is passed to the dispatcher, which queues an
    // error reset command.
    bool errorResetQueued;
};

class Completion : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(Completion, PollsUntilTheScaleIsDone) {
    const CompletionCase& c = GetParam();
    StepDriver s;
    s.peer.onSequence(req::status, c.replies);
    XBPICmdZero cmd(&s.driver);
    cmd.comm(s.link);
    EXPECT_EQ(cmd.wait4Completion(), c.result) << c.legend;
    EXPECT_EQ(s.peer.count(req::status), c.statusRequests) << c.legend;
    EXPECT_EQ(s.sleeps.count(100), c.sleeps) << c.legend;
    // Comparing the total as well as the sleeps of 100 shows that no sleep of another length took
    // place.
    EXPECT_EQ(s.sleeps.sleeps().size(), c.sleeps) << c.legend;
    EXPECT_EQ(s.link->pendingCommands(), c.errorResetQueued ? 1u : 0u) << c.legend;
    if (c.errorResetQueued) {
        // runNext executes the queued command and returns the first request it sent, which
        // identifies the command.
        EXPECT_EQ(s.runNext(), req::errorReset);
    }
}

// An empty last adds nothing, which leaves a scale that is busy in all n replies. With n = 2 and a
// clean status the sequence is busy, busy, done: three requests and two sleeps.
std::vector<Bytes> busyThen(std::size_t n, const Bytes& last) {
    std::vector<Bytes> r(n, frame(statusReply(busy())));
    if (!last.empty()) r.push_back(last);
    return r;
}

// The limit is 50 polls, and the wait sleeps after the last busy answer too, so that row expects
// 50 requests and 50 sleeps. A fatal or malformed answer ends the wait at the first poll. In the
// last two rows the low digit of the block header gives the number of data bytes: 0x43 is a
// complete block of three bytes, but not the eight of a status, and 0x48 announces eight while
// three follow.
INSTANTIATE_TEST_SUITE_P(
    Status, Completion,
    ::testing::Values(
        CompletionCase{"done at once", {frame(statusReply())}, true, 1, 0, false},
        CompletionCase{"busy twice, then done", busyThen(2, frame(statusReply())), true, 3, 2, false},
        CompletionCase{"busy 50 times", busyThen(50, {}), false, 50, 50, false},
        CompletionCase{"fatal error", {frame(statusReply(fatalError()))}, false, 1, 0, false},
        CompletionCase{"temporary error is dispatched", {frame(statusReply(temporaryError()))}, false, 1, 0, true},
        CompletionCase{"not a status reply", {frame(ack())}, false, 1, 0, false},
        // Malformed replies are no status and confirm nothing.
        CompletionCase{"status block of another length", {frame(telegram(0x61, {0x43, 0x00, 0x00, 0x00}))}, false, 1,
                       0, false},
        CompletionCase{"status block cut short", {frame(Bytes{0x61, 0x48, 0x00, 0x00, 0x10})}, false, 1, 0, false}));

TEST(Completion, UnexpectedResponseIsTraced) {
    StepDriver s;
    // A valid telegram of the wrong kind: the acknowledgement carries no status block, so it
    // cannot say whether the scale is done.
    s.peer.on(req::status, frame(ack()));
    XBPICmdZero cmd(&s.driver);
    cmd.comm(s.link);
    EXPECT_FALSE(cmd.wait4Completion());
    EXPECT_TRUE(s.log.has("XBPICommand::wait4Completion() unexpected response!"));
}

// The weighing commands: request sent, and what a confirmed reply posts.
TEST(ZeroCommand, ConfirmedZeroSetsTheZeroState) {
    StepDriver s;
    // Two replies are needed: the acknowledgement says the command was accepted, the status that
    // the scale has finished. The zero state is set after the second.
    s.peer.on(req::zero, frame(ack()));
    s.peer.on(req::status, frame(statusReply()));
    XBPICmdZero cmd(&s.driver);
    EXPECT_TRUE(s.run(cmd));
    EXPECT_TRUE(s.driver.zero());
}

TEST(ZeroCommand, AnswerWithDataFailsWithoutAStatusRequest) {
    StepDriver s;
    s.peer.on(req::zero, frame(telegram(0x41, {0x01, 0x06})));
    XBPICmdZero cmd(&s.driver);
    // run reports whether the exchange worked, not whether the scale obeyed. A refusal is a proper
    // reply, so the result is true and the command is not repeated; the zero state tells the real
    // outcome.
    EXPECT_TRUE(s.run(cmd));
    EXPECT_FALSE(s.driver.zero());
    EXPECT_EQ(s.peer.count(req::status), 0u);
    EXPECT_TRUE(s.log.has("XBPICmdZero::command() failed!"));
}

// Only an intact acknowledgement followed by an intact, clean status confirms a zero.
TEST(ZeroCommand, MalformedRepliesConfirmNothing) {
    // The last two columns separate where the command stopped: no status request means the first
    // reply was already rejected, one means the acknowledgement was accepted and the status was
    // not.
    struct Row {
        const char* legend;
        Bytes zeroReply;
        Bytes statusReply;
        bool zero;
        std::size_t statusRequests;
    };
    // The last row begins with 0x41 like an acknowledgement, but its 0x48 block announces eight
    // bytes and two follow. It does not count as one, so the good status scripted behind it is not
    // asked for.
    const Row rows[] = {
        {"acknowledged and done", frame(ack()), frame(statusReply()), true, 1},
        {"status block cut short", frame(ack()), frame(Bytes{0x61, 0x48, 0x00, 0x00, 0x10}), false, 1},
        {"status block of 3 bytes", frame(ack()), frame(telegram(0x61, {0x43, 0x00, 0x00, 0x00})), false, 1},
        {"acknowledgement in a cut telegram", frame(Bytes{0x41, 0x00, 0x48, 0x00, 0x00}), frame(statusReply()), false, 0},
    };
    for (const Row& row : rows) {
        // A new driver for each row, so that a zero state set by the first row cannot leak into
        // the others.
        StepDriver s;
        s.peer.on(req::zero, row.zeroReply);
        s.peer.on(req::status, row.statusReply);
        XBPICmdZero cmd(&s.driver);
        s.run(cmd);
        EXPECT_EQ(s.driver.zero(), row.zero) << row.legend;
        EXPECT_EQ(s.peer.count(req::status), row.statusRequests) << row.legend;
        // The failure line has to appear exactly when the zero state is missing, so a row fails
        // both when the line is absent and when it is logged after a success.
        EXPECT_EQ(s.log.has("XBPICmdZero::command() failed!"), !row.zero) << row.legend;
    }
}

TEST(ZeroCommand, BusyForFiftyPollsLeavesZeroUnset) {
    StepDriver s;
    s.peer.on(req::zero, frame(ack()));
    // kAlways repeats the busy status for each poll. The command gives up after 50 polls, and
    // giving up counts as not confirmed, even though the scale had acknowledged the request.
    s.peer.on(req::status, frame(statusReply(busy())), ScriptedPeer::kAlways);
    XBPICmdZero cmd(&s.driver);
    s.run(cmd);
    EXPECT_FALSE(s.driver.zero());
    EXPECT_EQ(s.peer.count(req::status), 50u);
    EXPECT_EQ(s.sleeps.count(100), 50u);
    EXPECT_TRUE(s.log.has("XBPICmdZero::command() failed!"));
}

// One row for each way to build a tare command. value counts only when withValue is set; request
// is what has to go out, and failure is the log line after a refusal, whose wording differs for a
// command with a value.
struct TareModeCase {
    const char* legend;
    bool withValue;
    double value;
    Bytes request;
    const char* failure;
};

class TareModes : public ::testing::TestWithParam<TareModeCase> {
protected:
    // Picks the constructor by withValue. The weight is posted first because a preset with a unit
    // is refused as long as the scale's own unit is unknown.
    std::unique_ptr<XBPICmdTare> make(XBPITerm* d) const {
        const TareModeCase& c = GetParam();
        d->status_.setWeighValue(VTValueAndUnit(0.0, "kg", 3), true);  // the scale weighs in kg
        return c.withValue ? std::make_unique<XBPICmdTare>(d, VTValueAndUnit(c.value, "kg", 3))
                           : std::make_unique<XBPICmdTare>(d);
    }
};

TEST_P(TareModes, ConfirmedTareIsReadBackAndPostedEvenWhenUnchanged) {
    const TareModeCase& c = GetParam();
    StepDriver s;
    s.peer.on(c.request, frame(ack()));
    s.peer.on(req::status, frame(statusReply()));
    s.peer.on(req::getTare, frame(tareReply(0, 0, 0)));  // equals the tare the link starts with
    std::unique_ptr<XBPICmdTare> cmd = make(&s.driver);
    EXPECT_TRUE(s.run(*cmd));
    // The whole list is compared, so order and number both count: the tare request, one status
    // poll to see it done, then the read-back. Because the read-back equals the known tare, it
    // would not be posted unless the command forced it.
    EXPECT_EQ(s.peer.requests(), (std::vector<Bytes>{c.request, req::status, req::getTare})) << c.legend;
    VTValueAndUnit tare;
    KXAbstractScale::diTaraT kind;
    EXPECT_TRUE(s.driver.tare(tare, kind)) << c.legend;
}

TEST_P(TareModes, RefusedTareIsNotReadBack) {
    const TareModeCase& c = GetParam();
    StepDriver s;
    s.peer.on(c.request, frame(telegram(0x41, {0x01, 0x01})));
    std::unique_ptr<XBPICmdTare> cmd = make(&s.driver);
    s.run(*cmd);
    // After a refusal the command stops at its first request. Polling the status or reading the
    // tare would only fetch the old state.
    EXPECT_EQ(s.peer.requests(), (std::vector<Bytes>{c.request})) << c.legend;
    EXPECT_TRUE(s.log.has(c.failure)) << c.legend;
}

// A value of 0 is sent as the clear request and not as a preset of 0. The rows with a value share
// the "(val)" wording of the failure line; the plain tare has its own.
INSTANTIATE_TEST_SUITE_P(
    Modes, TareModes,
    ::testing::Values(TareModeCase{"with the load", false, 0, req::tare, "XBPICmdTare::command() failed!"},
                      TareModeCase{"preset value", true, 2.5, req::tareValue(2.5), "XBPICmdTare::command(val) failed!"},
                      TareModeCase{"zero value clears", true, 0, req::clearTare, "XBPICmdTare::command(val) failed!"}));

// The scale refuses a weighing command with an error code: the host learns it at once, as error
// state 0 with the scale's code beside it, instead of seeing nothing happen.
TEST(WeighingCommands, RefusalIsReportedAtOnceWithTheScalesCode) {
    struct Row {
        const char* legend;
        // A factory, because the command needs the driver that is created anew in each pass of the
        // loop.
        std::function<std::unique_ptr<XBPICommand>(XBPITerm*)> make;
        Bytes request;
        const char* line;
    };
    // The preset row uses 2^66 kg, which a single holds exactly and which is already in the
    // scale's unit. It therefore passes the driver's own range check and goes out, and the refusal
    // comes from the scale.
    const Row rows[] = {
        {"zero", [](XBPITerm* d) { return std::make_unique<XBPICmdZero>(d); }, req::zero, "XBPICmdZero::command()"},
        {"tare", [](XBPITerm* d) { return std::make_unique<XBPICmdTare>(d); }, req::tare, "XBPICmdTare::command()"},
        {"preset tare", [](XBPITerm* d) { return std::make_unique<XBPICmdTare>(d, VTValueAndUnit(0x1p66, "kg", 3)); },
         req::tareValue(0x1p66), "XBPICmdTare::command()"},
        {"clear tare", [](XBPITerm* d) { return std::make_unique<XBPICmdTare>(d, VTValueAndUnit(0)); }, req::clearTare,
         "XBPICmdTare::command()"},
    };
    for (const Row& row : rows) {
        StepDriver s;
        s.driver.status_.setWeighValue(VTValueAndUnit(0.0, "kg", 3), true);
        // The reply is one block: header 0x01 for a single data byte, then the code, here 3. The
        // log line is expected to give both the number and its text.
        s.peer.on(row.request, frame(telegram(0x41, {0x01, 0x03})));  // value underflow/overflow
        std::unique_ptr<XBPICommand> cmd = row.make(&s.driver);
        EXPECT_TRUE(s.run(*cmd)) << row.legend;
        EXPECT_EQ(s.peer.requests(), (std::vector<Bytes>{row.request})) << row.legend << ": no status poll";
        int code = -1;
        // Two values are stored: the error state the driver posts, and beside it the code the
        // scale sent. Checking both keeps them from being mixed up.
        ASSERT_TRUE(s.driver.status_.error(code)) << row.legend;
        EXPECT_EQ(code, EErrCommandFailed) << row.legend;
        int scaleCode = -1;
        ASSERT_TRUE(s.driver.status_.scaleError(scaleCode)) << row.legend;
        EXPECT_EQ(scaleCode, 3) << row.legend;
        EXPECT_TRUE(s.log.has(std::string(row.line) + " refused by the scale: error 3 (value underflow/overflow)"))
            << row.legend;
        EXPECT_FALSE(s.driver.zero()) << row.legend;
        VTValueAndUnit tare;
        KXAbstractScale::diTaraT kind;
        EXPECT_FALSE(s.driver.tare(tare, kind)) << row.legend;

        // The code belongs to that refusal: the next weighing command drops it.
        s.peer.on(req::zero, frame(ack()));
        s.peer.on(req::status, frame(statusReply()));
        // A zero follows in each row, so the code is also seen to go when the next command is of
        // another kind than the refused one. It has to succeed, or its own failure could hide what
        // happened to the old code.
        XBPICmdZero next(&s.driver);
        s.run(next);
        EXPECT_TRUE(s.driver.zero()) << row.legend;
        EXPECT_FALSE(s.driver.status_.scaleError(scaleCode)) << row.legend;
    }
}

TEST(WeighingCommands, RefusalLineIsAtLevelZero) {
    StepDriver s;
    // A second capture that takes level 0 alone. Reading the line from s.log would not show its
    // level.
    LogCapture errorsOnly("0");
    s.peer.on(req::zero, frame(telegram(0x41, {0x01, 0x01})));
    XBPICmdZero cmd(&s.driver);
    s.run(cmd);
    EXPECT_TRUE(errorsOnly.has("XBPICmdZero::command() refused by the scale: error 1 (function not ready)"));
}

// A preset tare goes to the scale in the unit the scale weighs in. One that cannot be sent as
// the weight the host meant is refused before anything is sent.
struct PresetCase {
    const char* legend;
    VTValueAndUnit value;
    const char* scaleUnit;  // unit of the weight in the status; null: no weight yet
    Bytes request;          // empty: refused
};

// GoogleTest finds this by argument lookup and prints the legend; without it a failing row would
// be shown as the raw bytes of the struct.
void PrintTo(const PresetCase& c, std::ostream* os) { *os << c.legend; }

class PresetTare : public ::testing::TestWithParam<PresetCase> {};

TEST_P(PresetTare, GoesOutInTheScalesUnitOrIsRefused) {
    const PresetCase& c = GetParam();
    StepDriver s;
    // With a null scaleUnit no weight is posted, so the driver has no unit to convert into.
    if (c.scaleUnit) s.driver.status_.setWeighValue(VTValueAndUnit(1.0, c.scaleUnit, 3), true);
    s.peer.on(req::status, frame(statusReply()));
    s.peer.on(req::getTare, frame(tareReply(0, 0, 0)));
    // Acknowledges a tare request of any value. If the driver sent a wrong number, the exchange
    // would still go through and the comparison of the first request below would show the bytes.
    s.peer.setDefault(frame(ack()));
    XBPICmdTare cmd(&s.driver, c.value);
    // True for refused rows too: the driver's refusal is a final result, not a failed exchange to
    // be tried again.
    EXPECT_TRUE(s.run(cmd));
    int code = -1;
    VTValueAndUnit tare;
    KXAbstractScale::diTaraT kind;
    if (!c.request.empty()) {
        // Has to be an ASSERT, because calling front() on an empty list is undefined.
        ASSERT_FALSE(s.peer.requests().empty());
        EXPECT_EQ(s.peer.requests().front(), c.request);
        EXPECT_FALSE(s.driver.status_.error(code));
        EXPECT_TRUE(s.driver.tare(tare, kind));
    } else {
        EXPECT_TRUE(s.peer.requests().empty());
        ASSERT_TRUE(s.driver.status_.error(code));
        EXPECT_EQ(code, EErrCommandFailed);
        // After a refusal no tare may be readable, or the host could take it for the result of its
        // preset.
        EXPECT_FALSE(s.driver.tare(tare, kind));
        EXPECT_TRUE(s.log.has("XBPICmdTare::command(val) preset tare " + c.value.asString().str() + " refused: "));
        int scaleCode;
        EXPECT_FALSE(s.driver.status_.scaleError(scaleCode)) << "the driver refused it, not the scale";
    }
}

// Grams and kilograms convert both ways: 500 g goes out as 0.5 on a kg scale, 0.5 kg as 500 on a g
// scale. A bare number is sent as it stands, even before the first weight. A value with a unit
// needs a known scale unit: 500 g is refused without one, and taels or an unknown unit do not
// convert.
INSTANTIATE_TEST_SUITE_P(
    Units, PresetTare,
    ::testing::Values(
        PresetCase{"500 g on a kg scale", VTValueAndUnit(500.0, "g", 3), "kg", req::tareValue(0.5)},
        PresetCase{"0.5 kg on a g scale", VTValueAndUnit(0.5, "kg", 3), "g", req::tareValue(500.0)},
        PresetCase{"2.5 kg on a kg scale", VTValueAndUnit(2.5, "kg", 3), "kg", req::tareValue(2.5)},
        PresetCase{"a bare number before any weight", VTValueAndUnit(2.5, "", 3), nullptr, req::tareValue(2.5)},
        PresetCase{"500 g before any weight", VTValueAndUnit(500.0, "g", 3), nullptr, {}},
        PresetCase{"1 kg on a scale in taels", VTValueAndUnit(1.0, "kg", 3), "tlh", {}},
        PresetCase{"1 tael on a kg scale", VTValueAndUnit(1.0, "tlh", 3), "kg", {}},
        PresetCase{"1 kg on a scale of unknown unit", VTValueAndUnit(1.0, "kg", 3), "xxx", {}}));

// The 40-bit format carries zero and the single's normal range; anything else would reach the
// scale as another number (1e39 kg went out as 2.939 kg).
INSTANTIATE_TEST_SUITE_P(
    Range, PresetTare,
    ::testing::Values(
        PresetCase{"2^127 kg", VTValueAndUnit(1.7014118346046923e38, "kg", 3), "kg", req::tareValue(1.7014118346046923e38)},
        PresetCase{"2^-126 kg", VTValueAndUnit(1.1754943508222875e-38, "kg", 3), "kg",
                   req::tareValue(1.1754943508222875e-38)},
        PresetCase{"1e39 kg", VTValueAndUnit(1e39, "kg", 3), "kg", {}},
        PresetCase{"-1e39 kg", VTValueAndUnit(-1e39, "kg", 3), "kg", {}},
        PresetCase{"3.5e38 kg", VTValueAndUnit(3.5e38, "kg", 3), "kg", {}},
        PresetCase{"1e-45 kg", VTValueAndUnit(1e-45, "kg", 3), "kg", {}},
        PresetCase{"2^120 kg is beyond the range in g", VTValueAndUnit(0x1p120, "kg", 3), "g", {}},
        PresetCase{"not a number", VTValueAndUnit(std::nan(""), "kg", 3), "kg", {}},
        PresetCase{"infinite", VTValueAndUnit(HUGE_VAL, "kg", 3), "kg", {}}));

TEST(GetTareCommand, PostsOnlyAChangedTare) {
    StepDriver s;
    s.peer.on(req::getTare, frame(tareReply(0, 0, 0)));
    s.peer.on(req::getTare, frame(tareReply(1.5f, 0, 0)));
    // The replies are used in order. The first read gives 0, the tare the link starts with, so
    // nothing is posted; the second gives 1.5 and is posted as a plain tare. Neither command
    // forces the post.
    XBPICmdGetTare unchanged(&s.driver), changed(&s.driver);
    VTValueAndUnit tare;
    KXAbstractScale::diTaraT kind;
    s.run(unchanged);
    EXPECT_FALSE(s.driver.tare(tare, kind));
    s.run(changed);
    ASSERT_TRUE(s.driver.tare(tare, kind));
    EXPECT_DOUBLE_EQ(tare.valueAsDouble(), 1.5);
    EXPECT_EQ(kind, KXAbstractScale::ETara);
}

// Tare blocks in different mass units are converted into the unit of the first, not relabelled.
TEST(GetTareCommand, SumsTareBlocksAcrossUnits) {
    // A null tare marks a row whose blocks cannot be added; kind is then not compared.
    struct Row {
        const char* legend;
        Bytes blocks;
        const char* tare;  // null: not posted
        KXAbstractScale::diTaraT kind;
    };
    // Row one is 2 + 0.5 = 2.5 kg. In row two the leading 0 g does not fix the unit: the sum comes
    // out in kg, 2 + 0.4536 = 2.4536, and the preset block makes the whole tare a preset. In row
    // three the tael has no conversion to kg, so the whole tare is withheld instead of posting the
    // 2 kg that could be read.
    const Row rows[] = {
        {"2 kg + 500 g + 0 g", valueBlock(2, kKg, kTare) + valueBlock(500, kG, kAppl1Tare) + valueBlock(0, kG, kAppl2Tare),
         "2.500000 kg", KXAbstractScale::ETara},
        {"0 g + 2 kg + 1 lb preset", valueBlock(0, kG, kTare) + valueBlock(2, kKg, kAppl1Tare) +
                                         valueBlock(1, kLb, kAppl2Preset),
         "2.4536 kg", KXAbstractScale::EPresetTara},
        {"2 kg + 1 tael", valueBlock(2, kKg, kTare) + valueBlock(1, 8, kAppl1Tare) + valueBlock(0, kKg, kAppl2Tare),
         nullptr, KXAbstractScale::ENoTara},
    };
    for (const Row& row : rows) {
        StepDriver s;
        s.peer.on(req::getTare, frame(telegram(0x41, row.blocks)));
        XBPICmdGetTare cmd(&s.driver);
        s.run(cmd);
        VTValueAndUnit tare;
        KXAbstractScale::diTaraT kind;
        if (row.tare) {
            ASSERT_TRUE(s.driver.tare(tare, kind)) << row.legend;
            EXPECT_EQ(tare.asString().str(), row.tare) << row.legend;
            EXPECT_EQ(kind, row.kind) << row.legend;
        } else {
            EXPECT_FALSE(s.driver.tare(tare, kind)) << row.legend;
            EXPECT_TRUE(s.log.has("XBPIComm::dispatch() tare 1.000 tlh does not convert to kg")) << row.legend;
        }
    }
}

// rqTare sets the force flag before the exchange: when the exchange fails, the next tare reply
// is posted even though it is unchanged.
TEST(GetTareCommand, ForceFlagOutlivesAFailedReadBack) {
    StepDriver s;
    XBPICmdGetTare cmd(&s.driver);
    cmd.comm(s.link);
    // No reply is scripted, so the exchange fails. Calling rqTare directly lets the exception
    // reach the test, where execute would log it and try again.
    EXPECT_THROW(cmd.rqTare(true), KXCommExc);
    s.dispatch(tareReply(0, 0, 0));  // equals the tare the link starts with
    VTValueAndUnit tare;
    KXAbstractScale::diTaraT kind;
    EXPECT_TRUE(s.driver.tare(tare, kind));
}

TEST(WeighCommand, PostsStatusAndWeight) {
    StepDriver s;
    // The last argument marks the weight as unstable.
    s.peer.on(req::all, frame(allReply(12.5f, kGross, true)));
    XBPICmdWeigh cmd(&s.driver);
    EXPECT_TRUE(s.run(cmd));
    VTValueAndUnit w;
    // s.weight accepts an unstable weight; driver.weigh with true, further down, asks for a stable
    // one and fails for the same value.
    ASSERT_TRUE(s.weight(w));
    EXPECT_DOUBLE_EQ(w.valueAsDouble(), 12.5);
    EXPECT_EQ(w.unit(), "kg");
    EXPECT_FALSE(s.driver.weigh(w, true));  // unstable
}

// Device commands.
TEST(ResetCommand, OnlyABareAcknowledgementSetsReset) {
    for (bool bare : {true, false}) {
        StepDriver s;
        s.peer.on(req::reset, frame(bare ? ack() : telegram(0x41, {0x01, 0x02})));
        XBPICmdReset cmd(&s.driver);
        s.run(cmd);
        EXPECT_EQ(s.driver.reset(), bare);
        EXPECT_EQ(s.log.has("XBPICmdReset::command() failed!"), !bare);
        // Unlike zero and tare, a reset is taken as done on the acknowledgement itself, with no
        // status poll after it.
        EXPECT_EQ(s.peer.count(req::status), 0u);
    }
}

TEST(ErrorResetCommand, AcknowledgedResetIsFollowedByOneStatusAndWeightRead) {
    StepDriver s;
    // Posted beforehand so that its removal can be seen. The error state goes because the weight
    // reply that is read after the reset carries a status without error bits, not because of the
    // acknowledgement.
    s.driver.status_.setError(1);
    s.peer.on(req::errorReset, frame(ack()));
    s.peer.on(req::all, frame(allReply(1.0f, kGross, true)));
    XBPICmdErrorReset cmd(&s.driver);
    s.run(cmd);
    EXPECT_EQ(s.peer.requests(), (std::vector<Bytes>{req::errorReset, req::all}));
    int code;
    EXPECT_FALSE(s.driver.status_.error(code));
}

TEST(ErrorResetCommand, RefusedResetReadsNothing) {
    StepDriver s;
    s.peer.on(req::errorReset, frame(telegram(0x41, {0x01, 0x01})));
    XBPICmdErrorReset cmd(&s.driver);
    s.run(cmd);
    // A refused reset skips the status and weight read, so the request list ends with the reset
    // itself.
    EXPECT_EQ(s.peer.requests(), (std::vector<Bytes>{req::errorReset}));
    EXPECT_TRUE(s.log.has("XBPICmdErrorReset::command() failed!"));
}

TEST(KeysCommand, SendsOnOrOffAndLogsARefusal) {
    for (bool on : {true, false}) {
        StepDriver s;
        LogCapture errorsOnly("0");  // the failure line is an error
        XBPICmdKeys cmd(&s.driver, on);
        // Refuses whatever is asked, so the same script serves for switching the keys on and off.
        s.peer.setDefault(frame(telegram(0x41, {0x01, 0x06})));
        s.run(cmd);
        EXPECT_EQ(s.peer.requests(), (std::vector<Bytes>{on ? req::keysOn : req::keysOff}));
        EXPECT_TRUE(errorsOnly.has("XBPICmdKeys::command() failed!"));
    }
}

TEST(SerialNoCommand, StatusBlockGivesTheNumber) {
    StepDriver s;
    // The eight bytes are read as hexadecimal digits: 12 34 56 gives "123456", and the zero bytes
    // before and after it do not show up in the number.
    s.peer.on(req::serialNo, frame(telegram(0x41, rawStatusBlock({0x00, 0x00, 0x12, 0x34, 0x56, 0, 0, 0}))));
    XBPICmdSerialNo cmd(&s.driver);
    s.run(cmd);
    RWCString number;
    ASSERT_TRUE(s.driver.getSerialNo(number));
    EXPECT_EQ(number, "123456");
    EXPECT_TRUE(s.log.has("Serial-No is123456"));
}

TEST(SerialNoCommand, OtherReplyIsAnErrorState) {
    StepDriver s;
    // An acknowledgement has no data block, so there is nothing to take a number from. The driver
    // reports this as an error state and leaves the number unavailable.
    s.peer.on(req::serialNo, frame(ack()));
    XBPICmdSerialNo cmd(&s.driver);
    s.run(cmd);
    RWCString number;
    EXPECT_FALSE(s.driver.getSerialNo(number));
    int code = -1;
    ASSERT_TRUE(s.driver.status_.error(code));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(s.log.has("Serial-No is not available"));
}

TEST(QuietCommands, SendNothing) {
    StepDriver s;
    XBPICmdSetScale setScale(&s.driver);
    XBPICmdClearDisplay clear(&s.driver);
    XBPICmdDisplay display(&s.driver, "hello");
    // The peer has no replies scripted, so a command that did send something would get no answer.
    for (XBPICommand* c : std::initializer_list<XBPICommand*>{&setScale, &clear, &display}) EXPECT_TRUE(s.run(*c));
    EXPECT_TRUE(s.peer.written().empty());
}

TEST(Printing, EachCommandPrintsItsClassName) {
    // No link is attached: printing a command needs none.
    XBPITerm d;
    std::ostringstream os;
    // Overrides command() and nothing else, so the text printed for it comes from XBPICommand
    // itself.
    struct Base : XBPICommand {
        using XBPICommand::XBPICommand;
        void command() override {}
    } base(&d);
    XBPICmdTare tare(&d);
    XBPICmdKeys keys(&d, true);
    os << base << "|" << tare << "|" << keys;
    EXPECT_EQ(os.str(), "Abstract XBPICommand|XBPICmdTare|XBPICmdKeys");
}

}  // namespace
