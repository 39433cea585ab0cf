/*
 * Checks is_valid_event_name: non-empty names of letters, digits, underscore, colon, hyphen and
 * slash pass; other characters such as spaces, punctuation, control characters, a null byte or a
 * backslash make a name fail.
 */
#include "ipc/window.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolk::ipc {
namespace {

TEST(EventName, AcceptsLettersDigitsAndTheFourMarks) {
    for (const std::string name : {"guitar_korvel:status", "guitar_korvel_dongle:update_progress", "a-b/c:d_e",
                                   "ABC123", "x"}) {
        EXPECT_TRUE(is_valid_event_name(name)) << name;
    }
}

TEST(EventName, RefusesEverythingElse) {
    const std::vector<std::string> names{"",         "guitar korvel:status", "status!", "a.b", "a\nb",
                                         "caf\xc3\xa9", std::string("a\0b", 3),  "a\\b"};
    for (const auto& name : names) {
        EXPECT_FALSE(is_valid_event_name(name)) << name;
    }
}

}  // namespace
}  // namespace tolk::ipc
