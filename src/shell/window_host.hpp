// The window host: one frameless, non-resizable window whose whole content
// is the page, served from the program's asset table under the host's
// private origin, with the page's bridge to the command handler and the
// permitted window operations. Each OS has one implementation (WebKitGTK on
// Linux, WebView2 on Windows); both hand their web view's callbacks to the
// shared PageHost (page_host.hpp), so the rules exist once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "assets/assets.hpp"
#include "common/app_id.hpp"
#include "common/result.hpp"
#include "shell/closing.hpp"
#include "shell/page_host.hpp"

namespace tolk::shell {

struct WindowSettings {
    std::string title = "tolk-updater";       // taskbar and task switcher
    int width = 800;                          // inner size, logical pixels
    int height = 405;
    std::span<const assets::Entry> assets;    // the page's files
    std::span<const std::uint8_t> icon_png;   // window icon where the host takes an image; empty: none
    std::string data_folder{kAppId};          // the web view's profile, in the user's data folders
    std::string app_id{kAppId};               // the application identifier (Windows: its user model ID)
    FlashGuard flash;                         // closing during a flash asks first (shell/closing.hpp)
    // The host connects its page here once it exists: the events the host
    // sends of its own (window:close_requested; the program's
    // window:ending_after_flash).
    std::shared_ptr<HostEvents> host_events = std::make_shared<HostEvents>();
};

// Opens the window on the page and runs its event loop on this thread.
// Does not return once the window is up: closing it ends the process with
// status 0 (during a flash only a close the page confirmed:
// shell/closing.hpp). Returns an error when the window cannot be opened. On
// Windows, one copy runs per desktop session: where another copy runs
// already, its window comes to the front and this call returns at once,
// successfully.
Result<void> run_window(const WindowSettings& settings, CommandHandler commands);

// After run_window() failed and its report went to standard error: tells
// the person where standard error reaches nobody (a program without a
// console shows a message box and returns once it is closed; elsewhere
// nothing happens).
void tell_start_failure(const Error& error);

// The program's 32×32 window icon (PNG with alpha) where the host takes an
// image and the build has one; else empty.
std::span<const std::uint8_t> application_icon_png();

}  // namespace tolk::shell
