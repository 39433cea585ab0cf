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
//   with status 0: output is flushed, nothing else runs.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "assets/assets.hpp"
#include "common/result.hpp"
#include "shell/webkitgtk/page_bridge.hpp"

namespace tolk::shell::webkitgtk {

struct WindowSettings {
    std::string title = "tolk-updater";
    int width = 800;   // inner size, logical pixels
    int height = 405;
    std::span<const assets::Entry> assets;   // the page's files
    std::span<const std::uint8_t> icon_png;  // window icon; empty: none
    std::string data_folder = "com.tolk.ui";  // under the user's data and cache dirs
};

// Sends GLib's log records (GLib, GTK, WebKit) to tolk::log. Call once,
// after the logger is installed; run() calls it.
void route_glib_logging();

// Opens the window on the page and runs the GTK main loop on this thread.
// Does not return once the window is up: closing it ends the process with
// status 0. Returns an error when the window cannot be opened (no display,
// the web view cannot start).
Result<void> run(const WindowSettings& settings, CommandHandler commands);

// The program's 32×32 icon (PNG with alpha) when the build has one, else empty.
std::span<const std::uint8_t> application_icon_png();

}  // namespace tolk::shell::webkitgtk
