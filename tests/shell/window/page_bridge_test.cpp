// The WebKitGTK window's page-side scripts: the injected channel and the
// script that carries a message to the page.
#include "shell/webkitgtk/page_bridge.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolk::shell::webkitgtk {
namespace {

TEST(PageBridgeScripts, ReceiveScriptCallsReceiveWithOneJsonLiteral) {
    const std::string script = receive_script(answer_message(12, false, "command nope not found"));
    EXPECT_NE(script.find(R"(({"id":12,"kind":"answer","ok":false,"value":"command nope not found"});)"),
              std::string::npos)
        << script;
    EXPECT_NE(script.find("c.receive(m)"), std::string::npos) << script;
}

TEST(PageBridgeScripts, InjectedScriptDefinesTheChannelOnTheNamedHandler) {
    const std::string script(kBridgeScript);
    EXPECT_NE(script.find("__TOLK_NATIVE__"), std::string::npos);
    EXPECT_NE(script.find("messageHandlers." + std::string(kMessageHandlerName)), std::string::npos);
}

}  // namespace
}  // namespace tolk::shell::webkitgtk
