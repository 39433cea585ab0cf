// Whose rights this process runs with, and whose folders the desktop has.
//
// On Windows the program may run as an elevated copy (the usbflags
// preparation relaunches it with "runas"). That copy may run as another
// account than the person at the desktop: under Windows 11's Administrator
// Protection always, and whenever a standard user types an administrator's
// password. Components that hand work to the desktop user's processes (the
// web view's runtime runs its browser processes de-elevated, as the desktop
// user) need the desktop user's folders, not this process's.
#pragma once

#include <filesystem>
#include <memory>

#include "common/result.hpp"
#include "registry/usbflags.hpp"

namespace tolk::platform {

class ProcessUser {
public:
    virtual ~ProcessUser() = default;
    // This process's elevation (its token's TokenElevation), read anew.
    virtual registry::Elevation elevation() = 0;
    // This process's account's local application-data folder (%LOCALAPPDATA%).
    virtual Result<std::filesystem::path> local_app_data() = 0;
    // The local application-data folder of the account that runs the
    // desktop shell (Explorer), read through the shell process's token.
    virtual Result<std::filesystem::path> desktop_user_local_app_data() = 0;
};

// The Windows implementation (platform/win32/process_user.cpp).
std::unique_ptr<ProcessUser> make_process_user();

}  // namespace tolk::platform
