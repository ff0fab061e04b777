// The gateway's one picture of its scales: the state and the latest weight of each, and the
// listeners (MQTT publisher, HTTP events) that hear of every change as it happens.
//
// The scale runners post into it from their threads; snapshots are taken by the HTTP server and
// by the publisher when the broker comes back. Listeners are called on the posting runner's
// thread, after the board's lock has been released, and must be thread-safe themselves.
#ifndef SCALED_SCALE_BOARD_H
#define SCALED_SCALE_BOARD_H

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace scaled {

// The retained `status` of a scale: "online" while fresh weights come, "no-weight" while the
// driver has no valid weight, "offline" while its line is gone.
enum class ScaleState { Offline, NoWeight, Online };
const char* stateName(ScaleState state);

class BoardListener {
public:
    virtual ~BoardListener() = default;
    virtual void onWeight(const std::string& scale, const nlohmann::json& weight) = 0;
    virtual void onState(const std::string& scale, ScaleState state) = 0;
    // The scale's serial number, once the driver has read it (again after each reopen).
    virtual void onSerial(const std::string& scale, const std::string& serial) { (void)scale; (void)serial; }
};

class ScaleBoard {
public:
    explicit ScaleBoard(const std::vector<std::string>& names);
    ScaleBoard(const ScaleBoard&) = delete;
    ScaleBoard& operator=(const ScaleBoard&) = delete;

    // Before any runner posts; the listener must outlive the runners.
    void addListener(BoardListener* listener);

    void postWeight(const std::string& scale, const nlohmann::json& weight);
    // A state other than online also forgets the latest weight: nothing shows it as current.
    void postState(const std::string& scale, ScaleState state);
    // Tells the listeners only when it differs from the one known.
    void postSerial(const std::string& scale, const std::string& serial);

    struct Entry {
        ScaleState state = ScaleState::Offline;
        nlohmann::json weight;  // null while there is none
        std::string serial;     // empty until the scale has told it; kept while it is away
    };
    const std::vector<std::string>& names() const { return names_; }
    bool has(const std::string& scale) const { return entries_.count(scale) != 0; }
    bool entry(const std::string& scale, Entry& out) const;
    // {"name", "status", "weight", "serial"}: what GET /api/scales/NAME answers.
    nlohmann::json scaleJson(const std::string& scale) const;

private:
    std::vector<std::string> names_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;  // keys fixed at construction
    std::vector<BoardListener*> listeners_;
};

}  // namespace scaled

#endif
