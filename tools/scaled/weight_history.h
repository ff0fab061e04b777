// The last ten minutes of every scale's weights, kept in memory for the page's charts, so that a
// reload or a second screen starts with the same picture instead of an empty chart.
//
// Weights are kept per 100 ms step (the last one of a step stands for it), so a scale read 30
// times a second costs the same as one read 10 times. A time without a weight (the scale left
// `online`) is kept as a gap, so that a chart does not draw the last value through an outage.
// A change of unit starts the history anew: the old values would not fit the new axis.
#ifndef SCALED_WEIGHT_HISTORY_H
#define SCALED_WEIGHT_HISTORY_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

#include "scale_board.h"

namespace scaled {

class WeightHistory : public BoardListener {
public:
    using Clock = std::chrono::system_clock;
    static constexpr std::chrono::seconds kKept{600};
    static constexpr std::chrono::milliseconds kStep{100};

    explicit WeightHistory(const std::vector<std::string>& names);
    // A scale added or removed by a reload; a removed scale's history goes with it.
    void track(const std::string& scale);
    void forget(const std::string& scale);

    // Reads the figures back from the weight's text.
    void onWeight(const std::string& scale, const std::string& weight) override;
    // The figures from the reading itself: no text to read back.
    void onReading(const std::string& scale, const WeightReading& reading, const std::string& weight) override;
    void onState(const std::string& scale, const ScaleStatus& status) override;

    // {"name", "unit", "decimals", "step_ms", "points": [[MS, VALUE], [MS, null], ...]} for the
    // last `seconds` (1 to 600) before `now`, oldest first; MS is milliseconds since 1970 (UTC),
    // a null VALUE a gap. Points older than the window are cut, except the one the window's first
    // step stands on, so a chart can draw from its left edge.
    nlohmann::json json(const std::string& scale, int seconds, Clock::time_point now = Clock::now()) const;

    // A weight as the gateway hands it on (value, unit, decimals, time), for the tests.
    void add(const std::string& scale, std::int64_t ms, double value, const std::string& unit, int decimals);
    void gap(const std::string& scale, std::int64_t ms);

private:
    struct Point {
        std::int64_t ms;
        double value;
        bool gap;
    };
    struct Series {
        mutable std::mutex mutex;  // guards what follows
        std::string unit;
        int decimals = 0;
        std::deque<Point> points;
    };
    void push(Series& s, Point p);

    // Shared while a series is looked up, which then takes the series' own lock: the scales' weights
    // come at the same moments from their drivers' threads and need not wait for each other.
    mutable std::shared_mutex mutex_;  // guards series_ (not what is in a series)
    std::map<std::string, std::unique_ptr<Series>> series_;  // the board's scales
};

}  // namespace scaled

#endif
