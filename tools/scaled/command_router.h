// Where a command text goes: checked (command.h), then handed to its scale's runner. Every
// command gets exactly one reply, an error reply when it is refused here.
#ifndef SCALED_COMMAND_ROUTER_H
#define SCALED_COMMAND_ROUTER_H

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "scale_runner.h"

namespace scaled {

class CommandRouter {
public:
    using Reply = std::function<void(const nlohmann::json&)>;

    void add(ScaleRunner& runner) { runners_[runner.name()] = &runner; }
    bool has(const std::string& scale) const { return runners_.count(scale) != 0; }
    // `source` names where the command came from, for the log ("mqtt", "http 127.0.0.1").
    // Returns what takes the command back while it still waits for its turn (the caller stopped
    // waiting), or an empty function when it was replied to at once.
    std::function<void()> route(const std::string& scale, const std::string& payload, const std::string& source,
                                Reply reply) const;

private:
    std::map<std::string, ScaleRunner*> runners_;  // fixed before the first command
};

}  // namespace scaled

#endif
