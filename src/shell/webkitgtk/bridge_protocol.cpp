#include "shell/webkitgtk/bridge_protocol.hpp"

#include "ipc/bounded_json.hpp"

namespace tolk::shell::webkitgtk {

// The handler is looked up once, before the page runs, so nothing the page
// does later can redirect the channel. `receive` stays writable: the page's
// bridge module installs it.
const std::string_view kBridgeScript = R"JS((function () {
  "use strict";
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolk;
  if (!handler || window.__TOLK_NATIVE__) return;
  var channel = {
    send: function (message) { handler.postMessage(String(message)); }
  };
  Object.defineProperty(window, "__TOLK_NATIVE__", {
    value: channel, writable: false, configurable: false, enumerable: false
  });
})();
)JS";

namespace {

// JSON as a JavaScript expression: ASCII only (no raw U+2028/U+2029) and
// never throws on text that is not valid UTF-8.
std::string to_script_literal(const Json& value) {
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string receive_script(const Json& message) {
    return "(function (m) { var c = window.__TOLK_NATIVE__;"
           " if (c && typeof c.receive === \"function\") c.receive(m); })(" +
           to_script_literal(message) + ");";
}

}  // namespace

std::variant<PageMessage, BadMessage> parse_page_message(std::string_view text) {
    // Calls, events and window operations alike: nothing nested too deep
    // reaches the dispatcher, the serializer or a copy.
    auto parsed = ipc::parse_bounded_json(text);
    if (!parsed && parsed.error().message == ipc::too_deep_text()) return BadMessage{nullptr, parsed.error().message};
    if (!parsed || !parsed->is_object()) return BadMessage{nullptr, "the message is not a JSON object"};
    Json message = std::move(*parsed);
    auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer()) {
        return BadMessage{nullptr, "the message has no integer id"};
    }
    auto kind = message.find("kind");
    auto name = message.find("name");
    if (kind == message.end() || !kind->is_string()) return BadMessage{*id, "the message has no kind"};
    if (name == message.end() || !name->is_string()) return BadMessage{*id, "the message has no name"};

    PageMessage page{*id, MessageKind::invoke, name->get<std::string>(), nullptr};
    const auto& kind_text = kind->get_ref<const std::string&>();
    if (kind_text == "invoke") {
        page.kind = MessageKind::invoke;
    } else if (kind_text == "window") {
        page.kind = MessageKind::window;
    } else if (kind_text == "emit") {
        page.kind = MessageKind::emit;
    } else {
        return BadMessage{*id, "unknown message kind `" + kind_text + "`"};
    }

    auto args = message.find("args");
    bool absent = args == message.end() || args->is_null();
    if (page.kind == MessageKind::emit) {
        page.args = absent ? Json(nullptr) : *args;
    } else if (absent) {
        page.args = Json::object();
    } else if (args->is_object()) {
        page.args = *args;
    } else {
        return BadMessage{*id, "the arguments are not a JSON object"};
    }
    return page;
}

std::string answer_script(const Json& id, bool ok, const Json& value) {
    return receive_script({{"kind", "answer"}, {"id", id}, {"ok", ok}, {"value", value}});
}

std::string event_script(std::string_view name, const Json& payload) {
    return receive_script({{"kind", "event"}, {"name", name}, {"payload", payload}});
}

}  // namespace tolk::shell::webkitgtk
