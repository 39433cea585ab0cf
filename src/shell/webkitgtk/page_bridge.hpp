// The window's message bridge on WebKitGTK: the page-side script, the script
// message handler that hands the page's messages to the PageHost, and the
// PageView that carries answers and events back.
//
// The page's messages arrive on the main thread in page order. Answers and
// events may come from any thread; they reach the page through the GTK main
// loop, in the order they were sent.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/page_host.hpp"

namespace tolk::shell::webkitgtk {

// Target of the window shell's own log records and of GLib/GTK/WebKit records.
inline constexpr std::string_view kLogTarget = "gtk";

// The name of the script message handler (window.webkit.messageHandlers.tolk).
inline constexpr std::string_view kMessageHandlerName = "tolk";

// Runs in the page at document start, before any of the page's own scripts:
// defines window.__TOLK_NATIVE__ = { send(json) } on top of the message
// handler. The page's bridge adds `receive`.
extern const std::string_view kBridgeScript;

// Script that hands `message` to window.__TOLK_NATIVE__.receive.
std::string receive_script(const Json& message);

// The way back into the page of one web view: delivers by running
// receive_script() on the main loop. Attach the view once it exists.
class GtkPageView final : public PageView, public std::enable_shared_from_this<GtkPageView> {
public:
    // Main thread, once: the view whose page gets the messages. Its end
    // closes the channel (later messages go nowhere).
    void attach(WebKitWebView* view);
    bool deliver(const Json& message) override;

    // Main thread: runs `script` in the page now (no-op once the view is gone).
    void run_now(const std::string& script) const;

private:
    WebKitWebView* view_ = nullptr;
    std::atomic<bool> open_{false};
};

// Gives the page of `view` its bridge: the script injected at document start
// and the message handler behind it, which hands every message to `host`.
// `host` must outlive the view. Call before the first load.
void install_page_bridge(WebKitWebView* view, PageHost& host);

}  // namespace tolk::shell::webkitgtk
