// The window's message bridge as plain data, the same in every window host:
// what the page sends (JSON text through window.__TOLK_NATIVE__.send) and
// the messages that carry answers and events back to the page
// (window.__TOLK_NATIVE__.receive). How the text travels is the web view's
// business (a WebKit script message handler, WebView2's web messages).
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace tolk::shell {

using Json = nlohmann::json;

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

// {kind:"answer", id, ok, value}: the answer to the page's message `id`.
Json answer_message(const Json& id, bool ok, const Json& value);

// {kind:"event", name, payload}: an event for the page's listeners.
Json event_message(std::string_view name, const Json& payload);

// A message as JSON text for the page: ASCII only (no raw U+2028/U+2029, so
// it is also a valid script literal) and never throws on text that is not
// valid UTF-8 (such bytes become U+FFFD).
std::string message_text(const Json& message);

}  // namespace tolk::shell
