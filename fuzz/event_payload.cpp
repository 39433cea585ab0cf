// Event payload encoding: "<event name>\n<JSON payload>" as a page raises
// it, written as a Server-Sent Events message and as a window message. A
// message must stay one event: no line break outside its two lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipc/bounded_json.hpp"
#include "shell/http/event_streams.hpp"
#include "shell/bridge_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto line = input.find('\n');
    const std::string_view name = input.substr(0, line);
    const std::string_view body = line == std::string_view::npos ? std::string_view{} : input.substr(line + 1);
    const auto payload = tolk::ipc::parse_bounded_json(body);
    if (!payload || !tolk::ipc::is_valid_event_name(name)) return 0;

    const auto message = tolk::shell::http::EventStreams::message(name, *payload);
    // "event: <name>\ndata: <json>\n\n": exactly three line breaks.
    std::size_t breaks = 0;
    for (const char c : message) breaks += c == '\n' || c == '\r';
    if (breaks != 3 || !message.ends_with("\n\n")) __builtin_trap();

    const auto text = tolk::shell::message_text(tolk::shell::event_message(name, *payload));
    for (const unsigned char c : text) {
        if (c >= 0x80 || c == '\n' || c == '\r') __builtin_trap();  // ASCII, one line
    }
    return 0;
}
