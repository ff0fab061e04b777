#include "weight_history.h"

#include <algorithm>

#include "weight_json.h"

namespace scaled {

namespace {

std::int64_t msOf(WeightHistory::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

constexpr std::chrono::seconds WeightHistory::kKept;
constexpr std::chrono::milliseconds WeightHistory::kStep;

WeightHistory::WeightHistory(const std::vector<std::string>& names) {
    for (const std::string& n : names) track(n);
}

void WeightHistory::track(const std::string& scale) {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    std::unique_ptr<Series>& s = series_[scale];
    if (!s) s = std::make_unique<Series>();
}

void WeightHistory::forget(const std::string& scale) {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    series_.erase(scale);
}

void WeightHistory::onWeight(const std::string& scale, const std::string& text) {
    const nlohmann::json weight = nlohmann::json::parse(text, nullptr, false);
    if (!weight.is_object() || !weight.contains("value") || !weight["value"].is_number()) return;
    Clock::time_point at;
    if (!parseIsoTime(weight.value("time", std::string()), at)) at = Clock::now();
    add(scale, msOf(at), weight["value"].get<double>(), weight.value("unit", std::string()),
        weight.value("decimals", 0));
}

void WeightHistory::onReading(const std::string& scale, const WeightReading& reading, const std::string&) {
    // As onWeight reads them from the weight's JSON: the value as shown, the time to the millisecond.
    const VTValueAndUnit& v = reading.value;
    add(scale, msOf(reading.time), shown(v.valueAsDouble(), v.decimals()), v.unit().str(), v.decimals());
}

void WeightHistory::onState(const std::string& scale, const ScaleStatus& status) {
    if (status.state != ScaleState::Online) gap(scale, msOf(Clock::now()));
}

void WeightHistory::add(const std::string& scale, std::int64_t ms, double value, const std::string& unit,
                        int decimals) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = series_.find(scale);
    if (it == series_.end()) return;
    Series& s = *it->second;
    std::lock_guard<std::mutex> own(s.mutex);
    if (s.unit != unit) s.points.clear();
    s.unit = unit;
    s.decimals = decimals;
    push(s, Point{ms, value, false});
}

void WeightHistory::gap(const std::string& scale, std::int64_t ms) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = series_.find(scale);
    if (it == series_.end()) return;
    Series& s = *it->second;
    std::lock_guard<std::mutex> own(s.mutex);
    if (s.points.empty() || s.points.back().gap) return;
    push(s, Point{ms, 0, true});
}

void WeightHistory::push(Series& s, Point p) {
    const std::int64_t step = kStep.count();
    if (!s.points.empty()) {
        Point& last = s.points.back();
        // A clock that went back (or a weight older than the gap before it) must not make the
        // series run backwards: the chart's x axis is time.
        if (p.ms < last.ms) p.ms = last.ms;
        if (!p.gap && !last.gap && p.ms / step == last.ms / step && s.points.size() > 1 &&
            !s.points[s.points.size() - 2].gap && s.points[s.points.size() - 2].ms / step == last.ms / step) {
            // The step has its first weight already: keep that (where the step begins) and
            // let the newest stand for the rest of it.
            last = p;
            return;
        }
    }
    s.points.push_back(p);
    const std::int64_t oldest = p.ms - std::chrono::duration_cast<std::chrono::milliseconds>(kKept).count();
    while (s.points.size() > 1 && s.points[1].ms <= oldest) s.points.pop_front();
}

nlohmann::json WeightHistory::json(const std::string& scale, int seconds, Clock::time_point now) const {
    seconds = std::max(1, std::min(seconds, static_cast<int>(kKept.count())));
    const std::int64_t from = msOf(now) - seconds * 1000LL;
    nlohmann::json points = nlohmann::json::array();
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = series_.find(scale);
    if (it == series_.end()) return nullptr;
    const Series& s = *it->second;
    std::lock_guard<std::mutex> own(s.mutex);
    // The first point kept is the last one at or before the window's start: it holds at its edge.
    std::size_t first = 0;
    while (first + 1 < s.points.size() && s.points[first + 1].ms <= from) ++first;
    for (std::size_t i = first; i < s.points.size(); ++i) {
        const Point& p = s.points[i];
        points.push_back(p.gap ? nlohmann::json::array({p.ms, nullptr}) : nlohmann::json::array({p.ms, p.value}));
    }
    return nlohmann::json{{"name", scale},       {"unit", s.unit},  {"decimals", s.decimals},
                          {"step_ms", kStep.count()}, {"points", points}};
}

}  // namespace scaled
