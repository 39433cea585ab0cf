// The private origin the page is served from, and its request handler.
#pragma once

#include <span>
#include <string_view>

#include <webkit2/webkit2.h>

#include "assets/assets.hpp"

namespace tolk::shell::webkitgtk {

// Only this program answers the "tolk" scheme; the page uses absolute paths,
// so one fixed host is enough.
inline constexpr std::string_view kPageScheme = "tolk";
inline constexpr std::string_view kPageOrigin = "tolk://localhost";
inline constexpr std::string_view kPageEntryUrl = "tolk://localhost/";

// True when `uri` belongs to the page's origin (the origin itself or a path under it).
bool is_page_uri(std::string_view uri);

// Answers every request of the scheme from `table`, which must outlive the
// context. Responses carry Content-Type and Access-Control-Allow-Origin.
void register_page_scheme(WebKitWebContext* context, std::span<const assets::Entry> table);

}  // namespace tolk::shell::webkitgtk
