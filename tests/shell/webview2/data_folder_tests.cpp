// The web view's data folder for the unelevated and the elevated copy, with
// a fake of the process's user (elevation and the two accounts' folders).
#include "shell/webview2/data_folder.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tolk::shell::webview2 {
namespace {

using registry::Elevation;
namespace fs = std::filesystem;

class FakeUser final : public platform::ProcessUser {
public:
    Elevation elevation_value = Elevation::not_elevated;
    Result<fs::path> own = fs::path("C:/Users/admin-account/AppData/Local");
    Result<fs::path> desktop = fs::path("C:/Users/person/AppData/Local");
    int desktop_asked = 0;

    Elevation elevation() override { return elevation_value; }
    Result<fs::path> local_app_data() override { return own; }
    Result<fs::path> desktop_user_local_app_data() override {
        ++desktop_asked;
        return desktop;
    }
};

TEST(DataFolderTest, TheUnelevatedCopyUsesItsOwnLocalAppData) {
    FakeUser user;
    user.own = fs::path("C:/Users/person/AppData/Local");
    auto folder = web_view_data_folder(user, "com.tolk.ui");
    ASSERT_TRUE(folder.ok()) << folder.error().message;
    EXPECT_EQ(folder->path, fs::path("C:/Users/person/AppData/Local/com.tolk.ui"));
    EXPECT_FALSE(folder->warning);
}

TEST(DataFolderTest, TheElevatedCopyUsesTheDesktopUsersFolderApartFromTheUnelevatedCopys) {
    // Elevated, and a token that cannot be read (taken as elevated).
    for (const Elevation elevation : {Elevation::elevated, Elevation::token_open_failed, Elevation::token_query_failed}) {
        FakeUser user;
        user.elevation_value = elevation;
        auto folder = web_view_data_folder(user, "com.tolk.ui");
        ASSERT_TRUE(folder.ok()) << folder.error().message;
        EXPECT_EQ(folder->path, fs::path("C:/Users/person/AppData/Local/com.tolk.ui/elevated"))
            << "the desktop user's, never the administrator account's";
        EXPECT_EQ(user.desktop_asked, 1);
        EXPECT_FALSE(folder->warning);

        // The same account at the desktop (a consent prompt, no password):
        // still not the unelevated copy's folder.
        FakeUser same;
        same.elevation_value = elevation;
        same.own = same.desktop;
        auto own = web_view_data_folder(same, "com.tolk.ui");
        ASSERT_TRUE(own.ok());
        auto unelevated_user = FakeUser{};
        unelevated_user.own = same.desktop;
        EXPECT_NE(own->path, web_view_data_folder(unelevated_user, "com.tolk.ui")->path);
    }
}

TEST(DataFolderTest, WithoutADesktopShellTheElevatedCopyFallsBackToItsOwnFolderAndSaysSo) {
    FakeUser user;
    user.elevation_value = Elevation::elevated;
    user.desktop = Error{"no desktop shell window"};
    auto folder = web_view_data_folder(user, "com.tolk.ui");
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ(folder->path, fs::path("C:/Users/admin-account/AppData/Local/com.tolk.ui/elevated"));
    ASSERT_TRUE(folder->warning);
    EXPECT_NE(folder->warning->find("no desktop shell window"), std::string::npos) << *folder->warning;
}

TEST(DataFolderTest, AnUnknownOwnFolderIsAnError) {
    FakeUser user;
    user.own = Error{"the local application-data folder is unknown"};
    auto folder = web_view_data_folder(user, "com.tolk.ui");
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().message, "the local application-data folder is unknown");
}

}  // namespace
}  // namespace tolk::shell::webview2
