// The Windows window's part of "the first frame is the finished page"
// (shell/page_ready.hpp), kept free of Windows headers so that it is tested
// on every build machine.
//
// WebView2's ExecuteScript does not await a promise: its result is the
// script's value encoded as JSON at once ("ICoreWebView2::ExecuteScript" and
// "CoreWebView2.ExecuteScriptAsync" in the WebView2 reference), which for a
// promise is an empty object. So the page's readiness comes back as a web message instead:
// page_ready_document_script() is added at every document's creation
// (AddScriptToExecuteOnDocumentCreated, beside the bridge's own script),
// runs kPageReadyScript once the top-level document has loaded, and posts
// kPageReadyPrefix followed by what the script resolved with, the page's
// background colour (nothing after the prefix when the script failed).
//
// The host looks at every web message before the bridge does: a string
// that starts with the prefix, from a document of the page's origin, is the
// readiness and never reaches the bridge; anything else (the same text from
// another origin included) goes on to the bridge under its usual rules.
// A page that says it is ready too early only shows its window early.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolk::shell::webview2 {

inline constexpr std::string_view kPageReadyPrefix = "tolk:page-ready:";

// The script added at every document's creation (UTF-8 JavaScript).
std::string page_ready_document_script();

struct OpaqueColour {
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
    friend bool operator==(const OpaqueColour&, const OpaqueColour&) = default;
};

// A colour as a computed style gives it: "rgb(R, G, B)", or "rgba(R, G, B,
// 1)", channels 0 to 255. Anything else is nullopt: a colour that can be
// seen through (WebView2's DefaultBackgroundColor takes opaque or wholly
// transparent colours only), another notation, or text longer than any
// such colour.
std::optional<OpaqueColour> opaque_colour(std::string_view css);

struct PageReady {
    std::optional<OpaqueColour> background;  // the page's, when it is opaque
};

// `text` as the readiness message: nullopt when it is not one.
std::optional<PageReady> parse_page_ready(std::string_view text);

}  // namespace tolk::shell::webview2
