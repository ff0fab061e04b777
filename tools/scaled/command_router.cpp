/*
 * Checks a command text and hands it to the runner registered under the scale's name, replying
 * itself when the text is invalid or the name unknown. One mutex guards the runner map and stays
 * held during calls to submit and withdraw, so neither may call back into the router on the same
 * thread.
 */
#include "command_router.h"

#include "kxlog.h"

namespace scaled {

void CommandRouter::add(ScaleRunner& runner) {
    std::lock_guard<std::mutex> lock(mutex_);
    runners_[runner.name()] = Entry{&runner, nextGeneration_++};
}

void CommandRouter::remove(const std::string& scale) {
    std::lock_guard<std::mutex> lock(mutex_);
    runners_.erase(scale);
}

bool CommandRouter::has(const std::string& scale) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return runners_.count(scale) != 0;
}

std::function<void()> CommandRouter::route(const std::string& scale, const std::string& payload,
                                          const std::string& source, Reply reply) const {
    Command command;
    std::string error;
    nlohmann::json id;
    if (!parseCommand(payload, command, error, id)) {
        KXLogLine(0) << "command for " << printable(scale) << " from " << source << " refused: " << error;
        reply(replyJson(id, nullptr, ReplyCode::Invalid, error));
        return {};
    }
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = runners_.find(scale);
    if (it == runners_.end()) {
        // Released first, so that a reply callback may use the router without deadlock.
        lock.unlock();
        KXLogLine(0) << "command from " << source << " for unknown scale '" << printable(scale) << "' refused";
        reply(replyJson(id, opName(command.op), ReplyCode::UnknownScale, "unknown scale '" + printable(scale) + "'"));
        return {};
    }
    const Entry entry = it->second;
    const std::uint64_t ticket = entry.runner->submit(command, std::move(reply));
    if (ticket == 0) return {};
    // The scale may be gone by the time its caller stops waiting: look it up again then.
    return [this, scale, entry, ticket] {
        std::lock_guard<std::mutex> again(mutex_);
        auto found = runners_.find(scale);
        // The pointer may dangle by now. If the scale was removed and added again, its generation
        // went from, say, 1 to 2, and the old ticket is left alone.
        if (found != runners_.end() && found->second.generation == entry.generation) entry.runner->withdraw(ticket);
    };
}

}  // namespace scaled
