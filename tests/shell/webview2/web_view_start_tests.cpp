// Creation attempts of the web view, the runtime look-up's verdict and the
// recovery from process failures.
#include "shell/webview2/web_view_start.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolk::shell::webview2 {
namespace {

using namespace std::chrono_literals;
using Clock = CreationAttempts::Clock;

constexpr HResult kUnexpected = static_cast<HResult>(0x8000FFFFu);
constexpr HResult kNotFound = static_cast<HResult>(0x80070002u);
constexpr char kFolder[] = R"(C:\Users\person\AppData\Local\com.tolk.ui\elevated)";

TEST(CreationAttemptsTest, FailuresAreRetriedASecondApartAFewTimesThenReported) {
    const Clock::time_point start{};
    CreationAttempts attempts(start, kFolder);
    Clock::time_point now = start;
    int retries = 0;
    // Environment and controller fail in turn, as a runtime winding down does.
    for (;;) {
        const auto delay = attempts.after_failure(retries % 2 == 0 ? "environment" : "controller", kUnexpected, now);
        if (!delay) break;
        EXPECT_EQ(*delay, kRetryDelay);
        now += *delay;
        ++retries;
        ASSERT_LT(retries, 100) << "creation is retried without end";
    }
    EXPECT_EQ(retries, kCreationAttempts - 1);
    EXPECT_GE(retries, 2) << "a few attempts, not one";
    EXPECT_EQ(attempts.attempts(), kCreationAttempts);
    EXPECT_NE(attempts.failure().find("0x8000FFFF"), std::string::npos) << attempts.failure();
    EXPECT_NE(attempts.failure().find("attempts"), std::string::npos) << attempts.failure();
}

TEST(CreationAttemptsTest, OneFailureThenSuccessNeedsOneRetry) {
    CreationAttempts attempts(Clock::time_point{}, kFolder);
    EXPECT_EQ(attempts.after_failure("controller", kUnexpected, Clock::time_point{}), kRetryDelay);
    EXPECT_EQ(attempts.attempts(), 2);
    EXPECT_TRUE(attempts.failure().empty());
}

// A data folder in use with other options, or one the desktop user's
// browser processes may not use: waiting mends neither, and the report
// names the folder.
TEST(CreationAttemptsTest, InvalidStateAndAccessDeniedAreNeverRetriedAndNameTheFolder) {
    for (const auto& [result, code] : {std::pair{kInvalidStateHResult, "0x8007139F"}, std::pair{kAccessDeniedHResult, "0x80070005"}}) {
        for (const char* step : {"environment", "controller"}) {
            CreationAttempts attempts(Clock::time_point{}, kFolder);
            EXPECT_EQ(attempts.after_failure(step, result, Clock::time_point{}), std::nullopt) << step << " " << code;
            EXPECT_NE(attempts.failure().find(code), std::string::npos) << attempts.failure();
            EXPECT_NE(attempts.failure().find(step), std::string::npos) << attempts.failure();
            EXPECT_NE(attempts.failure().find(kFolder), std::string::npos) << attempts.failure();
        }
    }
    // Any other failure is retried.
    CreationAttempts attempts(Clock::time_point{}, kFolder);
    EXPECT_EQ(attempts.after_failure("environment", kNotFound, Clock::time_point{}), kRetryDelay);
}

TEST(CreationAttemptsTest, NoRetryStartsPastTheDeadline) {
    const Clock::time_point start{};
    CreationAttempts attempts(start, kFolder);
    EXPECT_EQ(attempts.deadline(), start + kCreationDeadline);
    EXPECT_LE(kCreationDeadline, 60s);
    EXPECT_GE(kCreationDeadline, 10s);
    // A first attempt that hung for almost the whole deadline.
    EXPECT_EQ(attempts.after_failure("environment", kUnexpected, start + kCreationDeadline - 500ms), std::nullopt);
    EXPECT_NE(attempts.failure().find("30 s"), std::string::npos) << attempts.failure();
}

TEST(RuntimeLookupTest, OnlyNotFoundSaysTheRuntimeIsMissing) {
    struct Case {
        HResult result;
        std::string version;
        std::optional<std::string> report_starts;  // nullopt: found
        std::string report_has;
    };
    const Case cases[] = {
        {0, "131.0.2903.40", std::nullopt, ""},
        {kFileNotFoundHResult, "", std::string(kRuntimeMissing), "0x80070002"},
        {0, "", std::string(kRuntimeMissing), "no version found"},
        {kAccessDeniedHResult, "", "the WebView2 runtime could not be looked up", "0x80070005"},
        {kUnexpected, "", "the WebView2 runtime could not be looked up", "0x8000FFFF"},
    };
    for (const auto& c : cases) {
        const auto report = runtime_lookup_failure(c.result, c.version);
        SCOPED_TRACE(hresult_hex(c.result));
        if (!c.report_starts) {
            EXPECT_EQ(report, std::nullopt);
            continue;
        }
        ASSERT_TRUE(report.has_value());
        EXPECT_TRUE(report->starts_with(*c.report_starts)) << *report;
        EXPECT_NE(report->find(c.report_has), std::string::npos) << *report;
        if (c.result != kFileNotFoundHResult && c.result < 0) {
            EXPECT_EQ(report->find(kRuntimeMissing), std::string::npos) << "a failed look-up is no missing runtime";
        }
    }
}

TEST(ProcessFailureTest, TheRendererIsReloadedAndTheBrowserProcessRecreated) {
    struct Case {
        ProcessFailure kind;
        Recovery recovery;
    };
    const Case cases[] = {
        {ProcessFailure::browser_process_exited, Recovery::recreate},
        {ProcessFailure::render_process_exited, Recovery::reload},
        {ProcessFailure::render_process_unresponsive, Recovery::none},
        {ProcessFailure::frame_render_process_exited, Recovery::none},
        {ProcessFailure::utility_process_exited, Recovery::none},
        {ProcessFailure::gpu_process_exited, Recovery::none},
        {ProcessFailure::unknown_process_exited, Recovery::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recovery_for(static_cast<int>(c.kind)), c.recovery) << static_cast<int>(c.kind);
    }
    EXPECT_EQ(recovery_for(42), Recovery::none) << "a kind of a newer runtime";
}

TEST(LostWebViewTest, RoundsDuringAFlashComeAfterGrowingPausesUpToHalfAMinute) {
    using std::chrono::milliseconds;
    const std::vector<std::pair<int, milliseconds>> cases = {
        {1, milliseconds(2000)}, {2, milliseconds(4000)},   {3, milliseconds(8000)},
        {4, milliseconds(16000)}, {5, milliseconds(30000)}, {6, milliseconds(30000)},
        {1000, milliseconds(30000)},
    };
    for (const auto& [round, pause] : cases) EXPECT_EQ(lost_web_view_pause(round), pause) << "round " << round;
}

}  // namespace
}  // namespace tolk::shell::webview2
