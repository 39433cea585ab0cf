#include "shell/webview2/data_folder.hpp"

namespace tolk::shell::webview2 {

Result<DataFolder> web_view_data_folder(platform::ProcessUser& user, std::string_view app_id) {
    if (user.elevation() == registry::Elevation::not_elevated) {
        auto own = user.local_app_data();
        if (!own) return own.error();
        return DataFolder{*own / app_id, std::nullopt};
    }
    if (auto desktop = user.desktop_user_local_app_data()) {
        return DataFolder{*desktop / app_id / kElevatedDataFolder, std::nullopt};
    } else {
        auto own = user.local_app_data();
        if (!own) return own.error();
        return DataFolder{*own / app_id / kElevatedDataFolder,
                          "the desktop user's folder is unknown (" + desktop.error().message +
                              "); the elevated web view uses this account's"};
    }
}

}  // namespace tolk::shell::webview2
