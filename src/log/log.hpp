// Process-wide logging: one line per event on standard output,
//   2026-12-13T14:21:03.123456Z ERROR ui::guitar_korvel::firmware: message
// filtered by target and level from the TOLK_LOG environment variable.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tolk::log {

enum class Level { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// Installs the logger from the environment (TOLK_LOG, NO_COLOR). Warnings
// about a bad filter go to standard error. Call once, before other threads.
void install_from_environment();

// True when an event of `level` under `target` would be written.
bool enabled(std::string_view target, Level level);

// Writes one event (if the filter lets it through). Thread-safe.
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(target, Level::error)) {
        write(Level::error, target, fmt::format(format, std::forward<Args>(args)...));
    }
}

}  // namespace tolk::log
