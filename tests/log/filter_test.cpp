/*
 * Tests the log filter and its capture. Filter::parse reads comma-separated bare levels and
 * target=level entries; the last bare level becomes the default, and entries are kept longest
 * target first. enabled picks the longest target prefix that matches and otherwise uses the
 * default, which is off when only targets are given. settings_from turns the filter and no-colour
 * variables into a Config plus at most one warning. Capture collects formatted lines, including
 * spdlog's default logger, and stops all writing when it is destroyed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "log/capture.hpp"
#include "log/log.hpp"

namespace tolk::log {
namespace {

using ::testing::HasSubstr;
using Entries = std::vector<Filter::Entry>;

TEST(FilterParse, ValidValues) {
    struct Case {
        std::string text;
        Level default_level;
        Entries entries;  // longest target first
    };
    // Numbers 0 to 5 run from off to trace, so "ui=4" means debug. Level names ignore case. Blank
    // items and the spaces around items are skipped. A target without '=' is enabled at trace.
    const std::vector<Case> cases{
        {"", Level::info, {}},
        {" , ,", Level::info, {}},
        {"off", Level::off, {}},
        {"error", Level::error, {}},
        {"WARN", Level::warn, {}},
        {"Debug", Level::debug, {}},
        {"trace", Level::trace, {}},
        {"0", Level::off, {}},
        {"1", Level::error, {}},
        {"5", Level::trace, {}},
        {"info,debug", Level::debug, {}},  // the last bare level wins
        // Targets without a bare level: every other target is off.
        {"gtk", Level::off, {{"gtk", Level::trace}}},
        {"ui::guitar_korvel=debug", Level::off, {{"ui::guitar_korvel", Level::debug}}},
        {"debug,gtk=off", Level::debug, {{"gtk", Level::off}}},
        {" ui=warn , error ", Level::error, {{"ui", Level::warn}}},
        {"ui=warn,ui::guitar_korvel=off",
         Level::off,
         {{"ui::guitar_korvel", Level::off}, {"ui", Level::warn}}},
        {"ui=warn,ui=4", Level::off, {{"ui", Level::debug}}},  // a later entry replaces
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.text);
        const auto parsed = Filter::parse(test.text);
        // ASSERT ends this case on failure, so parsed is never dereferenced after an error; the
        // message shows why it failed.
        ASSERT_TRUE(parsed.ok()) << parsed.error().message;
        EXPECT_EQ(parsed->default_level(), test.default_level);
        EXPECT_EQ(parsed->entries(), test.entries);
    }
}

TEST(FilterParse, InvalidValuesSayWhy) {
    struct Case {
        std::string text;
        std::string reason;
    };
    // Each reason is matched as a substring, so the full message may say more, such as the list of
    // levels the second case spells out.
    const std::vector<Case> cases{
        {"a=b=c", "entry \"a=b=c\" has more than one '='"},
        {"foo=loud", "\"loud\" in entry \"foo=loud\" is not a level (off, error, warn, info, debug, trace or 0 to 5)"},
        {"ui=6", "\"6\" in entry \"ui=6\" is not a level"},
        {"ui=", "\"\" in entry \"ui=\" is not a level"},
        {"=info", "entry \"=info\" has no target before '='"},
        {"info,ui[update]=debug", "entry \"ui[update]=debug\" uses span or field filters"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.text);
        const auto parsed = Filter::parse(test.text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_THAT(parsed.error().message, HasSubstr(test.reason));
    }
}

TEST(FilterEnabled, MostSpecificTargetWins) {
    struct Case {
        std::string filter;
        std::string target;
        Level level;
        bool enabled;
    };
    // Prefixes match by characters, not by path segment: "ui::guitar_korvel" also covers
    // "ui::guitar_korvel_dongle". With "ui=off,ui::guitar_korvel_dongle=trace", the dongle target
    // matches both entries, the longer one wins in either order, and trace is on.
    const std::vector<Case> cases{
        {"", "ui::guitar_korvel::firmware", Level::error, true},
        {"", "ui::guitar_korvel::firmware", Level::info, true},
        {"", "ui::guitar_korvel::firmware", Level::debug, false},
        {"off", "ui::guitar_korvel::firmware", Level::error, false},
        {"trace", "anything", Level::trace, true},
        {"ui::guitar_korvel=off", "ui::guitar_korvel::firmware", Level::error, false},
        {"ui::guitar_korvel=off", "ui::guitar_korvel_dongle::firmware", Level::error, false},  // prefix
        // Only what the filter enables: a target no entry names is off...
        {"ui::guitar_korvel=off", "ui::utils::registry::windows_impl", Level::error, false},
        {"ui::guitar_korvel=debug", "ui::utils::registry::windows_impl", Level::warn, false},
        {"ui::guitar_korvel=debug", "gtk", Level::info, false},
        {"ui::guitar_korvel=debug", "ui::guitar_korvel::firmware", Level::debug, true},
        {"ui=off,probe", "gtk", Level::info, false},
        {"ui=off,probe", "probe", Level::trace, true},
        // ...unless a bare level sets the default, wherever it stands.
        {"ui::guitar_korvel=debug,warn", "ui::utils::registry::windows_impl", Level::warn, true},
        {"info,ui=off", "gtk", Level::info, true},
        {"info,ui=off", "ui::guitar_korvel::firmware", Level::error, false},
        {"ui=off,ui::guitar_korvel_dongle=trace", "ui::guitar_korvel_dongle::firmware", Level::trace, true},
        {"ui::guitar_korvel_dongle=trace,ui=off", "ui::guitar_korvel_dongle::firmware", Level::trace, true},
        {"ui=off,ui::guitar_korvel_dongle=trace", "ui::guitar_korvel::firmware", Level::error, false},
        {"off,gtk", "gtk", Level::trace, true},
        {"off,gtk", "glib", Level::error, false},
        {"error", "gtk", Level::warn, false},
        {"trace", "gtk", Level::off, false},  // "off" is not an event level
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.filter + " / " + test.target);
        const auto filter = Filter::parse(test.filter);
        ASSERT_TRUE(filter.ok());
        // Level::off is never enabled, even under trace, as the last case shows.
        EXPECT_EQ(filter->enabled(test.target, test.level), test.enabled);
    }
}

TEST(Settings, FromTheTwoVariables) {
    struct Case {
        std::string name;
        std::optional<std::string> filter;
        std::optional<std::string> no_color;
        bool color;
        Level default_level;
        std::vector<std::string> warning_parts;  // empty: no warning
    };
    // NO_COLOR turns colour off only when it is set and not empty; an empty value or one that is
    // not UTF-8 leaves colour on. A filter that fails to parse sets the default to off; one that
    // is not UTF-8 falls back to info. Each bad value gives one warning that quotes it.
    const std::vector<Case> cases{
        {"both unset", std::nullopt, std::nullopt, true, Level::info, {}},
        {"NO_COLOR=1", std::nullopt, "1", false, Level::info, {}},
        {"NO_COLOR empty", std::nullopt, "", true, Level::info, {}},
        {"NO_COLOR not UTF-8", std::nullopt, "\xff", true, Level::info, {}},
        {"filter debug", "debug", std::nullopt, true, Level::debug, {}},
        {"bad filter", "a=b=c", std::nullopt, true, Level::off, {"TOLK_LOG", "\"a=b=c\"", "more than one '='"}},
        {"bad level", "foo=loud", "1", false, Level::off, {"TOLK_LOG", "\"foo=loud\"", "\"loud\""}},
        {"filter not UTF-8", "debug\xc3", std::nullopt, true, Level::info, {"TOLK_LOG", "not valid UTF-8"}},
        {"overlong form", "\xc0\xaf", std::nullopt, true, Level::info, {"TOLK_LOG", "not valid UTF-8"}},
        {"control character quoted", "a=b=\n", std::nullopt, true, Level::off, {"\"a=b=\\n\""}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto settings = settings_from(test.filter, test.no_color);
        EXPECT_EQ(settings.config.color, test.color);
        EXPECT_EQ(settings.config.filter.default_level(), test.default_level);
        if (test.warning_parts.empty()) {
            EXPECT_TRUE(settings.warnings.empty());
            continue;
        }
        ASSERT_EQ(settings.warnings.size(), 1u);
        // A warning must fit on one line, so the control-character case expects the newline to be
        // written as backslash-n inside the quotes.
        EXPECT_EQ(settings.warnings[0].find('\n'), std::string::npos) << "one line";
        for (const auto& part : test.warning_parts) EXPECT_THAT(settings.warnings[0], HasSubstr(part));
    }
    // A bad value switches everything off, also the targets it named.
    EXPECT_FALSE(settings_from("ui=trace,x=y=z", std::nullopt).config.filter.enabled("ui", Level::error));
}

TEST(Capture, CollectsFilteredLinesFromAnyThread) {
    // The default is warn and gtk is off, so only the error line from each thread passes.
    Capture capture(*Filter::parse("warn,gtk=off"));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([i] {
            // 4 threads times 25 error lines gives the 100 lines checked below; the info line
            // falls under warn, and the gtk line is switched off.
            for (int k = 0; k < 25; ++k) {
                error("ui::guitar_korvel::firmware", "thread {} line {}", i, k);
                write(Level::info, "ui::guitar_korvel::firmware", "below the filter");
                write(Level::error, "gtk", "switched off");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 100u);
    for (const auto& line : lines) EXPECT_THAT(line, HasSubstr(" ERROR ui::guitar_korvel::firmware: thread "));
}

TEST(Capture, TakesOverSpdlogsDefaultLoggerWithTheSameFilter) {
    // spdlog's own calls are filtered under the target "spdlog", so its info line is dropped while
    // the default stays info.
    Capture capture(*Filter::parse("info,spdlog=warn"));
    spdlog::warn("from {}", "a component");
    spdlog::info("below the filter");
    spdlog::error("failed");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr(" WARN spdlog: from a component"));
    EXPECT_THAT(lines[1], HasSubstr("ERROR spdlog: failed"));
}

TEST(Capture, NothingIsWrittenOnceUninstalled) {
    std::vector<std::string> lines;
    {
        Capture capture;
        write(Level::error, "ui", "kept");
        lines = capture.lines();
    }
    // Destroying the Capture uninstalls it: not even error is enabled any more.
    EXPECT_FALSE(enabled("ui", Level::error));
    write(Level::error, "ui", "dropped");  // must not reach the destroyed sink
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("ERROR ui: kept"));
}

}  // namespace
}  // namespace tolk::log
