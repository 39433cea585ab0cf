/*
 * Makes the host's per-launch secret as hex text and checks whether a request carries it. shown_by
 * looks at Authorization values first, then the port-named cookie, then the `token` item of the
 * query, and returns at the first match, so a request showing it twice reports the earliest kind.
 * Every check goes through matches, which combines all byte differences into one value instead of
 * stopping at the first mismatch.
 */
#include "shell/http/access_token.hpp"

#include <array>
#include <cstdint>

#include "platform/platform.hpp"

namespace tolk::shell::http {

namespace {

// The value of `key` among "k=v" items separated by `separator` (spaces
// around items are skipped); every occurrence is offered to `found`.
template <class Found>
bool any_value(std::string_view items, char separator, std::string_view key, Found found) {
    while (!items.empty()) {
        const auto end = items.find(separator);
        std::string_view item = items.substr(0, end);
        // Without a further separator the rest becomes empty, so the loop ends after the last
        // item; "a=1; tolk_token_8080=x" splits on ';' into "a=1" and " tolk_token_8080=x",
        // trimmed to "tolk_token_8080=x".
        items = end == std::string_view::npos ? std::string_view{} : items.substr(end + 1);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        const auto equals = item.find('=');
        // An item without '=' is skipped; when `found` rejects a value, a later item with the same
        // key is still tried.
        if (equals != std::string_view::npos && item.substr(0, equals) == key && found(item.substr(equals + 1))) {
            return true;
        }
    }
    return false;
}

}  // namespace

Result<AccessToken> AccessToken::generate() {
    std::array<std::uint8_t, 16> bytes{};
    if (auto filled = platform::fill_random(bytes); !filled) return filled.error();
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const auto byte : bytes) {
        // High nibble first, so byte 0xa7 becomes "a7" and 16 bytes give 32 digits.
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0f];
    }
    return AccessToken(std::move(text));
}

bool AccessToken::matches(std::string_view given) const {
    // A length mismatch is kept as a difference, yet the loop still runs over the whole secret,
    // padding a short `given` with '\0'.
    unsigned difference = text_.size() == given.size() ? 0u : 1u;
    for (std::size_t i = 0; i < text_.size(); ++i) {
        const char other = i < given.size() ? given[i] : '\0';
        difference |= static_cast<unsigned char>(text_[i] ^ other);
    }
    // An empty secret never matches, not even an empty `given`.
    return difference == 0 && !text_.empty();
}

TokenShown AccessToken::shown_by(std::string_view target, std::span<const std::string_view> authorization,
                                 std::span<const std::string_view> cookies, int port) const {
    const auto is_secret = [this](std::string_view value) { return matches(value); };
    for (const auto value : authorization) {
        // The prefix is compared case-sensitively; 7 is the length of "Bearer ".
        if (value.starts_with("Bearer ") && matches(value.substr(7))) return TokenShown::by_header;
    }
    const std::string name = cookie_name(port);
    for (const auto value : cookies) {
        if (any_value(value, ';', name, is_secret)) return TokenShown::by_cookie;
    }
    // The fragment is cut before the query is searched, so "?token=x#y" offers "x".
    target = target.substr(0, target.find('#'));
    const auto query_start = target.find('?');
    if (query_start != std::string_view::npos && any_value(target.substr(query_start + 1), '&', "token", is_secret)) {
        return TokenShown::by_query;
    }
    return TokenShown::no;
}

std::string AccessToken::set_cookie(int port) const {
    return cookie_name(port) + "=" + text_ + "; Path=/; HttpOnly; SameSite=Strict";
}

std::string AccessToken::cookie_name(int port) { return "tolk_token_" + std::to_string(port); }

}  // namespace tolk::shell::http
