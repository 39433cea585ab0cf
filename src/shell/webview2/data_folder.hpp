// The web view's data folder (WebView2's "user data folder": profile, cache,
// storage; the runtime keeps its files in an EBWebView folder inside it).
//
// The runtime runs its browser processes de-elevated, as the account of the
// desktop ("Process model for WebView2 apps"; the runtime's processes run at
// medium integrity even when the app is elevated). An elevated copy of the
// program may run as another account, whose %LOCALAPPDATA% the desktop user
// cannot read or write: the web view would not start. So:
// - a copy that is not elevated uses <its local app data>\<app id>;
// - an elevated copy uses <the desktop user's local app data>\<app id>\elevated,
//   a folder the desktop user owns by inheritance, and never the unelevated
//   copy's folder: that copy's browser processes may still be winding down,
//   and a folder in use with other options fails creation with
//   ERROR_INVALID_STATE. Where the desktop user's folder is unknown (no
//   Explorer shell), the elevated copy uses its own folder and says so.
// A token that cannot be read counts as elevated.
// The program's log file is not affected: it stays in the running account's
// profile.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/process_user.hpp"

namespace tolk::shell::webview2 {

inline constexpr std::string_view kElevatedDataFolder = "elevated";

struct DataFolder {
    std::filesystem::path path;
    std::optional<std::string> warning;  // a fallback was taken: log it
};

Result<DataFolder> web_view_data_folder(platform::ProcessUser& user, std::string_view app_id);

}  // namespace tolk::shell::webview2
