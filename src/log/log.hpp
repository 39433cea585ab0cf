// Process-wide logging: one line per event on standard output,
//   2026-12-13T14:21:03.123456Z ERROR ui::guitar_korvel::firmware: message
// filtered by target and level from the TOLK_LOG environment variable.
//
// Line layout: UTC time stamp (RFC 3339, microseconds, 'Z'), the level in
// capitals right-aligned to five characters (" INFO", " WARN", "ERROR"), the
// target, ": ", the message. With colour on, the level is wrapped in an ANSI
// colour escape (error red, warn yellow, info green, debug cyan, trace white);
// colours are written even when standard output is a pipe or a file.
//
// Filter syntax (TOLK_LOG): comma-separated entries, each one of
//   level          the default for every target (the last one wins)
//   target         everything under that target (as if target=trace)
//   target=level   that level for targets beginning with `target`
// Levels: off, error, warn, info, debug, trace (any case) or 0 to 5. The
// longest matching target entry decides; otherwise the default applies.
// Only what the filter enables is written: the default is the last bare
// level, and off when the filter names targets but gives no bare level
// (TOLK_LOG=ui=debug writes nothing outside "ui"). Unset, empty or blank:
// info and above. Blanks around entries and empty entries are ignored.
//
// Records written to spdlog's default logger (spdlog::info(...)) go through
// the same filter and sink once a logger is installed, under the target
// "spdlog".
//
// Tests capture lines with tolk::log::Capture (log/capture.hpp) or install
// their own spdlog sink with install(config, sink).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/result.hpp"

namespace spdlog::sinks {
class sink;
}

namespace tolk::log {

enum class Level { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// The name of the filter variable.
inline constexpr std::string_view kFilterVariable = "TOLK_LOG";
// The target of records written to spdlog's default logger.
inline constexpr std::string_view kSpdlogTarget = "spdlog";

// Which events are written: a default level and per-target-prefix levels.
class Filter {
public:
    struct Entry {
        std::string target;  // a prefix of the targets it applies to
        Level level;
        bool operator==(const Entry&) const = default;
    };

    // Info and above for every target.
    Filter() = default;
    // Nothing at all.
    static Filter off();
    // Parses a TOLK_LOG value; the error text is the reason, without the
    // variable's name or value.
    static Result<Filter> parse(std::string_view text);

    // The level that applies to `target`.
    Level level_for(std::string_view target) const;
    bool enabled(std::string_view target, Level level) const;

    Level default_level() const { return default_level_; }
    const std::vector<Entry>& entries() const { return entries_; }

private:
    Level default_level_ = Level::info;
    std::vector<Entry> entries_;  // longest target first
};

struct Config {
    Filter filter;
    bool color = true;
};

// The start-up settings read from the two variables (nullopt: unset; the
// strings are raw bytes), plus the warnings to print on standard error, one
// line each.
struct Settings {
    Config config;
    std::vector<std::string> warnings;
};
Settings settings_from(const std::optional<std::string>& filter_value,
                       const std::optional<std::string>& no_color_value);

// Installs the logger from the environment (TOLK_LOG, NO_COLOR), writing to
// standard output. Warnings about the variables go to standard error. Call
// once, before other threads start.
void install_from_environment();

// Installs `config` with `sink` as the process-wide logger, replacing the one
// installed before (if any). The sink gets the line formatter. Thread-safe,
// but meant for start-up and tests.
void install(const Config& config, std::shared_ptr<spdlog::sinks::sink> sink);

// Removes the installed logger; from then on nothing is written. For tests.
void uninstall();

// The standard output sink, with or without colour escapes.
std::shared_ptr<spdlog::sinks::sink> make_stdout_sink(bool color);
// The standard error sink (for programs whose standard output is a result).
std::shared_ptr<spdlog::sinks::sink> make_stderr_sink(bool color);

// True when an event of `level` under `target` would be written. False while
// no logger is installed.
bool enabled(std::string_view target, Level level);

// Writes one event (if the filter lets it through). Thread-safe, from any
// thread (monitor threads, task workers, GLib's log handler).
void write(Level level, std::string_view target, std::string_view message);

// The last lines written (at most kRecentLines, oldest first), as
// format_line gives them without the trailing newline: the log that the
// details for support carry. Kept whatever the sink, while a logger is
// installed.
inline constexpr std::size_t kRecentLines = 50;
std::vector<std::string> recent_lines();

// Formats one line as written (without colour, with the trailing newline).
// `time_since_epoch_us` is microseconds since 1970-01-01T00:00:00Z.
std::string format_line(long long time_since_epoch_us, Level level, std::string_view target,
                        std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(target, level)) {
        write(level, target, fmt::format(format, std::forward<Args>(args)...));
    }
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::error, target, format, std::forward<Args>(args)...);
}

template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::warn, target, format, std::forward<Args>(args)...);
}

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::info, target, format, std::forward<Args>(args)...);
}

template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::debug, target, format, std::forward<Args>(args)...);
}

}  // namespace tolk::log
