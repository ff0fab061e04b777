// Feeds arbitrary bytes to the gateway's command parser, as an MQTT client or an HTTP client
// could send them, and checks what it promises: an accepted command is complete and sane, a
// refused one has a reason, and every reply prints as JSON (valid UTF-8) without throwing.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "command.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string payload(reinterpret_cast<const char*>(data), size);
    scaled::Command command;
    std::string error;
    nlohmann::json id;
    const bool ok = scaled::parseCommand(payload, command, error, id);
    check(id.is_null() || id.is_string() || id.is_number());
    if (ok) {
        check(error.empty());
        check(command.id == id);
        if (command.op == scaled::Op::PresetTare) {
            const double v = command.value.valueAsDouble();
            check(std::isfinite(v) && v >= 0);
            check(scaled::isKnownUnit(command.value.unit().str()));
        }
    } else {
        check(!error.empty());
    }
    // The reply goes out as text; dump() throws on invalid UTF-8, which would end the gateway.
    const nlohmann::json reply = scaled::replyJson(id, ok ? scaled::opName(command.op) : nullptr,
                                                   ok ? scaled::ReplyCode::None : scaled::ReplyCode::Invalid, error);
    const std::string text = reply.dump();
    check(!text.empty());
    check(scaled::printable(payload).size() <= 67);
    return 0;
}
