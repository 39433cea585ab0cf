// The web view's data folder (WebView2's "user data folder": profile, cache,
// storage; the runtime keeps its files in an EBWebView folder inside it).
//
// The runtime runs its browser processes de-elevated, as the account of the
// desktop ("Process model for WebView2 apps"; WebView2Feedback #545, #932,
// #4672, #5077, #5432). An elevated copy of the program may run as another
// account, whose %LOCALAPPDATA% the desktop user cannot read or write: the
// web view would not start. So:
// - a copy that is not elevated uses <its local app data>\<app id>;
// - an elevated copy uses <the desktop user's local app data>\<app id>\elevated,
//   a folder the desktop user owns by inheritance, and never the unelevated
//   copy's folder: that copy's browser processes may still be winding down,
//   and a folder in use with other options fails creation with
//   ERROR_INVALID_STATE. Never the elevated account's own profile either:
//   that is the very failure those reports describe. Where the desktop
//   user's folder cannot be found, the start fails and says why.
// A token that cannot be read counts as elevated.
// The program's log file is not affected: it stays in the running account's
// profile.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/process_user.hpp"

namespace tolk::shell::webview2 {

inline constexpr std::string_view kElevatedDataFolder = "elevated";

struct DataFolder {
    std::filesystem::path path;
};

Result<DataFolder> web_view_data_folder(platform::ProcessUser& user, std::string_view app_id);

// The desktop user's local application-data folder, as an elevated copy of
// any account finds it. The shell's process and token carry access lists
// from the desktop user's default DACL, which grant another account nothing:
// an administrator opens them with SeDebugPrivilege enabled, and only around
// the two opens (then put back as it was). Without the token, the account
// logged on to the session names the profile.
Result<std::filesystem::path> desktop_user_local_app_data(platform::ProcessUser& user);

}  // namespace tolk::shell::webview2
