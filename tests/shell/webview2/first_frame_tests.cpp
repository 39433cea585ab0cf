// The page's readiness message of the Windows window and the colour it
// carries, which becomes the web view's backdrop.
#include "shell/webview2/first_frame.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace tolk::shell::webview2 {
namespace {

TEST(FirstFrameTest, OnlyAnOpaqueColourOfTheComputedStyleBecomesTheBackdrop) {
    struct Case {
        std::string_view css;
        std::optional<OpaqueColour> colour;
    };
    const Case cases[] = {
        {"rgb(12, 12, 12)", OpaqueColour{12, 12, 12}},
        {"rgb(0,128,255)", OpaqueColour{0, 128, 255}},
        {"rgba(1, 2, 3, 1)", OpaqueColour{1, 2, 3}},
        // Seen through, or not at all: the window keeps its own backdrop.
        {"rgba(0, 0, 0, 0)", std::nullopt},
        {"rgba(1, 2, 3, 0.5)", std::nullopt},
        {"rgba(1, 2, 3, 1.5)", std::nullopt},
        {"rgba(1, 2, 3, 10)", std::nullopt},
        {"rgb(1, 2, 3, 1)", std::nullopt},
        // Out of range, cut short, trailing text, other notations.
        {"rgb(256, 0, 0)", std::nullopt},
        {"rgb(-1, 0, 0)", std::nullopt},
        {"rgb(1, 2)", std::nullopt},
        {"rgb(1, 2, 3", std::nullopt},
        {"rgb(1, 2, 3) ", std::nullopt},
        {"rgb(1 2 3)", std::nullopt},
        {"#0c0c0c", std::nullopt},
        {"color(srgb 1 0 0)", std::nullopt},
        {"", std::nullopt},
        {"rgb(1,                                      2, 3)", std::nullopt},
        {"rgb(99999999999999999999, 0, 0)", std::nullopt},
    };
    for (const auto& [css, colour] : cases) EXPECT_EQ(opaque_colour(css), colour) << css;
}

TEST(FirstFrameTest, TheReadinessMessageIsKnownByItsPrefixAndCarriesTheColourIfAny) {
    const auto ready = parse_page_ready("tolk:page-ready:rgb(12, 12, 12)");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->background, (OpaqueColour{12, 12, 12}));

    // The readiness script failed, or the page is see-through: ready all the same.
    for (std::string_view text : {"tolk:page-ready:", "tolk:page-ready:rgba(0, 0, 0, 0)", "tolk:page-ready:null"}) {
        const auto without = parse_page_ready(text);
        ASSERT_TRUE(without) << text;
        EXPECT_FALSE(without->background) << text;
    }
    // Bridge messages and near misses are no readiness: they go on to the bridge.
    for (std::string_view text : {R"({"id":1,"kind":"invoke","name":"rslog"})", "tolk:page-ready", "TOLK:page-ready:",
                                  " tolk:page-ready:", ""}) {
        EXPECT_FALSE(parse_page_ready(text)) << text;
    }
}

}  // namespace
}  // namespace tolk::shell::webview2
