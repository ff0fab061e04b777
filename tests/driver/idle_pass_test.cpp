// The pass that finds no command, as [DRIVERS/XBPI] fastMoving and idleReadMs shape it: the
// weighing it queues runs in that pass or the next, its idle read lasts idleReadMs, and what the
// loop did before stays as it was: telegrams nobody asked for, host requests made meanwhile and
// the error reset after a temporary error.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "kxconfig.h"
#include "kxrsc.h"
#include "step_driver.h"

using namespace xbpitest;

namespace {

struct LoopSettings {
    const char* name;
    const char* fastMoving;  // nullptr: not configured
    const char* idleReadMs;
    bool weighsInTheSamePass;
    int idleReadMs_;  // what the idle read waits, in ms (the host's unit is 1 ms)
};

class IdlePass : public ::testing::TestWithParam<LoopSettings> {
protected:
    void SetUp() override {
        KXConfig::clear();
        const LoopSettings& p = GetParam();
        if (p.fastMoving) KXConfig::set("DRIVERS", "XBPI", "fastMoving", p.fastMoving);
        if (p.idleReadMs) KXConfig::set("DRIVERS", "XBPI", "idleReadMs", p.idleReadMs);
        s = std::make_unique<StepDriver>();
    }
    void TearDown() override {
        s.reset();
        KXConfig::clear();
    }
    // Runs passes until `n` requests have been written (at most 20 passes); the passes run.
    int passesUntil(std::size_t n) {
        int passes = 0;
        while (s->peer.requests().size() < n && passes < 20) {
            s->link->pass(XBPIComm::EOk);
            ++passes;
        }
        return passes;
    }
    // The request written right after the first weighing.
    Bytes afterFirstWeighing() {
        const std::vector<Bytes> r = s->peer.requests();
        const auto first = std::find(r.begin(), r.end(), req::all);
        return first != r.end() && first + 1 != r.end() ? *(first + 1) : Bytes{};
    }
    std::unique_ptr<StepDriver> s;
};

TEST_P(IdlePass, AMovingWeightCostsOneOrTwoPassesAndEachPassOneIdleReadOfItsLength) {
    const LoopSettings& p = GetParam();
    EXPECT_EQ(s->link->fastMoving(), p.weighsInTheSamePass);
    s->peer.setDefault(frame(allReply(1.0f, kGross, true)));  // unstable: queues no follow-up
    s->peer.clearRecord();
    constexpr int kPasses = 6;
    for (int i = 0; i < kPasses; ++i) s->link->pass(XBPIComm::EOk);
    EXPECT_EQ(s->peer.count(req::all), p.weighsInTheSamePass ? 6u : 3u);
    EXPECT_EQ(s->link->pendingCommands(), 0u);
    const std::vector<int> reads = s->peer.readTimeouts();
    for (int t : reads) EXPECT_TRUE(t == XBPIComm::kReadTimeOut || t == p.idleReadMs_) << t;
    if (p.idleReadMs_ != XBPIComm::kReadTimeOut) {
        EXPECT_EQ(std::count(reads.begin(), reads.end(), p.idleReadMs_), kPasses);
    }
}

TEST_P(IdlePass, ATelegramNobodyAskedForIsReadAndDispatchedByTheIdleRead) {
    // The scale sends a second weight on its own right behind the reply.
    s->peer.on(req::all, frame(allReply(1.0f, kGross, true)) + frame(allReply(2.0f, kGross, true)), ScriptedPeer::kAlways);
    ASSERT_LE(passesUntil(1), 2);
    VTValueAndUnit w;
    ASSERT_TRUE(s->weight(w));
    EXPECT_DOUBLE_EQ(w.valueAsDouble(), 2.0);
    EXPECT_TRUE(s->log.has("XBPIComm::handleXBPITelegram"));
    EXPECT_FALSE(s->log.has("XBPIComm::commThread(): EError"));
}

TEST_P(IdlePass, AHostRequestMadeWhileAWeighingRunsGoesOutNext) {
    s->peer.setDefault(frame(allReply(1.0f, kGross, true)));
    s->peer.on(req::zero, frame(ack()), ScriptedPeer::kAlways);
    bool asked = false;
    s->peer.onRequest([&](const Bytes& content) {
        if (content == req::all && !asked) {
            asked = true;
            s->driver.zeroRq();
        }
    });
    passesUntil(2);
    EXPECT_EQ(afterFirstWeighing(), req::zero);
}

TEST_P(IdlePass, ATemporaryErrorIsFollowedByTheErrorReset) {
    s->peer.setDefault(frame(statusReply(temporaryError())));
    s->peer.on(req::errorReset, frame(ack()), ScriptedPeer::kAlways);
    passesUntil(2);
    EXPECT_EQ(afterFirstWeighing(), req::errorReset);
}

INSTANTIATE_TEST_SUITE_P(Settings, IdlePass,
                         ::testing::Values(LoopSettings{"defaults", nullptr, nullptr, false, 10},
                                           LoopSettings{"fastMoving", "true", nullptr, true, 10},
                                           LoopSettings{"fastMovingIdleRead3", "yes", "3", true, 3},
                                           LoopSettings{"idleRead1Only", "false", "1", false, 1}),
                         [](const ::testing::TestParamInfo<LoopSettings>& i) { return std::string(i.param.name); });

TEST(IdlePassSetting, AnIdleReadOutsideOneToTenIsLoggedAndTheReadTimeOutServes) {
    KXConfig::clear();
    KXConfig::set("DRIVERS", "XBPI", "idleReadMs", "0");
    {
        StepDriver s;
        EXPECT_EQ(s.link->idleReadTimeOut(), XBPIComm::kReadTimeOut);
        EXPECT_TRUE(s.log.has("config [DRIVERS/XBPI] set by the program: idleReadMs = '0'")) << ::testing::PrintToString(s.log.texts());
    }
    KXConfig::clear();
}

}  // namespace
