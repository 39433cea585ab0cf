// The awake hold's power request: the calls and their order through a fake,
// and the system's own calls. Wine (8.0) has no power requests: its
// PowerCreateRequest fails with ERROR_CALL_NOT_IMPLEMENTED. That the request
// keeps a real Windows awake, and shows in `powercfg /requests` under SYSTEM
// and DISPLAY with its reason, only a real Windows can show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"

namespace tolk::platform::win32 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string type_name(POWER_REQUEST_TYPE type) {
    switch (type) {
    case PowerRequestSystemRequired: return "system";
    case PowerRequestDisplayRequired: return "display";
    default: return "other " + std::to_string(static_cast<int>(type));
    }
}

// Records each call; the call named in `fail_at` fails with error 5.
class FakePowerRequests final : public PowerRequests {
public:
    explicit FakePowerRequests(std::string fail_at = {}) : fail_at_(std::move(fail_at)) {}

    HANDLE create(REASON_CONTEXT& context) override {
        std::string call = "create";
        if (context.Version != POWER_REQUEST_CONTEXT_VERSION) call += " wrong version";
        if (context.Flags != POWER_REQUEST_CONTEXT_SIMPLE_STRING) call += " not a simple string";
        else call += " \"" + to_utf8(context.Reason.SimpleReasonString) + "\"";
        calls.push_back(call);
        return failing("create") ? INVALID_HANDLE_VALUE : request;
    }
    bool set(HANDLE handle, POWER_REQUEST_TYPE type) override {
        return record("set " + type_name(type), handle);
    }
    bool clear(HANDLE handle, POWER_REQUEST_TYPE type) override {
        return record("clear " + type_name(type), handle);
    }
    void close(HANDLE handle) override { record("close", handle); }
    DWORD last_error() override { return ERROR_ACCESS_DENIED; }

    std::vector<std::string> calls;
    HANDLE request = reinterpret_cast<HANDLE>(0x1234);

private:
    bool failing(const std::string& call) const { return call == fail_at_; }
    bool record(std::string call, HANDLE handle) {
        if (handle != request) call += " of another handle";
        calls.push_back(call);
        return !failing(call);
    }
    std::string fail_at_;
};

TEST(AwakeHold, SetsSystemAndDisplayRequiredWithTheReasonAndUndoesThemWhenDestroyed) {
    auto power = std::make_shared<FakePowerRequests>();
    Result<std::unique_ptr<AwakeHold>> hold = hold_awake("A firmware update is running — 1 °", power);
    ASSERT_TRUE(hold) << hold.error().message;
    EXPECT_THAT(power->calls, ElementsAre("create \"A firmware update is running — 1 °\"", "set system",
                                          "set display"));
    power->calls.clear();
    hold->reset();
    EXPECT_THAT(power->calls, ElementsAre("clear display", "clear system", "close"));
}

struct Failure {
    const char* fail_at;
    const char* error_part;
    std::vector<std::string> calls;
};

TEST(AwakeHold, AFailedCallLeavesNothingSetOrOpen) {
    const Failure cases[] = {
        {"create", "PowerCreateRequest failed", {"create \"why\""}},
        {"set system", "PowerSetRequest (system required) failed", {"create \"why\"", "set system", "close"}},
        {"set display",
         "PowerSetRequest (display required) failed",
         {"create \"why\"", "set system", "set display", "clear system", "close"}},
    };
    for (const Failure& c : cases) {
        SCOPED_TRACE(c.fail_at);
        auto power = std::make_shared<FakePowerRequests>(c.fail_at);
        Result<std::unique_ptr<AwakeHold>> hold = hold_awake("why", power);
        ASSERT_FALSE(hold);
        EXPECT_THAT(hold.error().message, HasSubstr(c.error_part));
        EXPECT_THAT(hold.error().message, HasSubstr("os error 5"));
        EXPECT_EQ(power->calls, c.calls);
    }
}

// The system's calls, each passed through and its result kept.
class ObservedPowerRequests final : public PowerRequests {
public:
    HANDLE create(REASON_CONTEXT& context) override {
        HANDLE handle = system_->create(context);
        results.push_back("create: " + std::string(handle == INVALID_HANDLE_VALUE ? "failed" : "a handle"));
        return handle;
    }
    bool set(HANDLE handle, POWER_REQUEST_TYPE type) override {
        bool done = system_->set(handle, type);
        results.push_back("set " + type_name(type) + ": " + (done ? "done" : "failed"));
        return done;
    }
    bool clear(HANDLE handle, POWER_REQUEST_TYPE type) override {
        bool done = system_->clear(handle, type);
        results.push_back("clear " + type_name(type) + ": " + (done ? "done" : "failed"));
        return done;
    }
    void close(HANDLE handle) override {
        system_->close(handle);
        results.push_back("close");
    }
    DWORD last_error() override { return system_->last_error(); }

    std::vector<std::string> results;

private:
    std::shared_ptr<PowerRequests> system_ = system_power_requests();
};

// Wine, found by the export that only its ntdll has.
bool running_under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Wine 8.0's PowerCreateRequest is a stub that fails with
// ERROR_CALL_NOT_IMPLEMENTED: the hold is then an error that names the call,
// after which nothing else is called. A real Windows sets both requests and
// undoes them.
TEST(AwakeHold, TheSystemsCallsAnswer) {
    auto power = std::make_shared<ObservedPowerRequests>();
    Result<std::unique_ptr<AwakeHold>> hold = hold_awake("A firmware update is running", power);
    if (hold) hold->reset();
    for (const std::string& result : power->results) std::cout << "power request " << result << '\n';
    Result<std::unique_ptr<AwakeHold>> held = platform::hold_awake("A firmware update is running");
    if (running_under_wine()) {
        ASSERT_FALSE(hold);
        std::cout << "under Wine: " << hold.error().message << '\n';
        EXPECT_THAT(hold.error().message, HasSubstr("PowerCreateRequest failed"));
        EXPECT_THAT(hold.error().message, HasSubstr("(os error 120)"));
        EXPECT_THAT(power->results, ElementsAre("create: failed"));
        // The program's own entry point, as the backend calls it, says the same.
        ASSERT_FALSE(held);
        EXPECT_EQ(held.error().message, hold.error().message);
    } else {
        ASSERT_TRUE(hold) << hold.error().message;
        EXPECT_THAT(power->results, ElementsAre("create: a handle", "set system: done", "set display: done",
                                                "clear display: done", "clear system: done", "close"));
        EXPECT_TRUE(held) << held.error().message;
    }
}

}  // namespace
}  // namespace tolk::platform::win32
