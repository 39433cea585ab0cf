// For the shell's tests: window actions that record what the page asked for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/window_ops.hpp"

namespace tolk::shell::test {

// Records each call; open_url fails for links containing "fail"; property
// reads answer "<name> value".
class RecordingActions final : public WindowActions {
public:
    void close(bool confirmed) override { calls.push_back(confirmed ? "close confirmed" : "close"); }
    void start_dragging() override { calls.push_back("start_dragging"); }
    Result<void> open_url(const std::string& url) override {
        calls.push_back("open " + url);
        if (url.find("fail") != std::string::npos) return Error{"no handler for it"};
        return success();
    }
    Json property(std::string_view name) override {
        calls.push_back("read " + std::string(name));
        return Json(std::string(name) + " value");
    }
    std::vector<std::string> calls;
};

}  // namespace tolk::shell::test
