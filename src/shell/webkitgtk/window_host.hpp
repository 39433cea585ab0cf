// The Linux window host: one GTK window whose whole content is a WebKitGTK
// web view showing the page from the program's asset table.
//
// Decisions of this host:
// - The page is served from tolk://localhost/; the view never leaves that
//   origin (other navigations and new windows are refused) and every
//   permission request (notifications included) is denied.
// - The view keeps its data under <user data dir>/com.tolk.ui and its cache
//   under <user cache dir>/com.tolk.ui.
// - GLib, GTK and WebKit log records go to tolk::log under target "gtk".
// - Closing the window (window manager or the page) ends the process at once
//   with status 0: output is flushed, nothing else runs. While a flash runs,
//   only a close that the page confirmed does (shell/closing.hpp); GTK's
//   delete-event never destroys the window.
#pragma once

#include "shell/window_host.hpp"

namespace tolk::shell::webkitgtk {

// Sends GLib's log records (GLib, GTK, WebKit) to tolk::log. Call once,
// after the logger is installed; run_window() calls it.
void route_glib_logging();

}  // namespace tolk::shell::webkitgtk
