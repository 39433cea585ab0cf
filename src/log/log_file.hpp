// The log file of the window programs: a program without a console loses its
// standard output, so every line (the same filter, no colour escapes) also
// goes to a size-capped, rotating file in the user's state folder:
//   Windows  %LOCALAPPDATA%\com.tolk.ui\logs\tolk-updater.log
//   Linux    $XDG_STATE_HOME (else ~/.local/state)/com.tolk.ui/logs/tolk-updater.log
// When the file would pass 1 MiB, tolk-updater.log becomes tolk-updater.1.log,
// that one tolk-updater.2.log, and the oldest is dropped: three files at
// most. Each line is flushed as it is written, since the programs end
// without clean-up.
#pragma once

#include <cstddef>
#include <filesystem>

#include "common/result.hpp"

namespace tolk::log {

inline constexpr std::size_t kLogFileSize = 1024 * 1024;
inline constexpr std::size_t kLogFiles = 3;  // the current file and two older ones

// <state_folder>/com.tolk.ui/logs/tolk-updater.log
std::filesystem::path program_log_file(const std::filesystem::path& state_folder);

// Adds a rotating file at `path` to the installed logger (see above; at most
// `files` files of at most `max_size` bytes). Creates the folder. Fails when
// no logger is installed or the folder or file cannot be written; the logger
// then stays as it was.
Result<void> add_rotating_file(const std::filesystem::path& path, std::size_t max_size = kLogFileSize,
                               std::size_t files = kLogFiles);

// The window programs' start-up step, after install_from_environment(): the
// rotating file under `state_folder`. When the folder is unknown or the file
// cannot be written, one warning line on standard error; the program goes
// on, logging as before.
void add_program_log_file(const Result<std::filesystem::path>& state_folder);

}  // namespace tolk::log
