// The command line of tolk-updater-cli: its commands, options and exit
// statuses, parsed with CLI11.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ipc/dispatcher.hpp"

namespace tolk::cli {

// The exit statuses, documented in --help and the README. An interruption
// while no flash runs ends with the signal's conventional status
// (platform::interruption_status: 130 Ctrl+C, 143 SIGTERM, 129 SIGHUP).
namespace exit_status {
inline constexpr int kUpdated = 0;         // update: updated; watch: every flashed device updated
inline constexpr int kFailed = 1;          // an update failed (or the program could not run)
inline constexpr int kUsage = 2;           // usage error
inline constexpr int kNoDevice = 3;        // update: no device within --wait
inline constexpr int kBusy = 4;            // the device is being updated by another program
inline constexpr int kNeedsAdministrator = 740;  // Windows: the body's preparation needs an administrator console
inline constexpr int kInterrupted = 130;   // Ctrl+C while no flash ran (see above for the other signals)
}  // namespace exit_status

// The longest --wait taken: one week, in seconds.
inline constexpr double kLongestWaitSeconds = 7 * 24 * 3600;

enum class Command { list, update, watch };

struct Options {
    Command command = Command::list;
    ipc::Family family = ipc::Family::guitar_body;
    std::optional<char> drive;                       // update, watch: only this drive
    std::optional<std::chrono::milliseconds> wait;   // update: none = without limit
    bool json = false;
    bool quiet = false;
    std::optional<std::string> log_level;            // a TOLK_LOG filter
    std::optional<std::string> log_file;             // --log: the lines for people appended there, stamped
};

// What parsing decided: options to run with, or a text to print and a status
// to end with (--help, `help [COMMAND]` and --version: standard output and 0;
// a usage error or no arguments at all: standard error and 2).
struct Finished {
    int status = 0;
    std::string text;
};
using Parsed = std::variant<Options, Finished>;

Parsed parse_options(int argc, const char* const* argv, std::string_view version);

// The family's name on the command line and in the JSON lines.
std::string_view family_name(ipc::Family family);

}  // namespace tolk::cli
