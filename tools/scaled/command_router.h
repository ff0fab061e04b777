// Where a command text goes: checked (command.h), then handed to its scale's runner. Every
// command gets exactly one reply, an error reply when it is refused here.
#ifndef SCALED_COMMAND_ROUTER_H
#define SCALED_COMMAND_ROUTER_H

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "scale_runner.h"

namespace scaled {

class CommandRouter {
public:
    using Reply = std::function<void(const nlohmann::json&)>;

    void add(ScaleRunner& runner);
    // Before the runner is stopped and deleted (a reload): when this returns, nothing reaches the
    // runner any more, neither a command nor a withdraw of one it took earlier.
    void remove(const std::string& scale);
    bool has(const std::string& scale) const;
    // `source` names where the command came from, for the log ("mqtt", "http 127.0.0.1").
    // Returns what takes the command back while it still waits for its turn (the caller stopped
    // waiting), or an empty function when it was replied to at once.
    std::function<void()> route(const std::string& scale, const std::string& payload, const std::string& source,
                                Reply reply) const;

private:
    struct Entry {
        ScaleRunner* runner;
        std::uint64_t generation;  // a runner added again under the same name is another one
    };
    // Held while a runner is called, so that remove() waits for a call under way.
    mutable std::mutex mutex_;
    std::map<std::string, Entry> runners_;
    std::uint64_t nextGeneration_ = 1;
};

}  // namespace scaled

#endif
