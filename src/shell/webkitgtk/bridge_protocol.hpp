// The page side of the window's message bridge, as plain data: what the page
// sends (JSON text through window.__TOLK_NATIVE__.send) and the scripts that
// carry answers and events back (window.__TOLK_NATIVE__.receive). No GTK
// here, so the protocol is testable without a display.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace tolk::shell::webkitgtk {

using Json = nlohmann::json;

// The name of the script message handler (window.webkit.messageHandlers.tolk).
inline constexpr std::string_view kMessageHandlerName = "tolk";

// Runs in the page at document start, before any of the page's own scripts:
// defines window.__TOLK_NATIVE__ = { send(json) } on top of the message
// handler. The page's bridge adds `receive`.
extern const std::string_view kBridgeScript;

enum class MessageKind { invoke, window, emit };

// A well-formed message from the page: {id, kind, name, args}.
struct PageMessage {
    Json id;          // an integer, echoed back in the answer
    MessageKind kind;
    std::string name;  // command, window operation or event name
    Json args;         // invoke/window: an object ({} when absent); emit: the payload
};

// A message that cannot be carried out. `id` is null when the message has
// no usable id, so it cannot be answered either.
struct BadMessage {
    Json id;
    std::string reason;
};

std::variant<PageMessage, BadMessage> parse_page_message(std::string_view text);

// Script that hands {kind:"answer", id, ok, value} to the page.
std::string answer_script(const Json& id, bool ok, const Json& value);

// Script that hands {kind:"event", name, payload} to the page.
std::string event_script(std::string_view name, const Json& payload);

}  // namespace tolk::shell::webkitgtk
