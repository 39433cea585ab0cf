/*
 * Tests the log line layout: a UTC timestamp with six digits of microseconds and a Z, the level
 * right-aligned to five characters, then "target: message" and a newline. format_line takes
 * microseconds since the epoch. The last test checks that a real write is stamped with the current
 * wall-clock time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "log/capture.hpp"
#include "log/log.hpp"

namespace tolk::log {
namespace {

// Gives the count of microseconds since the epoch, the form format_line takes.
long long micros_since_epoch(std::chrono::sys_time<std::chrono::microseconds> time) {
    return time.time_since_epoch().count();
}

TEST(LineLayout, TimeStampLevelTargetMessage) {
    using namespace std::chrono;
    // Whole seconds plus 123456 microseconds, so the fraction shows all six digits.
    const auto time = sys_days{2026y / December / 13} + 14h + 21min + 3s + 123456us;
    EXPECT_EQ(format_line(micros_since_epoch(time), Level::error, "ui::guitar_korvel::firmware", "message"),
              "2026-12-13T14:21:03.123456Z ERROR ui::guitar_korvel::firmware: message\n");
}

TEST(LineLayout, LevelsArePaddedToFive) {
    using namespace std::chrono;
    // Seven microseconds must print as .000007: the fraction is zero-padded to six digits.
    const auto time = micros_since_epoch(sys_days{2000y / January / 1} + 7us);
    struct Case {
        Level level;
        std::string label;
    };
    // ERROR, DEBUG and TRACE fill the five characters; WARN and INFO get one leading space.
    for (const auto& test : std::vector<Case>{{Level::error, "ERROR"},
                                              {Level::warn, " WARN"},
                                              {Level::info, " INFO"},
                                              {Level::debug, "DEBUG"},
                                              {Level::trace, "TRACE"}}) {
        EXPECT_EQ(format_line(time, test.level, "t", "m"), "2000-01-01T00:00:00.000007Z " + test.label + " t: m\n");
    }
}

TEST(LineLayout, CapturedLinesCarryTheCurrentUtcTime) {
    Capture capture;
    // Floored to whole seconds because the stamp parsed below drops its fraction; otherwise a line
    // written in the same second could compare as earlier.
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    write(Level::info, "ui::utils::registry::windows_impl", "a message: with a colon");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::regex layout(
        R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.\d{6}Z  INFO ui::utils::registry::windows_impl: a message: with a colon$)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, layout)) << lines[0];
    using namespace std::chrono;
    const auto stamped = sys_days{year{std::stoi(match[1])} / std::stoi(match[2]) / std::stoi(match[3])} +
                         hours{std::stoi(match[4])} + minutes{std::stoi(match[5])} + seconds{std::stoi(match[6])};
    EXPECT_GE(stamped, before);
    // Allows up to a minute for a slow run.
    EXPECT_LE(stamped, before + minutes{1});
}

}  // namespace
}  // namespace tolk::log
