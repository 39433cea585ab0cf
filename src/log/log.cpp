// The process-wide logger: our filter in front of an spdlog sink that formats
// each event with the line layout of log.hpp.
#include "log/log.hpp"

#include <system_error>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "log/log_file.hpp"

namespace tolk::log {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    case Level::trace: return spdlog::level::trace;
    case Level::off: break;
    }
    return spdlog::level::off;
}

// Every label is five characters, padded on the left, so the target column lines up; spdlog's
// critical shares ERROR.
std::string_view level_label(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err: return "ERROR";
    case spdlog::level::warn: return " WARN";
    case spdlog::level::info: return " INFO";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::trace: return "TRACE";
    default: return "  OFF";
    }
}

// Appends the time stamp, level, target and ": "; marks the level as the
// colour range.
void append_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                 std::string_view target, std::string_view message, spdlog::memory_buf_t& out,
                 std::size_t* color_start, std::size_t* color_end) {
    using namespace std::chrono;
    // Example: 1.5 s after midnight UTC gives clock 00:00:01 and fraction 500000, written as
    // T00:00:01.500000Z; truncating to microseconds first keeps the six-digit fraction exact.
    const auto micros = floor<microseconds>(time);
    const auto day = floor<days>(micros);
    const year_month_day date{day};
    const hh_mm_ss clock{floor<seconds>(micros - day)};
    const auto fraction = (micros - floor<seconds>(micros)).count();
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ",
                   static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                   static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                   clock.seconds().count(), fraction);
    // Recording the label's start and end lets a colouring sink colour only the level; format_line
    // passes null pointers and gets no range.
    if (color_start) *color_start = out.size();
    const auto label = level_label(level);
    out.append(label.data(), label.data() + label.size());
    if (color_end) *color_end = out.size();
    fmt::format_to(std::back_inserter(out), " {}: {}\n", target, message);
}

class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        append_line(msg.time, msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                    std::string_view(msg.payload.data(), msg.payload.size()), dest, &msg.color_range_start,
                    &msg.color_range_end);
    }
    // The formatter holds no state, so a clone is just a new instance.
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// spdlog's critical folds into error, and any other level becomes off, which Filter::enabled never
// passes.
Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err: return Level::error;
    case spdlog::level::warn: return Level::warn;
    case spdlog::level::info: return Level::info;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::trace: return Level::trace;
    default: return Level::off;
    }
}

// Sends what components write to spdlog's default logger through our filter
// and sink; the logger's name is the target.
class ForwardingSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    // The null mutex takes no lock here; write() loads the installed logger atomically and hands
    // the line to that logger's sink.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
        // The default logger made in install() is unnamed, so its records are written under
        // kSpdlogTarget.
        write(from_spdlog(msg.level), name.empty() ? kSpdlogTarget : name,
              std::string_view(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

// An immutable snapshot: install, uninstall and add_rotating_file replace it whole, so a writer
// that has loaded one keeps a matching filter and sink.
struct Installed {
    Filter filter;
    std::shared_ptr<spdlog::sinks::sink> sink;
    bool flush_each_line = false;  // a file is among the sinks
};

// Read on every event from any thread; replaced only at start-up and in tests.
std::atomic<std::shared_ptr<const Installed>> g_installed;

// nullopt when unset, so settings_from can tell unset from empty.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

void install(const Config& config, std::shared_ptr<spdlog::sinks::sink> sink) {
    sink->set_formatter(std::make_unique<LineFormatter>());
    // The sink may also be used by spdlog itself; it must pass every level
    // that our filter lets through.
    sink->set_level(spdlog::level::trace);
    // The new snapshot has flush_each_line false and only the given sink, so a file added earlier
    // by add_rotating_file is no longer written.
    g_installed.store(std::make_shared<const Installed>(Installed{config.filter, std::move(sink)}));

    // The forwarding default logger is set up once per process, on the first install; it stays
    // after uninstall, and write() then drops its records because no logger is installed.
    static const bool forwarding = [] {
        auto logger = std::make_shared<spdlog::logger>("", std::make_shared<ForwardingSink>());
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(std::move(logger));
        return true;
    }();
    (void)forwarding;
}

void uninstall() { g_installed.store(nullptr); }

std::shared_ptr<spdlog::sinks::sink> make_stdout_sink(bool color) {
    using spdlog::color_mode;
    // The mode is always or never, not automatic, so with colour on the escapes reach pipes and
    // files too.
    return std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(color ? color_mode::always : color_mode::never);
}

std::shared_ptr<spdlog::sinks::sink> make_stderr_sink(bool color) {
    using spdlog::color_mode;
    return std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(color ? color_mode::always : color_mode::never);
}

void install_from_environment() {
    // The warnings go straight to standard error before any logger exists, so no filter can hide
    // them.
    const auto settings = settings_from(environment(kFilterVariable.data()), environment("NO_COLOR"));
    for (const auto& warning : settings.warnings) {
        std::fprintf(stderr, "%s\n", warning.c_str());
    }
    std::fflush(stderr);
    install(settings.config, make_stdout_sink(settings.config.color));
}

// False with no logger installed, so the log templates skip formatting the message at all.
bool enabled(std::string_view target, Level level) {
    const auto installed = g_installed.load();
    return installed && installed->filter.enabled(target, level);
}

namespace {

// The last kRecentLines lines written, a ring: `next` is the oldest once full.
struct RecentLines {
    std::mutex mutex;
    std::vector<std::string> lines;  // guarded by mutex
    std::size_t next = 0;            // guarded by mutex

    void add(std::string line) {
        if (!line.empty() && line.back() == '\n') line.pop_back();
        std::lock_guard lock(mutex);
        if (lines.size() < kRecentLines) {
            lines.push_back(std::move(line));
        } else {
            lines[next] = std::move(line);
            next = (next + 1) % kRecentLines;
        }
    }
    std::vector<std::string> oldest_first() {
        std::lock_guard lock(mutex);
        // Reads from next to the end, then from the start up to next; before the ring is full next
        // is 0 and the lines come out as stored.
        std::vector<std::string> ordered(lines.begin() + static_cast<std::ptrdiff_t>(next), lines.end());
        ordered.insert(ordered.end(), lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(next));
        return ordered;
    }
};

RecentLines& recent() {
    // A function-local static, built once on first use even when several threads call at once.
    static RecentLines instance;
    return instance;
}

}  // namespace

std::vector<std::string> recent_lines() { return recent().oldest_first(); }

void write(Level level, std::string_view target, std::string_view message) {
    // Loading the snapshot once keeps filter and sink from the same install even if another thread
    // replaces it meanwhile.
    const auto installed = g_installed.load();
    if (!installed || !installed->filter.enabled(target, level)) return;
    // The message takes its time stamp when built; the recent lines and the sink both use it, so
    // they show the same time.
    const spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                       to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
    try {
        const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(msg.time.time_since_epoch());
        // Recent lines are kept before, and whatever happens in, the sink, so support details hold
        // them even when the sink fails.
        recent().add(format_line(since_epoch.count(), level, target, message));
    } catch (...) {
        // Out of memory: support gets one line fewer.
    }
    try {
        installed->sink->log(msg);
        if (installed->flush_each_line) installed->sink->flush();
    } catch (...) {
        // A sink that cannot write (closed pipe, full disk) must not take the
        // caller down; the line is lost.
    }
}

Result<void> add_rotating_file(const std::filesystem::path& path, std::size_t max_size, std::size_t files) {
    const auto installed = g_installed.load();
    if (!installed) return Error{"no logger is installed"};
    // Both must be non-zero: with files = 0, the rotation count files - 1 below would wrap around.
    if (files == 0 || max_size == 0) return Error{"a log file needs a size and at least one file"};
    std::error_code ignored;
    // Errors here are ignored; a folder that could not be made shows up as the file sink failing
    // to open below.
    std::filesystem::create_directories(path.parent_path(), ignored);
    std::shared_ptr<spdlog::sinks::sink> file;
    try {
        // spdlog counts the files besides the current one. Its file names
        // are wide on Windows (SPDLOG_WCHAR_FILENAMES), so any user name works.
#ifdef SPDLOG_WCHAR_FILENAMES
        const spdlog::filename_t name = path.wstring();
#else
        const spdlog::filename_t name = path.string();
#endif
        // With kLogFiles = 3, spdlog keeps the current file and 2 rotated ones.
        file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(name, max_size, files - 1);
    } catch (const std::exception& error) {
        const auto shown = path.u8string();
        // The path is shown as UTF-8, whatever the platform's native encoding.
        return Error{fmt::format("{} cannot be written: {}", std::string(shown.begin(), shown.end()), error.what())};
    }
    file->set_formatter(std::make_unique<LineFormatter>());
    file->set_level(spdlog::level::trace);
    // The old sink and the file both receive each line; the filter carries over unchanged.
    auto both = std::make_shared<spdlog::sinks::dist_sink_mt>(
        std::vector<std::shared_ptr<spdlog::sinks::sink>>{installed->sink, std::move(file)});
    both->set_level(spdlog::level::trace);
    // With flush_each_line set, write() flushes both sinks after every line.
    g_installed.store(std::make_shared<const Installed>(Installed{installed->filter, std::move(both), true}));
    return success();
}

std::string format_line(long long time_since_epoch_us, Level level, std::string_view target,
                        std::string_view message) {
    // Builds the same text the sinks write, without colour, for the recent lines and for tests.
    spdlog::memory_buf_t out;
    const std::chrono::system_clock::time_point time{std::chrono::microseconds(time_since_epoch_us)};
    append_line(time, to_spdlog(level), target, message, out, nullptr, nullptr);
    return std::string(out.data(), out.size());
}

}  // namespace tolk::log
