/*
 * Parses the page's JSON text into a PageMessage or a BadMessage, and builds the answer and event
 * messages sent back. parse_page_message checks, in this order, depth, object shape, an integer
 * id, the kind and name strings, and then the arguments. Once an id is found, every later
 * rejection carries it, so the host can still answer with an error. message_text turns the
 * outgoing messages into text.
 */
#include "shell/bridge_protocol.hpp"

#include "ipc/bounded_json.hpp"

namespace tolk::shell {

std::variant<PageMessage, BadMessage> parse_page_message(std::string_view text) {
    // Calls, events and window operations alike: nothing nested too deep
    // reaches the dispatcher, the serializer or a copy.
    auto parsed = ipc::parse_bounded_json(text);
    // A depth failure keeps its own reason text; any other parse failure and a value that is not
    // an object share one reason. Both have a null id.
    if (!parsed && parsed.error().message == ipc::too_deep_text()) return BadMessage{nullptr, parsed.error().message};
    if (!parsed || !parsed->is_object()) return BadMessage{nullptr, "the message is not a JSON object"};
    Json message = std::move(*parsed);
    auto id = message.find("id");
    // Checked first because a message without an id cannot be answered. For example, {"id":"1"} is
    // refused with a null id.
    if (id == message.end() || !id->is_number_integer()) {
        return BadMessage{nullptr, "the message has no integer id"};
    }
    auto kind = message.find("kind");
    auto name = message.find("name");
    if (kind == message.end() || !kind->is_string()) return BadMessage{*id, "the message has no kind"};
    if (name == message.end() || !name->is_string()) return BadMessage{*id, "the message has no name"};

    // The kind here is only a starting value; the branches below set or refuse it.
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
    // A null `args` counts as absent. An emit carries any value as its payload, or null. Invoke
    // and window need an object, or {} when absent, so args [1] on an invoke is refused with its
    // id.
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

Json answer_message(const Json& id, bool ok, const Json& value) {
    return {{"kind", "answer"}, {"id", id}, {"ok", ok}, {"value", value}};
}

Json event_message(std::string_view name, const Json& payload) {
    return {{"kind", "event"}, {"name", name}, {"payload", payload}};
}

std::string message_text(const Json& message) {
    // An indent of -1 gives compact one-line text. ensure_ascii escapes every non-ASCII character,
    // and `replace` turns invalid UTF-8 into U+FFFD instead of throwing.
    return message.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

}  // namespace tolk::shell
