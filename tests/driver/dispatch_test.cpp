// The dispatcher: received telegrams into weight, tare and error state, and the follow-up
// requests it asks the driver for.
#include <gtest/gtest.h>

#include <functional>

#include "step_driver.h"

using namespace xbpitest;

namespace {

constexpr int kPresetError = 7;  // an error state no dispatch posts, to see whether it stays
// What the error state is after the dispatch: still the preset 7, gone, or replaced by a code.
// kCode3 is compared with EErrScaleFatal.
enum ErrorAfter { kUntouched, kDropped, kCode1, kCode2, kCode3 };

// One telegram and what it should cause. weight and stable are looked at only if weightPosted is
// set, tare and tareType only if tarePosted is, so the other rows fill them with zeros.
struct DispatchCase {
    const char* legend;
    Bytes content;
    bool weightPosted;
    double weight;
    bool stable;
    bool tarePosted;
    double tare;
    int tareType;
    ErrorAfter error;
    std::vector<Bytes> queued;  // first request of each queued command, newest first
};

class Dispatch : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, PostsAndQueues) {
    const DispatchCase& c = GetParam();
    StepDriver s;
    // Set before the dispatch, so that "left alone" and "dropped" can be told apart; without an
    // error beforehand both would look the same.
    s.driver.status_.setError(kPresetError);
    s.dispatch(c.content);

    VTValueAndUnit w;
    ASSERT_EQ(s.weight(w), c.weightPosted) << c.legend;
    if (c.weightPosted) {
        EXPECT_DOUBLE_EQ(w.valueAsDouble(), c.weight) << c.legend;
        // weigh with true succeeds for a stable weight only, so its result is the stability
        // itself.
        EXPECT_EQ(s.driver.weigh(w, true), c.stable) << c.legend;
    }
    VTValueAndUnit tare;
    KXAbstractScale::diTaraT kind;
    ASSERT_EQ(s.driver.tare(tare, kind), c.tarePosted) << c.legend;
    if (c.tarePosted) {
        EXPECT_DOUBLE_EQ(tare.valueAsDouble(), c.tare) << c.legend;
        EXPECT_EQ(kind, c.tareType) << c.legend;
    }
    int code = -1;
    bool hasError = s.driver.status_.error(code);
    switch (c.error) {
    case kUntouched: EXPECT_TRUE(hasError && code == kPresetError) << c.legend; break;
    case kDropped: EXPECT_FALSE(hasError) << c.legend; break;
    case kCode1: EXPECT_TRUE(hasError && code == 1) << c.legend; break;
    case kCode2: EXPECT_TRUE(hasError && code == 2) << c.legend; break;
    case kCode3: EXPECT_TRUE(hasError && code == EErrScaleFatal) << c.legend; break;
    }

    // Gives the queued commands an answer, so that they do not run into their retries on a silent
    // line. It is set after the dispatch, which needs no reply.
    s.peer.setDefault(frame(ack()));
    // Each queued command is run and recorded by its first request. The loop stops at five
    // entries, so a command that keeps queueing others cannot hang the test.
    std::vector<Bytes> queued;
    while (s.link->pendingCommands() > 0 && queued.size() < 5) queued.push_back(s.runNext());
    EXPECT_EQ(queued, c.queued) << c.legend;
}

// The arguments are, in order, the error, temporary error, error 1 and error 2 bits; the other
// bits keep their defaults.
StatusBits bits(bool error, bool temp, bool e1, bool e2) {
    StatusBits b;
    b.error = error;
    b.tempError = temp;
    b.error1 = e1;
    b.error2 = e2;
    return b;
}

// A status without error bits. It is not neutral: dispatching it drops the posted error.
const Bytes kStatusOk = statusBlock();

// The error bit with the temporary bit queues an error reset and posts no code; alone it posts the
// fatal code. Both end the telegram, so the weight behind them is not read. Error 1 and 2 let
// reading go on. A stable weight queues another weighing and a net weight a tare read; {getTare,
// all} means the tare read was queued last and runs first. Tare blocks add up, 2 + 0 + 1 = 3. An
// unusable telegram queues a weighing, an empty one nothing. The generated names use the index
// because legends contain characters that GoogleTest does not accept in names.
INSTANTIATE_TEST_SUITE_P(
    Telegrams, Dispatch,
    ::testing::Values(
        DispatchCase{"type 0x21 is illegal", telegram(0x21, kStatusOk + valueBlock(1, kKg, kGross)), false, 0, false,
                     false, 0, 0, kUntouched, {req::all}},
        DispatchCase{"unrecognised type", telegram(0x42, kStatusOk + valueBlock(1, kKg, kGross)), false, 0, false,
                     false, 0, 0, kUntouched, {req::all}},
        DispatchCase{"temporary error ends the telegram",
                     telegram(0x61, statusBlock(bits(true, true, false, false)) + valueBlock(1, kKg, kGross)), false, 0,
                     false, false, 0, 0, kUntouched, {req::errorReset}},
        DispatchCase{"fatal error ends the telegram",
                     telegram(0x61, statusBlock(bits(true, false, false, false)) + valueBlock(1, kKg, kGross)), false,
                     0, false, false, 0, 0, kCode3, {}},
        DispatchCase{"error 2 wins over error 1",
                     telegram(0x61, statusBlock(bits(false, false, true, true)) + valueBlock(1, kKg, kGross, true)),
                     true, 1, false, false, 0, 0, kCode2, {}},
        DispatchCase{"error 1", telegram(0x61, statusBlock(bits(false, false, true, false))), false, 0, false, false,
                     0, 0, kCode1, {}},
        DispatchCase{"no error bits drop the error", telegram(0x61, kStatusOk), false, 0, false, false, 0, 0, kDropped,
                     {}},
        DispatchCase{"stable gross weight queues a weighing; tare unchanged at 0", allReply(2.5f), true, 2.5, true,
                     false, 0, 0, kDropped, {req::all}},
        DispatchCase{"unstable net weight asks for the tare", allReply(2.5f, kNet, true), true, 2.5, false, false, 0,
                     0, kDropped, {req::getTare}},
        DispatchCase{"stable net weight: weighing and tare", allReply(2.5f, kNet), true, 2.5, true, false, 0, 0,
                     kDropped, {req::getTare, req::all}},
        DispatchCase{"tare blocks sum up, a preset one gives type 2",
                     telegram(0x61, valueBlock(2, kKg, kTare) + valueBlock(0, kKg, kAppl1Tare) +
                                        valueBlock(1, kKg, kAppl2Preset)),
                     false, 0, false, true, 3, 2, kUntouched, {}},
        DispatchCase{"plain tare blocks give type 1", tareReply(1.0f, 0.5f, 0), false, 0, false, true, 1.5, 1,
                     kUntouched, {}},
        DispatchCase{"zero tare blocks equal the tare the link starts with", tareReply(0, 0, 0), false, 0, false,
                     false, 0, 0, kUntouched, {}},
        DispatchCase{"value that is not a number queues a weighing", telegram(0x61, kStatusOk + nanBlock(kGross)),
                     false, 0, false, false, 0, 0, kDropped, {req::all}},
        DispatchCase{"other blocks are still read after a NaN",
                     telegram(0x61, nanBlock(kTare) + valueBlock(2, kKg, kTare) + valueBlock(0, kKg, kAppl2Tare)),
                     false, 0, false, true, 2, 1, kUntouched, {req::all}},
        DispatchCase{"no blocks", telegram(0x61, {}), false, 0, false, false, 0, 0, kUntouched, {}},
        DispatchCase{"block cut short is unusable", telegram(0x61, {0x48, 0x41, 0x20}), false, 0, false, false, 0, 0,
                     kUntouched, {req::all}}),
    [](const ::testing::TestParamInfo<DispatchCase>& info) { return "case" + std::to_string(info.index); });

TEST(DispatchTare, GrossWeightClearsAPostedTareOnce) {
    StepDriver s;
    // Both telegrams add up to 3 kg; in the second the 3 kg stand in a preset block, and the tare
    // has to end up as a preset.
    s.dispatch(telegram(0x61, valueBlock(3, kKg, kTare) + valueBlock(0, kKg, kAppl1Preset) +
                                  valueBlock(0, kKg, kAppl2Preset)));
    s.dispatch(telegram(0x61, valueBlock(0, kKg, kTare) + valueBlock(3, kKg, kAppl1Preset) +
                                  valueBlock(0, kKg, kAppl2Tare)));
    VTValueAndUnit tare;
    KXAbstractScale::diTaraT kind;
    ASSERT_TRUE(s.driver.tare(tare, kind));
    EXPECT_EQ(kind, KXAbstractScale::EPresetTara);

    // Forgets the posts made so far, so that the counts below belong to the gross weights alone.
    s.posts.clear();
    // A gross weight means that no tare is in effect, so the dispatcher posts 0 with type ENoTara
    // in place of the 3 kg.
    s.dispatch(allReply(1.0f));
    ASSERT_TRUE(s.driver.tare(tare, kind));
    EXPECT_TRUE(tare.is0());
    EXPECT_EQ(kind, KXAbstractScale::ENoTara);
    EXPECT_EQ(s.posts.sets(EDrvTara), 1u);

    // The tare is already 0, so the count stays at 1, while the weight is posted each time.
    s.dispatch(allReply(1.0f));
    EXPECT_EQ(s.posts.sets(EDrvTara), 1u);
    EXPECT_EQ(s.posts.sets(EDrvWeigh), 2u);
}

TEST(DispatchTare, ForceFlagPostsAnUnchangedTareOnceAndIsCleared) {
    StepDriver s;
    // The link starts with a tare of 0, so without the flag neither reply would be posted. The
    // first one uses the flag up and the second counts as unchanged: one post for two replies.
    s.link->setForceTare(true);
    s.dispatch(tareReply(0, 0, 0));
    s.dispatch(tareReply(0, 0, 0));
    EXPECT_EQ(s.posts.sets(EDrvTara), 1u);
}

// A tare read that was on the line when a host tare request came holds the tare from before it:
// a host waiting for its request's tare must not get it. Only the command's read-back is posted;
// once the command is done, reads are posted again.
TEST(DispatchTare, ReadsFromBeforeAHostTareRequestAreHeldBackUntilItsCommandIsDone) {
    // request is the host's call on the driver, onTheLine the bytes its command has to send, and
    // readBack the tare the scale reports afterwards.
    const struct {
        const char* legend;
        std::function<void(XBPITerm&)> request;
        Bytes onTheLine;
        double readBack;
    } cases[] = {
        {"clear", [](XBPITerm& d) { d.tareRq(VTValueAndUnit(0)); }, req::clearTare, 0.0},
        {"tare with the load", [](XBPITerm& d) { d.tareRq(); }, req::tare, 1.25},
        {"preset", [](XBPITerm& d) { d.tareRq(VTValueAndUnit(2.5, "kg", 3)); }, req::tareValue(2.5), 2.5},
    };
    for (const auto& c : cases) {
        StepDriver s;
        // This stable net weight also queues a weighing and a tare read, so the host's command is
        // not alone in the queue when it is drained below.
        s.dispatch(allReply(0.0f, kNet));  // the scale weighs net of a tare of 1 kg
        s.dispatch(tareReply(1.0f));
        c.request(s.driver);
        VTValueAndUnit tare;
        KXAbstractScale::diTaraT kind;
        EXPECT_FALSE(s.driver.tare(tare, kind)) << c.legend << ": the request drops the tare";
        s.dispatch(tareReply(1.0f));       // the read that was on the line
        s.dispatch(allReply(1.0f, kGross));  // a gross weight says "no tare"
        EXPECT_FALSE(s.driver.tare(tare, kind)) << c.legend << ": a tare from before the request was posted";

        s.peer.on(c.onTheLine, frame(ack()));
        s.peer.on(req::status, frame(statusReply()));
        // The values 0, 1.25 and 2.5 are exact in a float, so the conversion to float and back
        // cannot upset the comparison.
        s.peer.on(req::getTare, frame(tareReply(static_cast<float>(c.readBack))));
        // Runs queued commands up to and including the one whose first request is the host's. If
        // that request never came, the loop would end with the empty queue and the assertion below
        // would fail.
        while (s.link->pendingCommands() > 0 && s.runNext() != c.onTheLine) {
        }
        ASSERT_TRUE(s.driver.tare(tare, kind)) << c.legend << ": the command's read-back is posted";
        EXPECT_DOUBLE_EQ(tare.valueAsDouble(), c.readBack) << c.legend;

        s.dispatch(tareReply(3.0f));  // the command is gone: reads count again
        ASSERT_TRUE(s.driver.tare(tare, kind)) << c.legend;
        EXPECT_DOUBLE_EQ(tare.valueAsDouble(), 3.0) << c.legend;
    }
}

// The host's request may come while the link posts a read: its drop stands.
TEST(DispatchTare, ARequestThatComesWhileAReadIsPostedKeepsItsDrop) {
    // Ordinary reads and the read-back of a command follow different rules while a request is
    // open, so both are tried.
    for (const bool readBack : {false, true}) {
        XBPITareRequests requests;
        bool undone = false;
        // The first callback does the posting, and calling begin() inside it plays a host request
        // that arrives at that moment. post notices it, runs the second callback to take the value
        // back, and returns false.
        EXPECT_FALSE(requests.post(readBack, [&] { requests.begin(); }, [&] { undone = true; })) << readBack;
        EXPECT_TRUE(undone) << readBack;
        undone = false;
        // Closes the request begun inside the callback. With none open, the same call posts,
        // returns true and leaves the undo callback alone.
        requests.end();
        EXPECT_TRUE(requests.post(readBack, [] {}, [&] { undone = true; })) << readBack;
        EXPECT_FALSE(undone) << readBack;
    }
}

TEST(DispatchTare, ChangedValueOfTheSameTypeIsPostedAgain) {
    StepDriver s;
    s.dispatch(tareReply(1.0f));
    // The type stays the same and the value goes from 1 to 2, so the value alone is enough for a
    // new post.
    s.dispatch(tareReply(2.0f));
    EXPECT_EQ(s.posts.sets(EDrvTara), 2u);
    VTValueAndUnit tare;
    KXAbstractScale::diTaraT kind;
    ASSERT_TRUE(s.driver.tare(tare, kind));
    EXPECT_DOUBLE_EQ(tare.valueAsDouble(), 2.0);
    EXPECT_EQ(kind, KXAbstractScale::ETara);
}

TEST(DispatchTare, PresetBlockFollowedByAPlainOneKeepsThePresetType) {
    StepDriver s;
    // The sum is 0 + 1 + 2 = 3. The plain block at the end must not turn the type back: one preset
    // block is enough for the whole tare.
    s.dispatch(telegram(0x61, valueBlock(0, kKg, kTare) + valueBlock(1, kKg, kAppl1Preset) + valueBlock(2, kKg, kAppl2Tare)));
    VTValueAndUnit tare;
    KXAbstractScale::diTaraT kind;
    ASSERT_TRUE(s.driver.tare(tare, kind));
    EXPECT_DOUBLE_EQ(tare.valueAsDouble(), 3.0);
    EXPECT_EQ(kind, KXAbstractScale::EPresetTara);
}

TEST(DispatchTrace, IllegalTypeAndNotANumberAreTraced) {
    StepDriver s;
    // 0x21 is 33 in decimal, the form in which the trace shows it.
    s.dispatch(telegram(0x21, {}));
    s.dispatch(telegram(0x61, kStatusOk + nanBlock(kGross)));
    EXPECT_TRUE(s.log.has("XBPIComm::dispatch() Illegal TeleType 33"));
    EXPECT_TRUE(s.log.has("XBPIComm::dispatch() Not a Number :1"));
}

TEST(DispatchTrace, NullTelegramIsIgnored) {
    StepDriver s;
    // A null telegram queues nothing, while an illegal type or a block cut short asks for a new
    // weighing.
    s.link->dispatch(nullptr);
    EXPECT_EQ(s.link->pendingCommands(), 0u);
}

}  // namespace
