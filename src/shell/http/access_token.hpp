// The browser host's per-launch secret. Any program of this machine can
// connect to 127.0.0.1, so a request reaches the host only when it carries
// the secret that the host printed at start, in one of three ways:
//   - the query of the printed address, `?token=TOKEN` (the browser's first
//     request); the answer then sets the cookie below;
//   - the cookie `tolk_token_<port>` (HttpOnly, SameSite=Strict, path /): the
//     page's own later requests and its event stream; the port is part of the
//     name because cookies are shared by every port of 127.0.0.1;
//   - the header `Authorization: Bearer TOKEN` (programs and tests).
// The secret is compared in constant time and never written to the log.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tolk::shell::http {

// How a request showed the secret.
enum class TokenShown { no, by_query, by_cookie, by_header };

class AccessToken {
public:
    // 128 bits from the system's cryptographic random source, as 32
    // lower-case hexadecimal digits.
    static Result<AccessToken> generate();
    explicit AccessToken(std::string text) : text_(std::move(text)) {}

    const std::string& text() const { return text_; }

    // Whether `given` is the secret. Its running time depends only on the
    // secret's length, never on where a wrong guess differs.
    bool matches(std::string_view given) const;

    // Where the request (its target, its Authorization and Cookie header
    // values) shows the secret; the cookie named cookie_name(port).
    TokenShown shown_by(std::string_view target, std::span<const std::string_view> authorization,
                        std::span<const std::string_view> cookies, int port) const;

    // The Set-Cookie value that hands the secret to the page.
    std::string set_cookie(int port) const;

    static std::string cookie_name(int port);

private:
    std::string text_;
};

}  // namespace tolk::shell::http
