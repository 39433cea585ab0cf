// The window's message bridge: page messages in, answers and events out.
//
// The page's messages ({id, kind, name, args}) arrive on the main thread in
// page order. "invoke" goes to the command handler with a responder, "window"
// to the permitted window operations, "emit" back to the page as an event.
// Answers and events may come from any thread; they reach the page through
// the GTK main loop, in the order they were sent.
#pragma once

#include <functional>

#include <webkit2/webkit2.h>

#include "ipc/dispatcher.hpp"
#include "shell/window_ops.hpp"

namespace tolk::shell::webkitgtk {

// Receives every command call of the page, on the main thread, in arrival order.
using CommandHandler = std::function<void(ipc::Invocation)>;

// Target of the window shell's own log records and of GLib/GTK/WebKit records.
inline constexpr std::string_view kLogTarget = "gtk";

// Gives the page of `view` its bridge: the script injected at document start
// and the message handler behind it. `actions` must outlive the view. Call
// before the first load.
void install_page_bridge(WebKitWebView* view, CommandHandler commands, WindowActions& actions);

}  // namespace tolk::shell::webkitgtk
