/*
 * Checks two bounds on incoming JSON. json_depth measures array and object nesting, skips bracket
 * characters inside strings and stops counting just past a limit. parse_bounded_json accepts 64
 * levels, refuses 65 or more with its own message, and gives one fixed message for text that does
 * not parse. The helper nested() builds the deep inputs both rely on.
 */
#include "ipc/bounded_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolk::ipc {
namespace {

// Wraps "1" in `depth` copies of the opening and closing text: nested(2) is [[1]], and nested(1,
// R"({"a":)", "}") is {"a":1}.
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

TEST(JsonDepth, CountsArraysAndObjectsButNotBracketsInStrings) {
    const struct {
        std::string text;
        std::size_t depth;
    } cases[] = {
        {"1", 0},
        {R"("[[[{{{")", 0},
        {R"({"a":[1,{"b":[]}]})", 4},
        {R"(["\"[[[", ["\\"], "\\\"{"])", 2},
        {R"([[1],[2],[[3]]])", 3},
        {"]]]][", 1},
        {nested(64), 64},
    };
    for (const auto& c : cases) EXPECT_EQ(json_depth(c.text), c.depth) << c.text;
}

TEST(JsonDepth, StopsCountingBeyondTheLimit) {
    // Counting stops one past the limit, kMaxJsonDepth by default, so 30000 levels read as limit +
    // 1. With an explicit limit of 3, ten levels give 4.
    EXPECT_EQ(json_depth(nested(30000)), kMaxJsonDepth + 1);
    EXPECT_EQ(json_depth(nested(10), 3), 4u);
}

TEST(ParseBoundedJson, AcceptsSixtyFourLevelsAndRefusesSixtyFive) {
    for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{R"({"a":)", "}"}}) {
        const auto deepest = parse_bounded_json(nested(64, open, close));
        ASSERT_TRUE(deepest) << deepest.error().message;
        // The parsed value dumps back to exactly as many characters as the compact input, so no
        // level was lost.
        EXPECT_EQ(deepest->dump().size(), nested(64, open, close).size());

        const auto deeper = parse_bounded_json(nested(65, open, close));
        ASSERT_FALSE(deeper);
        EXPECT_EQ(deeper.error().message, "JSON nested deeper than 64 levels");
    }
}

TEST(ParseBoundedJson, RefusesThirtyThousandLevelsWithoutParsing) {
    // Deep enough that dumping or copying the parsed value would overflow the stack.
    const auto refused = parse_bounded_json(nested(30000, R"({"a":)", "}"));
    ASSERT_FALSE(refused);
    // The message for input this deep comes from too_deep_text().
    EXPECT_EQ(refused.error().message, too_deep_text());
}

TEST(ParseBoundedJson, RefusesTextThatIsNotJson) {
    for (const std::string text : {"", "{", "[1,]", "{\"a\" 1}", "nul", "\"open"}) {
        const auto refused = parse_bounded_json(text);
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error().message, "not valid JSON") << text;
    }
}

}  // namespace
}  // namespace tolk::ipc
