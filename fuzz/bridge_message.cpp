// The window bridge's message decoding: any text the page's script could
// post. A decoded message's answer and an event made of it are written
// back as message text.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "shell/bridge_protocol.hpp"

using namespace tolk::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parse_page_message(text);
    if (const auto* message = std::get_if<PageMessage>(&parsed)) {
        if (!message->id.is_number_integer()) __builtin_trap();
        if (message->kind != MessageKind::emit && !message->args.is_object()) __builtin_trap();
        (void)message_text(answer_message(message->id, true, message->args));
        (void)message_text(event_message(message->name, message->args));
    } else {
        const auto& bad = std::get<BadMessage>(parsed);
        if (bad.reason.empty()) __builtin_trap();
        if (!bad.id.is_null()) (void)message_text(answer_message(bad.id, false, bad.reason));
    }
    return 0;
}
