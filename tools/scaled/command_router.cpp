#include "command_router.h"

#include "kxlog.h"

namespace scaled {

std::function<void()> CommandRouter::route(const std::string& scale, const std::string& payload,
                                          const std::string& source, Reply reply) const {
    Command command;
    std::string error;
    nlohmann::json id;
    if (!parseCommand(payload, command, error, id)) {
        KXLogLine(0) << "command for " << printable(scale) << " from " << source << " refused: " << error;
        reply(replyJson(id, nullptr, error));
        return {};
    }
    auto it = runners_.find(scale);
    if (it == runners_.end()) {
        KXLogLine(0) << "command from " << source << " for unknown scale '" << printable(scale) << "' refused";
        reply(replyJson(id, opName(command.op), "unknown scale '" + printable(scale) + "'"));
        return {};
    }
    ScaleRunner* runner = it->second;
    const std::uint64_t ticket = runner->submit(command, std::move(reply));
    if (ticket == 0) return {};
    return [runner, ticket] { runner->withdraw(ticket); };
}

}  // namespace scaled
