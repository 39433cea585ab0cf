// The bridge's message format: what the page may send, and the messages that
// carry answers and events back.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "shell/bridge_protocol.hpp"

namespace tolk::shell {
namespace {

// One well-formed message and the fields it must parse into.
struct GoodCase {
    const char* text;
    MessageKind kind;
    const char* name;
    // Expected arguments: for invoke and window a missing or null argument reads as an empty
    // object, while emit keeps an array as it is and a missing argument as null.
    Json args;
};

TEST(BridgeProtocol, ReadsWellFormedMessages) {
    const GoodCase cases[] = {
        {R"({"id":1,"kind":"invoke","name":"rslog","args":{"content":"x"}})", MessageKind::invoke, "rslog",
         {{"content", "x"}}},
        {R"({"id":2,"kind":"invoke","name":"guitar_korvel_monitor_start"})", MessageKind::invoke,
         "guitar_korvel_monitor_start", Json::object()},
        {R"({"id":3,"kind":"window","name":"window.close","args":null})", MessageKind::window, "window.close",
         Json::object()},
        {R"({"id":4,"kind":"emit","name":"a:b","args":[1,"two"]})", MessageKind::emit, "a:b", Json::array({1, "two"})},
        {R"({"id":5,"kind":"emit","name":"a:b"})", MessageKind::emit, "a:b", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_page_message(c.text);
        // On failure this prints the parser's reason and stops the current case.
        ASSERT_TRUE(std::holds_alternative<PageMessage>(parsed)) << std::get<BadMessage>(parsed).reason;
        const auto& message = std::get<PageMessage>(parsed);
        EXPECT_EQ(message.kind, c.kind);
        EXPECT_EQ(message.name, c.name);
        EXPECT_EQ(message.args, c.args);
        // The id is kept as the JSON integer it arrived as.
        EXPECT_TRUE(message.id.is_number_integer());
    }
}

struct BadCase {
    std::string text;
    Json id;  // null: the message cannot be answered
    // Exact reason text the parser must give.
    const char* reason;
};

TEST(BridgeProtocol, RefusesMalformedMessagesAndKeepsTheIdWhenThereIsOne) {
    // An id is only kept once it is a proper integer, so a string id or 1.5 leaves it null; from
    // the kind onward each failure keeps the id, and a message nested too deep gets a null id even
    // though it has one.
    const BadCase cases[] = {
        {"not json", nullptr, "the message is not a JSON object"},
        {"[1,2]", nullptr, "the message is not a JSON object"},
        {R"({"kind":"invoke","name":"rslog"})", nullptr, "the message has no integer id"},
        {R"({"id":"7","kind":"invoke","name":"rslog"})", nullptr, "the message has no integer id"},
        {R"({"id":1.5,"kind":"invoke","name":"rslog"})", nullptr, "the message has no integer id"},
        {R"({"id":7,"name":"rslog"})", 7, "the message has no kind"},
        {R"({"id":7,"kind":"invoke"})", 7, "the message has no name"},
        {R"({"id":7,"kind":"invoke","name":5})", 7, "the message has no name"},
        {R"({"id":7,"kind":"launch","name":"x"})", 7, "unknown message kind `launch`"},
        {R"({"id":8,"kind":"invoke","name":"rslog","args":"content"})", 8, "the arguments are not a JSON object"},
        {R"({"id":9,"kind":"window","name":"window.close","args":[1]})", 9, "the arguments are not a JSON object"},
        {R"({"id":10,"kind":"emit","name":"x","args":)" + std::string(65, '[') + std::string(65, ']') + "}", nullptr,
         "JSON nested deeper than 64 levels"},
        {R"({"id":11,"kind":"invoke","name":"rslog","args":)" + std::string(30000, '[') + std::string(30000, ']') +
             "}",
         nullptr, "JSON nested deeper than 64 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_page_message(c.text);
        ASSERT_TRUE(std::holds_alternative<BadMessage>(parsed));
        const auto& bad = std::get<BadMessage>(parsed);
        EXPECT_EQ(bad.id, c.id);
        EXPECT_EQ(bad.reason, c.reason);
    }
}

TEST(BridgeProtocol, AnswersAndEventsAreOneJsonObjectEach) {
    // An answer carries id, kind, ok and value; the expected strings also fix the key order.
    EXPECT_EQ(message_text(answer_message(12, false, "command nope not found")),
              R"({"id":12,"kind":"answer","ok":false,"value":"command nope not found"})");
    // An event carries a name and payload but no id.
    EXPECT_EQ(message_text(event_message("guitar_korvel:update_progress", 42)),
              R"({"kind":"event","name":"guitar_korvel:update_progress","payload":42})");
}

TEST(BridgeProtocol, MessageTextStaysAsciiAndSurvivesTextThatIsNotUtf8) {
    // U+2028 ends a line in older script engines; bytes that are not UTF-8
    // would make the JSON writer throw inside a web view's callback.
    const std::string separator = "a\xE2\x80\xA8z";
    // Two bytes that cannot start a UTF-8 sequence.
    const std::string broken = "\xFF\xFE";
    const std::string text = message_text(event_message("page:text", Json::array({separator, broken})));
    // Every output byte must be below 0x80, so all non-ASCII text has to be escaped.
    for (unsigned char c : text) ASSERT_LT(c, 0x80) << text;
    EXPECT_NE(text.find("a\\u2028z"), std::string::npos) << text;
    EXPECT_NE(text.find("\\ufffd"), std::string::npos) << text;
}

}  // namespace
}  // namespace tolk::shell
