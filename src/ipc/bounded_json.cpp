/*
 * Checks the nesting depth of outside JSON with one cheap character scan, and only then hands the
 * text to the nlohmann parser, so too-deep text is refused before any recursive parse.
 */
#include "ipc/bounded_json.hpp"

namespace tolk::ipc {

std::size_t json_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            // An escape swallows exactly the next character, so in "a\"]" the escaped quote does
            // not close the string and the ] is not counted.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > deepest) {
                    deepest = depth;
                    // With limit 64, the 65th open bracket returns 65 at once, without scanning
                    // the rest.
                    if (deepest > limit) return limit + 1;
                }
                break;
            case ']':
            case '}':
                // Stray closers such as "]]" leave depth at 0 instead of wrapping the unsigned
                // count.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return deepest;
}

std::string too_deep_text() { return "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"; }

Result<Json> parse_bounded_json(std::string_view text) {
    if (json_depth(text) > kMaxJsonDepth) return Error{too_deep_text()};
    // Without exceptions, text the parser refuses comes back as a discarded value.
    Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return Error{"not valid JSON"};
    return value;
}

}  // namespace tolk::ipc
