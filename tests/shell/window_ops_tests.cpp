// The page's window operations: the permitted list, the refusal of all
// others, and the links the page may open.
#include "shell/window_ops.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_actions.hpp"

namespace tolk::shell {
namespace {

using test::RecordingActions;

// Every name here is off the permitted list, including near misses: the empty name, "window." with
// nothing after it, upper case and a trailing space. So the match is exact. Each refusal must name
// the operation in its message and make no call on the actions.
TEST(WindowOperations, RefusesEverythingOffTheListNamingTheOperation) {
    const std::vector<std::string> refused = {
        "window.toggle_maximize", "window.maximize",    "window.minimize",     "window.set_title",
        "window.create",          "window.center",      "window.request_user_attention",
        "window.set_size",        "window.set_min_size", "window.show",        "window.hide",
        "window.set_decorations", "window.set_always_on_top", "window.set_fullscreen", "window.set_focus",
        "window.set_icon",        "window.set_cursor_icon", "window.print",    "window.open_devtools",
        "window.",                "app.show",           "app.hide",            "shell.execute",
        "shell.stdin_write",      "shell.kill",         "notification.notify", "fs.read_file",
        "clipboard.read_text",    "",                   "WINDOW.CLOSE",        "window.close ",
    };
    for (const auto& operation : refused) {
        // A fresh recorder for each name, so a call left by one refused operation cannot hide
        // behind another's.
        RecordingActions actions;
        const auto result = handle_window_operation(operation, Json::object(), actions);
        ASSERT_FALSE(result.ok()) << operation;
        // The name is quoted as it stands; for the empty name the message has two spaces between
        // "operation" and "is".
        EXPECT_EQ(result.error().message, "window operation " + operation + " is not allowed");
        EXPECT_TRUE(actions.calls.empty()) << operation;
    }
}

TEST(WindowOperations, RunsThePermittedOnes) {
    struct Case {
        std::string operation;
        Json arguments;
        Json answer;
        std::vector<std::string> calls;
    };
    // Reads answer with what the recorder returns for them ("<name> value") and log "read <name>".
    // The app and notification entries are answered by the handler itself, so their call lists
    // stay empty. A `confirmed` of false closes like no argument at all, and only true logs "close
    // confirmed".
    const std::vector<Case> cases = {
        {"window.close", Json::object(), nullptr, {"close"}},
        {"window.close", Json{{"confirmed", false}}, nullptr, {"close"}},
        {"window.close", Json{{"confirmed", true}}, nullptr, {"close confirmed"}},
        {"window.start_dragging", Json::object(), nullptr, {"start_dragging"}},
        {"window.inner_size", Json::object(), "inner_size value", {"read inner_size"}},
        {"window.is_maximized", Json::object(), "is_maximized value", {"read is_maximized"}},
        {"window.title", Json::object(), "title value", {"read title"}},
        {"window.theme", Json::object(), "theme value", {"read theme"}},
        {"window.available_monitors", Json::object(), "available_monitors value", {"read available_monitors"}},
        {"app.name", Json::object(), "tolk-updater", {}},
        {"app.version", Json::object(), "0.0.0", {}},
        {"app.shell_version", Json::object(), "0.0.0", {}},
        {"notification.request_permission", Json::object(), "denied", {}},
        {"notification.is_permission_granted", Json::object(), false, {}},
        {"shell.open", {{"url", "https://www.youtube.com/watch?v=abc"}}, nullptr,
         {"open https://www.youtube.com/watch?v=abc"}},
    };
    for (const auto& c : cases) {
        RecordingActions actions;
        const auto result = handle_window_operation(c.operation, c.arguments, actions);
        ASSERT_TRUE(result.ok()) << c.operation << ": " << result.error().message;
        // Operations done only for their effect (close, start_dragging, shell.open) answer null.
        EXPECT_EQ(*result, c.answer) << c.operation;
        EXPECT_EQ(actions.calls, c.calls) << c.operation;
    }
}

// One recorder serves all four tries, so the final check shows that none of them reached it.
TEST(WindowOperations, ClosesOnlyWithABooleanConfirmation) {
    RecordingActions actions;
    // None of these is a JSON boolean: the string "true", the number 1, null and an object are all
    // refused with the same message, even those the page would treat as true.
    for (const Json& confirmed : {Json("true"), Json(1), Json(nullptr), Json::object()}) {
        const auto result = handle_window_operation("window.close", {{"confirmed", confirmed}}, actions);
        ASSERT_FALSE(result.ok()) << confirmed;
        EXPECT_EQ(result.error().message, "window.close takes a boolean argument `confirmed`");
    }
    EXPECT_TRUE(actions.calls.empty());
}

TEST(WindowOperations, OpensOnlyCheckedLinks) {
    RecordingActions actions;
    // These are a missing url, a url that is not a string, an array in place of the argument
    // object, and two links the pattern refuses; none of them may reach the actions.
    for (const Json& arguments : {Json::object(), Json{{"url", 5}}, Json::array(),
                                  Json{{"url", "file:///etc/passwd"}}, Json{{"url", "javascript:alert(1)"}}}) {
        const auto result = handle_window_operation("shell.open", arguments, actions);
        EXPECT_FALSE(result.ok()) << arguments;
    }
    EXPECT_TRUE(actions.calls.empty());

    // The handler's own failure reaches the page.
    const auto failed = handle_window_operation("shell.open", {{"url", "https://fail.example"}}, actions);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "no handler for it");
}

TEST(OpenableLinks, FollowThePermittedPattern) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://www.youtube.com/results?search_query=TOLK+guitar+fret+neck+firmware+update", true},
        {"http://example.com", true},
        {"mailto:support@example.com", true},
        {"tel:0123456", true},
        {"https://ab", true},
        {"https://a/", true},
        {"https://_x", true},
        // Refused: other schemes, nothing after the word, a non-word start,
        // a line break right after the first word character.
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"data:text/html,hi", false},
        {"ftp://example.com", false},
        {"HTTPS://example.com", false},
        {" https://example.com", false},
        {"https://a", false},
        {"https://", false},
        {"https:///etc/passwd", false},
        {"https://-x.example", false},
        {"https://.example", false},
        {"mailto:", false},
        {"mailto:x", false},
        {"tel:+49123", false},
        {"https://a\nb", false},
        {"https://a\rb", false},
        {"https://a\xE2\x80\xA8z", false},
        {"https://ab\nc", true},  // "a" is the word, "b" the one character
        {"", false},
    };
    // Each failure names the link that was judged.
    for (const auto& [url, openable] : cases) {
        EXPECT_EQ(is_openable_link(url), openable) << url;
    }
    // A link of a megabyte is judged without trouble.
    EXPECT_TRUE(is_openable_link("https://example.com/" + std::string(1 << 20, 'a')));
}

}  // namespace
}  // namespace tolk::shell
