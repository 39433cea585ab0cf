/*
 * Places the program's log file under the state folder and attaches it to the installed logger;
 * add_program_log_file takes either the folder or the error from looking it up, and turns any
 * failure into one warning on standard error.
 */
#include "log/log_file.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "common/app_id.hpp"

namespace tolk::log {

std::filesystem::path program_log_file(const std::filesystem::path& state_folder) {
    return state_folder / kAppId / "logs" / "tolk-updater.log";
}

void add_program_log_file(const Result<std::filesystem::path>& state_folder) {
    std::string problem;
    if (!state_folder) {
        problem = state_folder.error().message;
    } else if (auto added = add_rotating_file(program_log_file(*state_folder)); !added) {
        problem = added.error().message;
    } else {
        return;
    }
    fmt::print(stderr, "warning: no log file, the log goes to standard output only: {}\n", problem);
    std::fflush(stderr);
}

}  // namespace tolk::log
