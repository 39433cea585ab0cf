// Whose rights this process runs with, and whose folders the desktop has.
//
// On Windows the program may run as an elevated copy (the usbflags
// preparation relaunches it with "runas"). That copy may run as another
// account than the person at the desktop: under Windows 11's Administrator
// Protection always, and whenever a standard user types an administrator's
// password. Components that hand work to the desktop user's processes (the
// web view's runtime runs its browser processes de-elevated, as the desktop
// user) need the desktop user's folders, not this process's.
//
// The steps of finding the desktop user are small calls here; which of them
// run, in which order and with which privilege is decided in portable code
// (shell/webview2/data_folder.hpp), tested with fakes of this interface.
#pragma once

#include <filesystem>
#include <memory>

#include "common/result.hpp"
#include "registry/usbflags.hpp"

namespace tolk::platform {

// An opened access token of another process.
class AccountToken {
public:
    virtual ~AccountToken() = default;
    // The local application-data folder of the token's account.
    virtual Result<std::filesystem::path> local_app_data() = 0;
};

class ProcessUser {
public:
    virtual ~ProcessUser() = default;
    // This process's elevation (its token's TokenElevation), read anew.
    virtual registry::Elevation elevation() = 0;
    // This process's account's local application-data folder (%LOCALAPPDATA%).
    virtual Result<std::filesystem::path> local_app_data() = 0;
    // Enables (true) or disables (false) SeDebugPrivilege in this process's
    // token; answers whether it was enabled before. An error when the token
    // does not hold it at all (an account that is no administrator).
    virtual Result<bool> set_debug_privilege(bool enabled) = 0;
    // Opens the process that runs the desktop shell's window (Explorer) and
    // that process's token, for query and impersonation. The error says
    // which of the two opens failed, and why.
    virtual Result<std::unique_ptr<AccountToken>> open_shell_token() = 0;
    // The local application-data folder of the account logged on to this
    // process's session, found from the session's user name and that
    // account's profile, without a token of it.
    virtual Result<std::filesystem::path> session_user_local_app_data() = 0;
};

// The Windows implementation (platform/win32/process_user.cpp).
std::unique_ptr<ProcessUser> make_process_user();

}  // namespace tolk::platform
