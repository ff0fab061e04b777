#include "scale_board.h"

namespace scaled {

const char* stateName(ScaleState state) {
    switch (state) {
    case ScaleState::Online: return "online";
    case ScaleState::NoWeight: return "no-weight";
    default: return "offline";
    }
}

ScaleBoard::ScaleBoard(const std::vector<std::string>& names) : names_(names) {
    for (const std::string& n : names) entries_[n] = Entry();
}

void ScaleBoard::addListener(BoardListener* listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.push_back(listener);
}

void ScaleBoard::postWeight(const std::string& scale, const nlohmann::json& weight) {
    std::vector<BoardListener*> listeners;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(scale);
        if (it == entries_.end()) return;
        it->second.weight = weight;
        listeners = listeners_;
    }
    for (BoardListener* l : listeners) l->onWeight(scale, weight);
}

void ScaleBoard::postState(const std::string& scale, ScaleState state) {
    std::vector<BoardListener*> listeners;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(scale);
        if (it == entries_.end()) return;
        it->second.state = state;
        if (state != ScaleState::Online) it->second.weight = nullptr;
        listeners = listeners_;
    }
    for (BoardListener* l : listeners) l->onState(scale, state);
}

void ScaleBoard::postSerial(const std::string& scale, const std::string& serial) {
    std::vector<BoardListener*> listeners;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(scale);
        if (it == entries_.end() || it->second.serial == serial) return;
        it->second.serial = serial;
        listeners = listeners_;
    }
    for (BoardListener* l : listeners) l->onSerial(scale, serial);
}

bool ScaleBoard::entry(const std::string& scale, Entry& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(scale);
    if (it == entries_.end()) return false;
    out = it->second;
    return true;
}

nlohmann::json ScaleBoard::scaleJson(const std::string& scale) const {
    Entry e;
    if (!entry(scale, e)) return nullptr;
    return nlohmann::json{{"name", scale},
                          {"status", stateName(e.state)},
                          {"weight", e.weight},
                          {"serial", e.serial.empty() ? nlohmann::json(nullptr) : nlohmann::json(e.serial)}};
}

}  // namespace scaled
