/*
 * Finds the user's home folder, a short description of the running system and the folder for the
 * user's state files on POSIX. home_folder prefers $HOME and falls back to the password-database
 * entry of the real user id when it is unset or empty. user_state_folder builds on home_folder
 * whenever $XDG_STATE_HOME gives no absolute path.
 */
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/platform.hpp"

namespace tolk::platform {

Result<std::filesystem::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        const passwd* user = getpwuid(getuid());
        home = user != nullptr ? user->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] == '\0') return Error{"the user's home folder is unknown (HOME unset)"};
    return std::filesystem::path(home);
}

std::string_view home_folder_name() { return "~"; }

std::string system_description() {
    utsname names{};
    if (uname(&names) != 0) return "unknown system";
    return std::string(names.sysname) + " " + names.release + " " + names.machine;
}

Result<std::filesystem::path> user_state_folder() {
    // XDG Base Directory: a relative value is invalid and ignored.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
        return std::filesystem::path(state);
    }
    Result<std::filesystem::path> home = home_folder();
    // A failure to find home is passed on unchanged, so no state folder is ever guessed.
    if (!home) return home.error();
    return home.value() / ".local" / "state";
}

}  // namespace tolk::platform
