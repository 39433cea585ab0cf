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

// Two failure results that creation treats as ordinary retriable failures; reports are checked
// only for their upper-case hex forms.
constexpr HResult kUnexpected = static_cast<HResult>(0x8000FFFFu);
constexpr HResult kNotFound = static_cast<HResult>(0x80070002u);
// Every CreationAttempts gets this folder, and reports are expected to contain it verbatim.
constexpr char kFolder[] = R"(C:\Users\person\AppData\Local\com.tolk.ui\elevated)";

// Each retry advances now by the returned delay, so the deadline is not reached and the attempt
// limit ends the loop: retries equal kCreationAttempts - 1 because attempts() also counts the
// first attempt.
TEST(CreationAttemptsTest, FailuresAreRetriedASecondApartAFewTimesThenReported) {
    const Clock::time_point start{};
    CreationAttempts attempts(start, kFolder);
    Clock::time_point now = start;
    int retries = 0;
    // Environment and controller fail in turn, as a runtime winding down does.
    for (;;) {
        // Alternating the step names shows the count is shared by both steps, not kept per step.
        const auto delay = attempts.after_failure(retries % 2 == 0 ? "environment" : "controller", kUnexpected, now);
        if (!delay) break;
        EXPECT_EQ(*delay, kRetryDelay);
        now += *delay;
        ++retries;
        // Stops the test instead of looping forever if after_failure never gives up.
        ASSERT_LT(retries, 100) << "creation is retried without end";
    }
    EXPECT_EQ(retries, kCreationAttempts - 1);
    EXPECT_GE(retries, 2) << "a few attempts, not one";
    EXPECT_EQ(attempts.attempts(), kCreationAttempts);
    EXPECT_NE(attempts.failure().find("0x8000FFFF"), std::string::npos) << attempts.failure();
    EXPECT_NE(attempts.failure().find("attempts"), std::string::npos) << attempts.failure();
}

// attempts() starts at 1 and a retriable failure adds one, so one failure gives 2; failure() stays
// empty while a retry is still pending.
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
    // Each result is paired with the hex text its report must contain; both steps are tried, each
    // on a fresh CreationAttempts.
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
    // kNotFound is not singled out, so it gets the normal delay.
    EXPECT_EQ(attempts.after_failure("environment", kNotFound, Clock::time_point{}), kRetryDelay);
}

// E_FAIL is what the runtime answers for a data folder it cannot write
// (WebView2Feedback #932) as well as for a runtime failing for a moment: it
// ends the start, naming the folder, only when the folder cannot be written.
TEST(CreationAttemptsTest, EFailEndsTheStartAtOnceOnlyWhenTheFolderCannotBeWritten) {
    // writable says whether a check is supplied and what it answers; retried is the expected
    // outcome for kFailHResult at either step.
    struct Case {
        const char* what;
        std::optional<bool> writable;  // nullopt: no check given
        bool retried;
    };
    for (const Case& c : {Case{"not writable", false, false}, Case{"writable", true, true},
                          Case{"no check", std::nullopt, true}}) {
        for (const char* step : {"environment", "controller"}) {
            int asked = 0;
            CreationAttempts::WritableCheck check;
            // The check counts its calls, so exactly one question per failure can be required when
            // a check is given.
            if (c.writable) check = [&asked, writable = *c.writable] { return ++asked, writable; };
            CreationAttempts attempts(Clock::time_point{}, kFolder, check);
            const auto delay = attempts.after_failure(step, kFailHResult, Clock::time_point{});
            // Only a check answering false ends the start; a true answer or no check falls back to
            // the usual retry.
            EXPECT_EQ(delay.has_value(), c.retried) << c.what << " " << step;
            EXPECT_EQ(asked, c.writable ? 1 : 0) << c.what;
            if (!c.retried) {
                EXPECT_NE(attempts.failure().find("0x80004005"), std::string::npos) << attempts.failure();
                EXPECT_NE(attempts.failure().find(kFolder), std::string::npos) << attempts.failure();
                EXPECT_NE(attempts.failure().find("may not write"), std::string::npos) << attempts.failure();
            }
        }
    }
    // Other failures never ask about the folder.
    int asked = 0;
    // The check would answer false, yet kUnexpected is retried without calling it.
    CreationAttempts attempts(Clock::time_point{}, kFolder, [&asked] { return ++asked, false; });
    EXPECT_EQ(attempts.after_failure("controller", kUnexpected, Clock::time_point{}), kRetryDelay);
    EXPECT_EQ(asked, 0);
}

// Whatever ends the creation, the report names the data folder: for the
// elevated copy it is the likeliest cause.
TEST(CreationAttemptsTest, EveryFailureNamesTheDataFolder) {
    // Four ways creation ends: attempts used up, failing just before the deadline, access denied
    // and invalid state; each report, and the timed-out text, must name the folder.
    const Clock::time_point start{};
    CreationAttempts exhausted(start, kFolder);
    Clock::time_point now = start;
    while (auto delay = exhausted.after_failure("environment", kUnexpected, now)) now += *delay;
    CreationAttempts late(start, kFolder);
    // Failing 1 ms before the deadline leaves no room for another attempt, so creation ends at
    // once.
    ASSERT_EQ(late.after_failure("controller", kUnexpected, start + kCreationDeadline - 1ms), std::nullopt);
    CreationAttempts denied(start, kFolder);
    ASSERT_EQ(denied.after_failure("controller", kAccessDeniedHResult, start), std::nullopt);
    CreationAttempts in_use(start, kFolder);
    ASSERT_EQ(in_use.after_failure("environment", kInvalidStateHResult, start), std::nullopt);
    for (const std::string& report :
         {exhausted.failure(), late.failure(), denied.failure(), in_use.failure(), exhausted.timed_out()}) {
        EXPECT_NE(report.find(kFolder), std::string::npos) << report;
    }
    // timed_out() states the deadline, which the test expects to read as 30 s.
    EXPECT_NE(exhausted.timed_out().find("30 s"), std::string::npos) << exhausted.timed_out();
}

// deadline() is start plus kCreationDeadline; its range is checked loosely, while the reports are
// expected to spell it as 30 s.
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

// nullopt means the runtime was found, which needs result 0 and a non-empty version; not-found, or
// success with an empty version, means missing; any other failure gets a separate report carrying
// its hex code.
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
        // The hex of the result labels any failing expectation in this loop.
        SCOPED_TRACE(hresult_hex(c.result));
        if (!c.report_starts) {
            EXPECT_EQ(report, std::nullopt);
            continue;
        }
        ASSERT_TRUE(report.has_value());
        EXPECT_TRUE(report->starts_with(*c.report_starts)) << *report;
        EXPECT_NE(report->find(c.report_has), std::string::npos) << *report;
        // Only failures other than not-found are checked not to claim a missing runtime; result 0
        // with no version is itself reported as missing.
        if (c.result != kFileNotFoundHResult && c.result < 0) {
            EXPECT_EQ(report->find(kRuntimeMissing), std::string::npos) << "a failed look-up is no missing runtime";
        }
    }
}

// recovery_for takes the raw integer kind as the runtime delivers it; only browser exit and
// renderer exit get a recovery.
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
    // An unlisted value such as 42 maps to none rather than failing.
    EXPECT_EQ(recovery_for(42), Recovery::none) << "a kind of a newer runtime";
}

// The pause doubles from 2 s: 2000 × 2^(round − 1), so round 4 gives 16000 ms; round 5 would give
// 32000 ms but is capped at 30000 ms, and every later round stays at the cap.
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
