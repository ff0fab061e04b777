// The page's chart history: what a reload gets back, gaps, steps, the ten-minute bound.
#include <gtest/gtest.h>

#include "weight_history.h"

namespace scaled {
namespace {

using Json = nlohmann::json;
using Clock = WeightHistory::Clock;

constexpr std::int64_t kT0 = 1798200000000;  // 2026-12-25, milliseconds since 1970

Clock::time_point at(std::int64_t ms) { return Clock::time_point(std::chrono::milliseconds(ms)); }

TEST(WeightHistory, KeepsWeightsGapsAndTheUnitForTheWindowAsked) {
    WeightHistory h({"a", "b"});
    h.add("a", kT0, 1.0, "kg", 3);
    h.add("a", kT0 + 1000, 1.5, "kg", 3);
    h.gap("a", kT0 + 2000);
    h.gap("a", kT0 + 2500);  // one gap per outage
    h.add("a", kT0 + 3000, 2.0, "kg", 3);

    const Json j = h.json("a", 60, at(kT0 + 4000));
    EXPECT_EQ(j["name"], "a");
    EXPECT_EQ(j["unit"], "kg");
    EXPECT_EQ(j["decimals"], 3);
    EXPECT_EQ(j["points"], Json::parse(R"([[1798200000000,1.0],[1798200001000,1.5],[1798200002000,null],
                                            [1798200003000,2.0]])"));
    EXPECT_TRUE(h.json("b", 60, at(kT0))["points"].empty());
    EXPECT_TRUE(h.json("nobody", 60, at(kT0)).is_null());

    // A short window keeps the point its left edge stands on, so the chart starts at its edge.
    EXPECT_EQ(h.json("a", 2, at(kT0 + 3500))["points"],
              Json::parse("[[1798200001000,1.5],[1798200002000,null],[1798200003000,2.0]]"));
}

TEST(WeightHistory, AStepKeepsItsFirstAndNewestWeightAndTenMinutesAtMost) {
    WeightHistory h({"a"});
    for (int i = 0; i < 10; ++i) h.add("a", kT0 + i * 5, 1.0 + i, "kg", 3);  // ten weights in 50 ms
    EXPECT_EQ(h.json("a", 60, at(kT0 + 100))["points"], Json::parse("[[1798200000000,1.0],[1798200000045,10.0]]"));

    WeightHistory longRun({"a"});
    for (int s = 0; s <= 1200; ++s) longRun.add("a", kT0 + s * 1000LL, s, "kg", 0);
    const Json points = longRun.json("a", 600, at(kT0 + 1200 * 1000LL))["points"];
    ASSERT_FALSE(points.empty());
    EXPECT_GE(points.front()[0].get<std::int64_t>(), kT0 + 600 * 1000LL - 1000);
    EXPECT_LE(points.size(), 602u);
}

TEST(WeightHistory, ANewUnitStartsAnewAndTimeNeverRunsBack) {
    WeightHistory h({"a"});
    h.add("a", kT0, 1000, "g", 0);
    h.add("a", kT0 + 1000, 1.0, "kg", 3);
    h.add("a", kT0 + 500, 1.2, "kg", 3);  // a clock set back
    const Json j = h.json("a", 60, at(kT0 + 2000));
    EXPECT_EQ(j["unit"], "kg");
    EXPECT_EQ(j["points"], Json::parse("[[1798200001000,1.0],[1798200001000,1.2]]"));
}

TEST(WeightHistory, FollowsTheBoardAndIgnoresWhatIsNoWeight) {
    WeightHistory h({"a"});
    h.onWeight("a", Json{{"value", 2.5}, {"unit", "kg"}, {"decimals", 3}, {"time", "2026-12-25T08:00:00.250Z"}}.dump());
    h.onWeight("a", Json{{"unit", "kg"}}.dump());
    h.onWeight("a", "null");
    h.onWeight("a", "{\"value\": 1.");  // no JSON at all
    ScaleStatus status;
    status.state = ScaleState::Online;
    h.onState("a", status);
    status.state = ScaleState::NoWeight;
    h.onState("a", status);
    const Json points = h.json("a", 600)["points"];
    ASSERT_EQ(points.size(), 2u) << points;
    EXPECT_EQ(points[0][1], 2.5);
    EXPECT_TRUE(points[1][1].is_null());
}

TEST(WeightHistory, AReadingGivesTheSamePointAsItsPublishedWeight) {
    // The board hands the runner's reading on with its JSON; the history takes the figures from
    // the reading and must end where the published text would have led it.
    WeightReading r;
    r.value = VTValueAndUnit(0.48199999995995313, "kg", 3);
    r.time = at(kT0 + 250) + std::chrono::microseconds(999);
    WeightHistory fromText({"a"}), fromReading({"a"});
    fromText.onWeight("a", weightText(r));
    fromReading.onReading("a", r, weightText(r));
    EXPECT_EQ(fromReading.json("a", 60, at(kT0 + 1000)), fromText.json("a", 60, at(kT0 + 1000)));
    EXPECT_EQ(fromReading.json("a", 60, at(kT0 + 1000))["points"], Json::parse("[[1798200000250,0.482]]"));
}

}  // namespace
}  // namespace scaled
