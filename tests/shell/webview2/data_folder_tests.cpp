// The web view's data folder for the unelevated and the elevated copy, with
// a fake of the process's user: its elevation, its own folder and the steps
// of finding the desktop user (privilege, the shell's token, the session).
#include "shell/webview2/data_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace tolk::shell::webview2 {
namespace {

using registry::Elevation;
namespace fs = std::filesystem;

// The desktop user's Explorer as another account sees it: its process and
// token open only with SeDebugPrivilege enabled (their access lists come
// from the desktop user's default DACL), unless `same_account`.
class FakeUser final : public platform::ProcessUser {
public:
    // By default this is an elevated administrator that holds the debug privilege but has not
    // enabled it, runs under another account than the desktop shell, and sees a shell.
    Elevation elevation_value = Elevation::elevated;
    Result<fs::path> own = fs::path("C:/Users/admin-account/AppData/Local");
    bool holds_debug_privilege = true;  // an administrator
    bool debug_enabled = false;
    bool same_account = false;
    bool shell_exists = true;
    Result<fs::path> token_folder = fs::path("C:/Users/person/AppData/Local");
    Result<fs::path> session_folder = fs::path("C:/Users/person-by-session/AppData/Local");
    // Each call appends a label, so the tests can assert exactly which steps were taken and in
    // what order.
    std::vector<std::string> steps;  // what was asked, in order

    // Records whether the privilege was still on when the folder was read. That lets the tests
    // check it was turned off right after the open.
    class Token final : public platform::AccountToken {
    public:
        explicit Token(FakeUser& user) : user_(user) {}
        Result<fs::path> local_app_data() override {
            user_.steps.push_back(user_.debug_enabled ? "token folder (privileged)" : "token folder");
            return user_.token_folder;
        }

    private:
        FakeUser& user_;
    };

    Elevation elevation() override { return elevation_value; }
    Result<fs::path> local_app_data() override {
        steps.push_back("own folder");
        return own;
    }
    // Fails when the privilege is not held. Otherwise it returns the previous state, which the
    // caller can use to restore it.
    Result<bool> set_debug_privilege(bool enabled) override {
        steps.push_back(enabled ? "debug on" : "debug off");
        if (!holds_debug_privilege) return Error{"this account does not hold SeDebugPrivilege"};
        return std::exchange(debug_enabled, enabled);
    }
    // The shell opens only if it exists and either belongs to the same account or the privilege is
    // on at that moment.
    Result<std::unique_ptr<platform::AccountToken>> open_shell_token() override {
        steps.push_back(debug_enabled ? "open shell (privileged)" : "open shell");
        if (!shell_exists) return Error{"no desktop shell window"};
        if (!same_account && !debug_enabled) return Error{"the desktop shell's process cannot be opened: Access is denied."};
        return std::unique_ptr<platform::AccountToken>(std::make_unique<Token>(*this));
    }
    // The fallback that names the folder through the session's user.
    Result<fs::path> session_user_local_app_data() override {
        steps.push_back("session");
        return session_folder;
    }
};

using Steps = std::vector<std::string>;

// The unelevated path asks only for its own folder and appends the given name.
TEST(DataFolderTest, TheUnelevatedCopyUsesItsOwnLocalAppData) {
    FakeUser user;
    user.elevation_value = Elevation::not_elevated;
    user.own = fs::path("C:/Users/person/AppData/Local");
    auto folder = web_view_data_folder(user, "com.tolk.ui");
    ASSERT_TRUE(folder.ok()) << folder.error().message;
    EXPECT_EQ(folder->path, fs::path("C:/Users/person/AppData/Local/com.tolk.ui"));
    EXPECT_EQ(user.steps, Steps{"own folder"});
}

// Failing to read the token's elevation is treated like being elevated. Each case ends under the
// desktop user's folder with an `elevated` subfolder, and the privilege is turned off before the
// folder is read.
TEST(DataFolderTest, AnotherAccountOpensTheShellsTokenWithTheDebugPrivilegeOnlyAroundTheOpens) {
    // Elevated, and a token that cannot be read (taken as elevated).
    for (const Elevation elevation : {Elevation::elevated, Elevation::token_open_failed, Elevation::token_query_failed}) {
        FakeUser user;
        user.elevation_value = elevation;
        auto folder = web_view_data_folder(user, "com.tolk.ui");
        ASSERT_TRUE(folder.ok()) << folder.error().message;
        EXPECT_EQ(folder->path, fs::path("C:/Users/person/AppData/Local/com.tolk.ui/elevated"))
            << "the desktop user's, never the administrator account's";
        EXPECT_EQ(user.steps, (Steps{"debug on", "open shell (privileged)", "debug off", "token folder"}));
        EXPECT_FALSE(user.debug_enabled) << "the privilege was left on";
    }
}

// Enabling returns true as the previous state, so it is not switched off again: no "debug off"
// step appears.
TEST(DataFolderTest, APrivilegeEnabledBeforeIsLeftEnabled) {
    FakeUser user;
    user.debug_enabled = true;
    auto folder = web_view_data_folder(user, "com.tolk.ui");
    ASSERT_TRUE(folder.ok()) << folder.error().message;
    EXPECT_EQ(user.steps, (Steps{"debug on", "open shell (privileged)", "token folder (privileged)"}));
    EXPECT_TRUE(user.debug_enabled);
}

// Enabling the privilege fails here, yet the open is still tried unprivileged and succeeds. The
// `elevated` subfolder keeps this copy apart, even though the account's own folder is the same
// path.
TEST(DataFolderTest, TheDesktopUsersOwnElevatedCopyNeedsNoPrivilegeAndStaysApartFromItsUnelevatedFolder) {
    // A consent prompt without a password: the same account, no administrator's privilege held.
    FakeUser user;
    user.same_account = true;
    user.holds_debug_privilege = false;
    user.own = user.token_folder;
    auto folder = web_view_data_folder(user, "com.tolk.ui");
    ASSERT_TRUE(folder.ok()) << folder.error().message;
    EXPECT_EQ(folder->path, fs::path("C:/Users/person/AppData/Local/com.tolk.ui/elevated"));
    EXPECT_EQ(user.steps, (Steps{"debug on", "open shell", "token folder"}));
}

TEST(DataFolderTest, WithoutTheShellsTokenTheSessionsUserNamesTheFolder) {
    struct Case {
        const char* what;
        bool shell_exists;
        bool holds_debug_privilege;
        Result<fs::path> token_folder;
    };
    // Three ways the token route fails: no shell; the privilege not held, so the open is denied;
    // or a token whose folder is unknown. Each must fall back to the session and leave the
    // privilege off.
    const Case cases[] = {
        {"no desktop shell", false, true, fs::path("unused")},
        {"no privilege to open another account's shell", true, false, fs::path("unused")},
        {"a token whose folder is unknown", true, true, Error{"the desktop user's local application-data folder is unknown"}},
    };
    for (const Case& c : cases) {
        FakeUser user;
        user.shell_exists = c.shell_exists;
        user.holds_debug_privilege = c.holds_debug_privilege;
        user.token_folder = c.token_folder;
        auto folder = web_view_data_folder(user, "com.tolk.ui");
        ASSERT_TRUE(folder.ok()) << c.what << ": " << folder.error().message;
        EXPECT_EQ(folder->path, fs::path("C:/Users/person-by-session/AppData/Local/com.tolk.ui/elevated")) << c.what;
        EXPECT_EQ(user.steps.back(), "session") << c.what;
        EXPECT_FALSE(user.debug_enabled) << c.what;
    }
}

// Both routes fail here. The error must carry every reason (the denied open, the missing
// privilege, the session's error), and the elevated copy never asks for its own folder as a last
// resort.
TEST(DataFolderTest, TheElevatedCopyNeverUsesItsOwnAccountsProfileAndSaysWhy) {
    FakeUser user;
    user.holds_debug_privilege = false;
    user.session_folder = Error{"the session has no user name"};
    auto folder = web_view_data_folder(user, "com.tolk.ui");
    ASSERT_FALSE(folder.ok()) << folder->path;
    const std::string& why = folder.error().message;
    EXPECT_NE(why.find("Access is denied"), std::string::npos) << why;
    EXPECT_NE(why.find("does not hold SeDebugPrivilege"), std::string::npos) << why;
    EXPECT_NE(why.find("the session has no user name"), std::string::npos) << why;
    EXPECT_EQ(std::count(user.steps.begin(), user.steps.end(), "own folder"), 0) << "its own profile was asked for";
}

// For the unelevated copy, the own-folder error is passed on unchanged.
TEST(DataFolderTest, AnUnknownOwnFolderIsAnError) {
    FakeUser user;
    user.elevation_value = Elevation::not_elevated;
    user.own = Error{"the local application-data folder is unknown"};
    auto folder = web_view_data_folder(user, "com.tolk.ui");
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().message, "the local application-data folder is unknown");
}

}  // namespace
}  // namespace tolk::shell::webview2
