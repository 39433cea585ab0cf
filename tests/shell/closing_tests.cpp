// Closing and interruptions while a flash runs: what every front end with a
// page shares (shell/closing.hpp), with a flash that the test turns on and
// off, a recording page and a clock of the test's own.
#include "shell/closing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "support/fake_window.hpp"

namespace tolk::shell {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RecordedEvent;
using Verdict = InterruptionRule::Verdict;

// A flash the test starts and ends, and its record of the flashes cut off.
struct TestFlash {
    // Atomic because the interruption handling's own thread reads it while the test sets it.
    std::atomic<bool> running{false};
    // Guards abandoned, which the abandoned callback may append to from another thread.
    std::mutex mutex;
    std::vector<std::string> abandoned;

    // Both lambdas capture this, so the guard must not outlive the TestFlash it came from.
    FlashGuard guard() {
        return {.running = [this] { return running.load(); },
                .abandoned =
                    [this](std::string_view reason) {
                        std::lock_guard lock(mutex);
                        abandoned.emplace_back(reason);
                    }};
    }
    // Returns a copy taken under the lock, so the caller never reads the vector while it changes.
    std::vector<std::string> cut_off() {
        std::lock_guard lock(mutex);
        return abandoned;
    }
};

TEST(CloseNow, AsksThePageInsteadOfClosingOnlyWhileAFlashRunsAndTheCloseIsNotConfirmed) {
    struct Case {
        bool flash_running;
        bool confirmed;
        bool closes;
        std::vector<std::string> cut_off;
        std::vector<RecordedEvent> page_events;
    };
    const RecordedEvent asked{"window:close_requested", nullptr};
    // Only a running flash with an unconfirmed close keeps the window open and sends
    // window:close_requested; a confirmed close during a flash closes and records "closed" as the
    // reason the flash was cut off.
    const std::vector<Case> cases = {
        {false, false, true, {}, {}},
        {false, true, true, {}, {}},
        {true, false, false, {}, {asked}},
        {true, true, true, {"closed"}, {}},
    };
    for (const auto& c : cases) {
        TestFlash flash;
        flash.running = c.flash_running;
        auto page = std::make_shared<testing::FakeWindow>();
        HostEvents events;
        events.connect(page);
        // Label for failure messages only.
        const std::string name = std::string(c.flash_running ? "flash" : "no flash") + (c.confirmed ? ", confirmed" : "");
        EXPECT_EQ(close_now(flash.guard(), events, c.confirmed, "test"), c.closes) << name;
        EXPECT_EQ(flash.cut_off(), c.cut_off) << name;
        EXPECT_EQ(page->events(), c.page_events) << name;
    }
}

TEST(CloseNow, StaysOpenDuringAFlashEvenWithoutAPageToAsk) {
    TestFlash flash;
    flash.running = true;
    const HostEvents nobody;
    // With no page connected at all, a close during a flash is still refused.
    EXPECT_FALSE(close_now(flash.guard(), nobody, false, "test"));
    // A page that is gone: still no close.
    auto gone = std::make_shared<testing::FakeWindow>();
    // From now on the fake page fails every send, so send returns false.
    gone->fail_from_now_on();
    HostEvents events;
    events.connect(gone);
    EXPECT_FALSE(events.send(kCloseRequestedEvent));
    // A failed ask is not turned into a close, and no flash is cut off.
    EXPECT_FALSE(close_now(flash.guard(), events, false, "test"));
    EXPECT_THAT(flash.cut_off(), IsEmpty());
    // No guard at all: no flash ever runs.
    EXPECT_TRUE(close_now(FlashGuard{}, events, false, "test"));
}

TEST(InterruptionRule, WaitsForTheFlashAndTakesASecondInterruptionOnlyTwoSecondsAfterTheNotice) {
    using Clock = InterruptionRule::Clock;
    // Epoch of the rule's clock; each step's time is an offset from it.
    const Clock::time_point t0{};
    struct Step {
        int status;
        bool flash;
        Clock::duration at;
        Verdict verdict;
        // Exit status the answer carries: the status of the interruption just heard, so a late 130
        // replaces an earlier 143.
        int ends_with;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Without a flash the first interruption ends at once; with one it waits for the flash, and
    // any further interruption is too_soon until 2 s after the first notice: 1999 ms is too soon,
    // 2000 ms cuts the flash off.
    const std::vector<Case> cases = {
        {"no flash: at once", {{143, false, 0s, Verdict::end_now, 143}}},
        {"SIGHUP during a flash", {{129, true, 0s, Verdict::end_after_flash, 129}}},
        {"a double Ctrl+C",
         {{130, true, 0s, Verdict::end_after_flash, 130}, {130, true, 300ms, Verdict::too_soon, 130}}},
        {"just under 2 s",
         {{130, true, 0s, Verdict::end_after_flash, 130}, {130, true, 1999ms, Verdict::too_soon, 130}}},
        {"2 s after the notice",
         {{130, true, 0s, Verdict::end_after_flash, 130}, {130, true, 2s, Verdict::end_cutting_flash, 130}}},
        // The 2 s count from the notice, not from the last interruption.
        {"repeated quickly, then late",
         {{143, true, 0s, Verdict::end_after_flash, 143},
          {143, true, 1s, Verdict::too_soon, 143},
          {143, true, 1900ms, Verdict::too_soon, 143},
          {130, true, 2100ms, Verdict::end_cutting_flash, 130}}},
    };
    for (const auto& c : cases) {
        InterruptionRule rule;
        for (const auto& step : c.steps) {
            const auto answer = rule.heard(step.status, step.flash, t0 + step.at);
            EXPECT_EQ(answer.verdict, step.verdict) << c.name;
            EXPECT_EQ(answer.status, step.ends_with) << c.name;
        }
        // The rule keeps a pending wait exactly when its first step found a flash running.
        EXPECT_EQ(rule.waiting().has_value(), c.steps.front().flash) << c.name;
    }
}

// The handling with a clock of the test's own and a quick poll.
class InterruptionHandlingTest : public ::testing::Test {
protected:
    // The clock reads now_, which each test moves by hand, and the 10 ms poll lets the waiting
    // thread notice soon after the flash stops.
    InterruptionHandlingTest()
        : handling_({.flash = flash_.guard(),
                     .page = events_,
                     .end =
                         [this](int status) {
                             std::lock_guard lock(mutex_);
                             ends_.push_back(status);
                             // Wakes wait_for_end.
                             ended_.notify_all();
                         },
                     .notice =
                         [this](std::string_view line) {
                             std::lock_guard lock(mutex_);
                             notices_.emplace_back(line);
                         },
                     .now = [this] { return InterruptionRule::Clock::time_point{} + now_.load(); },
                     .poll = 10ms}) {
        // The page is connected after handling_ is built; events are only sent through it later,
        // from inside the tests.
        events_->connect(page_);
    }

    std::vector<int> ends() {
        std::lock_guard lock(mutex_);
        return ends_;
    }
    std::vector<std::string> notices() {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    // Waits up to 20 s for a first recorded end; returns false on timeout.
    bool wait_for_end() {
        std::unique_lock lock(mutex_);
        return ended_.wait_for(lock, 20s, [this] { return !ends_.empty(); });
    }

    TestFlash flash_;
    std::shared_ptr<testing::FakeWindow> page_ = std::make_shared<testing::FakeWindow>();
    std::shared_ptr<HostEvents> events_ = std::make_shared<HostEvents>();
    // Test-controlled time as an offset from the clock's epoch, read from the handling's thread.
    std::atomic<std::chrono::milliseconds> now_{0ms};
    std::mutex mutex_;
    std::condition_variable ended_;
    std::vector<int> ends_;
    std::vector<std::string> notices_;
    InterruptionHandling handling_;  // last: its thread uses the members above
};

TEST_F(InterruptionHandlingTest, EndsAtOnceWhileNoFlashRuns) {
    // With no flash the end callback runs before heard returns, so no wait is needed.
    handling_.heard(143);
    EXPECT_THAT(ends(), ElementsAre(143));
    EXPECT_THAT(page_->events(), IsEmpty());
    EXPECT_THAT(notices(), IsEmpty());
}

TEST_F(InterruptionHandlingTest, DuringAFlashTellsThePageAndEndsWhenTheFlashHasEnded) {
    flash_.running = true;
    handling_.heard(143);
    EXPECT_THAT(page_->events(), ElementsAre(RecordedEvent{"window:ending_after_flash", nullptr}));
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0], "A firmware update is running: the program ends when it has ended.");
    // Many polls go by: the flash still runs, nothing ends.
    std::this_thread::sleep_for(100ms);
    EXPECT_THAT(ends(), IsEmpty());

    flash_.running = false;
    // The waiting thread sees the flash stop on a later poll and ends with the status first heard.
    ASSERT_TRUE(wait_for_end());
    EXPECT_THAT(ends(), ElementsAre(143));
    EXPECT_THAT(flash_.cut_off(), IsEmpty());
}

TEST_F(InterruptionHandlingTest, ASecondInterruptionCutsTheFlashOffOnlyTwoSecondsAfterTheNotice) {
    flash_.running = true;
    handling_.heard(130);
    now_ = 1500ms;
    // 1500 ms after the notice is too soon: nothing ends, and a notice explains how to cut the
    // flash off.
    handling_.heard(130);
    EXPECT_THAT(ends(), IsEmpty());
    EXPECT_THAT(flash_.cut_off(), IsEmpty());
    EXPECT_THAT(notices().back(), ::testing::HasSubstr("interrupt again 2 s or more after the notice"));

    now_ = 2500ms;
    // 2500 ms is past the 2 s, so the flash is cut off with reason "interrupted" and the program
    // ends at once with this latest status.
    handling_.heard(143);
    EXPECT_THAT(flash_.cut_off(), ElementsAre("interrupted"));
    EXPECT_THAT(ends(), ElementsAre(143));
    EXPECT_EQ(notices().back(), "The update was cut off: the device may need another update.");
    // The waiting thread does not end the program a second time.
    flash_.running = false;
    std::this_thread::sleep_for(100ms);
    EXPECT_THAT(ends(), ElementsAre(143));
    // Sent once, at the notice.
    EXPECT_EQ(page_->events().size(), 1u);
}

TEST_F(InterruptionHandlingTest, FindsNoFlashBeforeTheBackendExists) {
    // Only an end callback is given: without a flash guard no flash is ever found, so the
    // interruption ends at once.
    InterruptionHandling early({.end = [this](int status) {
        std::lock_guard lock(mutex_);
        ends_.push_back(status);
    }});
    early.heard(129);
    EXPECT_THAT(ends(), ElementsAre(129));

    // Once it is given, the flash counts.
    InterruptionHandling later({.end = [this](int status) {
        std::lock_guard lock(mutex_);
        ends_.push_back(status);
    }});
    flash_.running = true;
    // set_flash hands over the guard after construction; from then on a running flash delays the
    // end, so 130 is not recorded.
    later.set_flash(flash_.guard());
    later.heard(130);
    EXPECT_THAT(ends(), ElementsAre(129));
}

}  // namespace
}  // namespace tolk::shell
