/*
 * Builds the readiness script that runs in each document and reads back what it posts. The script
 * wraps kPageReadyScript in an async function, runs it once on load, and posts the prefix plus the
 * resolved colour, or the bare prefix on rejection. parse_page_ready strips the prefix and hands
 * the rest to opaque_colour. opaque_colour is a small cursor parser over a string_view, built from
 * skip_spaces, take and take_number, each consuming what it matched.
 */
#include "shell/webview2/first_frame.hpp"

#include <array>
#include <charconv>

#include "shell/page_ready.hpp"

namespace tolk::shell::webview2 {
namespace {

// Longer than "rgba(255, 255, 255, 1)" with room for spacing: no colour.
constexpr std::size_t kMaxColourText = 40;

void skip_spaces(std::string_view& text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
}

bool take(std::string_view& text, std::string_view expected) {
    skip_spaces(text);
    if (!text.starts_with(expected)) return false;
    text.remove_prefix(expected.size());
    return true;
}

// from_chars reads no sign for an unsigned value and fails with result_out_of_range on overflow,
// so "-1" and "99999999999" both give nullopt.
std::optional<unsigned> take_number(std::string_view& text) {
    skip_spaces(text);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

}  // namespace

std::string page_ready_document_script() {
    // Only the top-level document: frames have no say in the window.
    return std::string(R"JS((function () {
  "use strict";
  var webview = window.chrome && window.chrome.webview;
  if (!webview || window.top !== window) return;
  var post = webview.postMessage.bind(webview);
  var ready = async function () {)JS") +
           std::string(kPageReadyScript) + R"JS(};
  window.addEventListener("load", function () {
    ready().then(
      function (colour) { post(")JS" + std::string(kPageReadyPrefix) + R"JS(" + String(colour)); },
      function () { post(")JS" + std::string(kPageReadyPrefix) + R"JS("); });
  }, { once: true });
})();
)JS";
}

std::optional<OpaqueColour> opaque_colour(std::string_view css) {
    if (css.size() > kMaxColourText) return std::nullopt;
    const bool with_alpha = css.starts_with("rgba(");
    if (!with_alpha && !css.starts_with("rgb(")) return std::nullopt;
    css.remove_prefix(with_alpha ? 5 : 4);
    std::array<unsigned, 3> channels{};
    // Trace of "rgba(10, 20,30, 1)" after its prefix: 10 is read, then "," and " 20" (spaces
    // skipped), then ",30", leaving ", 1)" for the alpha check.
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (i > 0 && !take(css, ",")) return std::nullopt;
        const auto channel = take_number(css);
        if (!channel || *channel > 255) return std::nullopt;
        channels[i] = *channel;
    }
    // The alpha must be the literal 1. "0.5" fails here, and "1.0" leaves ".0)", which fails the
    // closing check below.
    if (with_alpha && !(take(css, ",") && take(css, "1"))) return std::nullopt;
    if (!take(css, ")") || !css.empty()) return std::nullopt;
    return OpaqueColour{static_cast<std::uint8_t>(channels[0]), static_cast<std::uint8_t>(channels[1]),
                        static_cast<std::uint8_t>(channels[2])};
}

std::optional<PageReady> parse_page_ready(std::string_view text) {
    if (!text.starts_with(kPageReadyPrefix)) return std::nullopt;
    text.remove_prefix(kPageReadyPrefix.size());
    // Any text with the prefix counts as readiness. An empty or unreadable colour part only leaves
    // background empty.
    return PageReady{opaque_colour(text)};
}

}  // namespace tolk::shell::webview2
