// The private origin the page is served from, and its request handler.
#pragma once

#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/page_host.hpp"

namespace tolk::shell::webkitgtk {

// Only this program answers the "tolk" scheme; the page uses absolute paths,
// so one fixed host is enough.
inline constexpr std::string_view kPageScheme = "tolk";
inline constexpr std::string_view kPageOrigin = "tolk://localhost";

// Answers every request of the scheme through `host`, which must outlive the
// context. Responses carry Content-Type and Access-Control-Allow-Origin.
void register_page_scheme(WebKitWebContext* context, const PageHost& host);

}  // namespace tolk::shell::webkitgtk
