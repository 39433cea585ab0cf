/*
 * Works out where WebView2 keeps its data. Only a copy reported as not elevated uses its own local
 * app data plus the app id. Every other case goes through desktop_user_local_app_data. That
 * function tries the shell's token first and the session's logged-on user second, and joins both
 * failure messages when neither gives a path.
 */
#include "shell/webview2/data_folder.hpp"

namespace tolk::shell::webview2 {

Result<std::filesystem::path> desktop_user_local_app_data(platform::ProcessUser& user) {
    // Not held (no administrator) or not changeable: the opens are tried all
    // the same, for the desktop user's own elevated copy needs no privilege.
    const auto before = user.set_debug_privilege(true);
    auto token = user.open_shell_token();
    // The privilege is turned off again only when it was read as off before. When reading it
    // failed, nothing is put back.
    if (before && !*before) (void)user.set_debug_privilege(false);

    std::string why;
    if (token) {
        auto folder = (*token)->local_app_data();
        if (folder) return folder;
        why = folder.error().message;
    } else {
        why = token.error().message;
        // The privilege's error is added only when the token could not be opened, where it may
        // bear on the failure.
        if (!before) why += " (" + before.error().message + ")";
    }
    auto session = user.session_user_local_app_data();
    if (session) return session;
    return Error{why + "; " + session.error().message};
}

Result<DataFolder> web_view_data_folder(platform::ProcessUser& user, std::string_view app_id) {
    if (user.elevation() == registry::Elevation::not_elevated) {
        auto own = user.local_app_data();
        if (!own) return own.error();
        return DataFolder{*own / app_id};
    }
    auto desktop = desktop_user_local_app_data(user);
    if (!desktop) {
        return Error{"the elevated copy's web view data folder is unknown: the desktop user's folder was not found (" +
                     desktop.error().message + ")"};
    }
    return DataFolder{*desktop / app_id / kElevatedDataFolder};
}

}  // namespace tolk::shell::webview2
