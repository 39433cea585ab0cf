// JSON that comes from outside the program (the page's messages, requests to
// the browser host) is read only through parse_bounded_json(). It refuses text
// whose arrays and objects nest deeper than kMaxJsonDepth before the text is
// parsed, so that nothing downstream (the dispatcher, the serializer that
// writes answers and events, copies of the value) ever meets a value deep
// enough to exhaust the stack: nlohmann::json dumps and copies recursively.
// The page's own messages nest three or four levels.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "ipc/window.hpp"

namespace tolk::ipc {

inline constexpr std::size_t kMaxJsonDepth = 64;

// The deepest nesting of arrays and objects in `text` (0 for a scalar),
// counted without parsing: brackets inside strings, escaped quotes included,
// do not count. Stops counting once `limit` is exceeded and returns limit + 1.
// For text that is not JSON the figure means nothing, but the parser then
// refuses the text anyway.
std::size_t json_depth(std::string_view text, std::size_t limit = kMaxJsonDepth);

// "JSON nested deeper than 64 levels": the reason given for refused text.
std::string too_deep_text();

// Parses outside JSON text. Errors: too_deep_text() when it nests deeper
// than kMaxJsonDepth, "not valid JSON" when the parser refuses it.
Result<Json> parse_bounded_json(std::string_view text);

}  // namespace tolk::ipc
