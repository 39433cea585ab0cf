// The details for support: what the page's "Copy details for support" puts
// on the clipboard. The program, the system, the device family, the identity
// code of the device last seen, the firmware in the program, where the
// vendor library file is written (security software sometimes takes it), the
// page's status and failure text, and the last lines of the log, with the person's
// home folder written as "~" (Windows: "%USERPROFILE%") and every secret of
// the run (the browser host's token) left out.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/dispatcher.hpp"

namespace tolk::app {

struct SupportFacts {
    std::string program;  // name and version
    std::string system;
    std::string platform;  // the page's Platform key
    std::string last_identity;
    std::string firmware_shown;    // the version the page shows
    std::string firmware_library;  // what the vendor library read from the stored image
    std::string library_file;      // where the vendor library is written and loaded from
    std::string status;
    std::string failure;
    std::vector<std::string> log_lines;
};

// What never goes out as it is.
struct Withheld {
    // The home folder's path, replaced where the path ends after it (never
    // inside another folder's name); shorter than 2 characters: not replaced.
    std::string home;
    std::string home_name;  // what stands for it
    std::vector<std::string> secrets;  // each replaced by "[withheld]"; empty ones ignored
    bool ignore_case = false;          // Windows paths: "C:\Users\Ana" is "c:\users\ana", '\\' separates
};

// The text, one fact a line, then the log lines.
std::string support_text(const SupportFacts& facts, const Withheld& withheld);

// The page's text arguments are at most this long; longer ones are cut.
inline constexpr std::size_t kMaxArgumentBytes = 256;

// The command body of support_details: reads {platform, status, failure,
// firmware} (strings; a missing one reads "(not given)", another type is
// refused), asks `devices` for the family's facts and gathers the rest from
// the system and the log; `secrets` gives the run's secrets at each call.
// `devices` must outlive the function.
using Secrets = std::function<std::vector<std::string>()>;
ipc::SupportDetails make_support_details(ipc::DeviceCommands& devices, Secrets secrets = {});

}  // namespace tolk::app
