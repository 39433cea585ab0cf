// The update procedure and its progress callback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "fixture.hpp"
#include "log/capture.hpp"
#include "support/latch.hpp"

namespace tolk::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;


// The notice of a second attempt, after the first returned 0 at `percent`.
RecordedEvent retry(std::string_view platform, std::uint32_t percent) {
    // The attempt number is fixed at 2, and every retrying case below expects exactly two upgrade
    // calls. The percent is the last value the first attempt reported: after reports of 100 then
    // 40 it is 40.
    return {std::string(platform) + ":flash_retry", ipc::Json{{"attempt", 2}, {"percent", percent}}};
}

// One scripted update: the family whose device is plugged, the `failed` flag before and after, the
// library's scripted attempts, the events the page must get in order, and how many times
// JL_upgradeDevice must be called.
struct OutcomeCase {
    const char* name;
    Family family;
    bool failed_before;
    // Each attempt lists the percentages the library reports through the progress callback, then
    // the code JL_upgradeDevice returns, as in {{0, 50, 100}, 0}.
    std::vector<UpgradeAttempt> attempts;
    std::vector<RecordedEvent> expected_events;
    int expected_upgrade_calls;
    bool failed_after;
    // Makes test output name the case instead of printing the struct's bytes.
    friend void PrintTo(const OutcomeCase& test_case, std::ostream* out) { *out << test_case.name; }
};

class UpdateOutcome : public DevicesTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(UpdateOutcome, SendsTheEventsAndLeavesTheFlags) {
    const OutcomeCase& test = GetParam();
    const char letter = 'E';
    // Drive E gets one model string for the body family and the other for the receiver, so the
    // backend finds a device of the family under test.
    jl().plug(letter, test.family == Family::guitar_body ? "R75_W382_245K" : "KRW_7QM42_318F");
    jl().script_upgrades(test.attempts);
    auto& state = backend().state(test.family);
    // Preset so each case shows whether the update overwrites the flag or leaves it alone.
    state.failed.set(test.failed_before);
    bool updating_during_flash = false;
    // The hook runs inside the library's upgrade call, so it records whether `updating`, which
    // keeps the monitor paused, is already set while the device is being flashed.
    jl().on_upgrade([&] { updating_during_flash = state.updating.get(); });

    auto window = make_fake_window();
    // Returns only when the update has ended, so every expectation below reads the state it left
    // behind.
    backend().firmware_upgrade(test.family, window);

    EXPECT_EQ(window->events(), test.expected_events);
    // Counts only calls on drive E with exactly these arguments; a call on another drive or with
    // other arguments does not match.
    EXPECT_EQ(jl().count("JL_upgradeDevice(E,0,1)"), test.expected_upgrade_calls);
    EXPECT_TRUE(updating_during_flash);
    EXPECT_EQ(state.failed.get(), test.failed_after);
    // Every case here reaches the flash, and each leaves `reannounce` set and `updating` cleared
    // whatever the outcome, unlike the early exits tested further down.
    EXPECT_TRUE(state.reannounce.get());
    EXPECT_FALSE(state.updating.get());
}

// The cases fix the outcome rules. A non-zero return code fails at once with a 0 % report,
// FAILED_DEVICE_DISCONNECTED and `failed` set, without retry, even after 100 was reported. A zero
// return whose last report is exactly 100 sends UPDATED and clears `failed`. Any other last report
// (40, 99, 101, 250 or none) brings one retry whose progress starts anew, so an earlier 100 does
// not count. A second such attempt ends with no final status and with `failed` as it was.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, UpdateOutcome,
    ::testing::Values(
        OutcomeCase{"success",
                    Family::guitar_body,
                    true,
                    {{{0, 50, 100}, 0}},
                    {status(kBody, "UPDATING"), progress(kBody, 0), progress(kBody, 50), progress(kBody, 100),
                     status(kBody, "UPDATED")},
                    1,
                    false},
        OutcomeCase{"receiver_success",
                    Family::receiver,
                    true,
                    {{{0, 50, 100}, 0}},
                    {status(kReceiver, "UPDATING"), progress(kReceiver, 0), progress(kReceiver, 50),
                     progress(kReceiver, 100), status(kReceiver, "UPDATED")},
                    1,
                    false},
        OutcomeCase{"stall_twice_sends_no_status",
                    Family::guitar_body,
                    true,
                    {{{0, 99}, 0}, {{99}, 0}},
                    {status(kBody, "UPDATING"), progress(kBody, 0), progress(kBody, 99), retry(kBody, 99), progress(kBody, 99)},
                    2,
                    true},
        OutcomeCase{"second_attempt_starts_from_zero",
                    Family::receiver,
                    false,
                    {{{100, 40}, 0}, {{100}, 0}},
                    {status(kReceiver, "UPDATING"), progress(kReceiver, 100), progress(kReceiver, 40),
                     retry(kReceiver, 40), progress(kReceiver, 100), status(kReceiver, "UPDATED")},
                    2,
                    false},
        OutcomeCase{"second_attempt_without_reports_is_not_complete",
                    Family::guitar_body,
                    false,
                    {{{100, 99}, 0}, {{}, 0}},
                    {status(kBody, "UPDATING"), progress(kBody, 100), progress(kBody, 99), retry(kBody, 99)},
                    2,
                    false},
        OutcomeCase{"values_passed_on_unchanged",
                    Family::guitar_body,
                    false,
                    {{{7, 3, 250, 101}, 0}, {{4294967295u}, 0}},
                    {status(kBody, "UPDATING"), progress(kBody, 7), progress(kBody, 3), progress(kBody, 250),
                     progress(kBody, 101), retry(kBody, 101), progress(kBody, 4294967295u)},
                    2,
                    false},
        OutcomeCase{"failure_code_not_retried",
                    Family::guitar_body,
                    false,
                    {{{0, 30}, -5}, {{100}, 0}},
                    {status(kBody, "UPDATING"), progress(kBody, 0), progress(kBody, 30), progress(kBody, 0),
                     status(kBody, "FAILED_DEVICE_DISCONNECTED")},
                    1,
                    true},
        OutcomeCase{"failure_code_at_100",
                    Family::receiver,
                    false,
                    {{{100}, 2}},
                    {status(kReceiver, "UPDATING"), progress(kReceiver, 100), progress(kReceiver, 0),
                     status(kReceiver, "FAILED_DEVICE_DISCONNECTED")},
                    1,
                    true}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

using Update = DevicesTest;

// With no device of the requested family, the update ends before any event, library call or flag
// change. `failed` is preset to show it is left as it was.
TEST_F(Update, NoDeviceSendsNothingAndChangesNoFlag) {
    jl().plug('E', "KRW_7QM42_318F");  // a receiver is no body
    auto& state = backend().state(Family::guitar_body);
    state.failed.set(true);
    auto window = make_fake_window();
    backend().firmware_upgrade(Family::guitar_body, window);
    EXPECT_THAT(window->events(), IsEmpty());
    EXPECT_EQ(jl().count("JL_upgradeDevice"), 0);
    EXPECT_TRUE(state.failed.get());
    EXPECT_FALSE(state.reannounce.get());
    EXPECT_FALSE(state.updating.get());
}

// Two bodies sit on K and D, and only D, the lower drive letter, is flashed. The library reports
// progress from a thread of its own, and the page still gets every report in order between
// UPDATING and UPDATED.
TEST_F(Update, FlashesTheLowerLetterAndReportsFromTheLibrarysThread) {
    jl().plug('K', "R73_9E16_245K");
    jl().plug('D', "R75_68B2_245K");
    jl().report_from_other_thread(true);
    jl().script_upgrades({{{0, 100}, 0}});
    auto window = make_fake_window();
    backend().firmware_upgrade(Family::guitar_body, window);
    EXPECT_EQ(jl().count("JL_upgradeDevice(D,0,1)"), 1);
    EXPECT_EQ(window->events(), (std::vector<RecordedEvent>{status(kBody, "UPDATING"), progress(kBody, 0),
                                                            progress(kBody, 100), status(kBody, "UPDATED")}));
}

// The library file is written and loaded once, on the first update. The second update of the same
// family reuses it, so both counts stay at 1 while JL_upgradeDevice runs twice.
TEST_F(Update, ASecondUpdateKeepsTheLoadedLibrary) {
    jl().plug('E', "R75_W382_245K");
    jl().script_upgrades({{{100}, 0}, {{100}, 0}});
    auto window = make_fake_window();
    backend().firmware_upgrade(Family::guitar_body, window);
    backend().firmware_upgrade(Family::guitar_body, window);
    EXPECT_EQ(jl().count("JL_loadUfwData"), 1);
    EXPECT_EQ(jl().count("JL_upgradeDevice"), 2);
    EXPECT_EQ(files_->writes, 1);
}

TEST_F(Update, ASecondUpdateWhileOneRunsIsRefused) {
    jl().plug('E', "KRW_7QM42_318F");
    jl().script_upgrades({{{100}, 0}, {{100}, 0}});
    // The latch tells the main thread that the first update is inside JL_upgradeDevice. The shared
    // future then holds it there until `finish` is set, so the second call is made while the first
    // still runs.
    Latch flashing(1);
    std::promise<void> finish;
    std::shared_future<void> finished = finish.get_future().share();
    jl().on_upgrade([&] {
        flashing.count_down();
        finished.wait();
    });
    auto first_window = make_fake_window();
    // Runs the first update on its own thread, since it blocks in the hook until released.
    auto first = std::async(std::launch::async, [&] { backend().firmware_upgrade(Family::receiver, first_window); });
    flashing.wait();

    auto second_window = make_fake_window();
    backend().firmware_upgrade(Family::receiver, second_window);  // returns at once
    // A refused second update sends no event at all, not even a failure status.
    EXPECT_THAT(second_window->events(), IsEmpty());
    EXPECT_TRUE(backend().state(Family::receiver).updating.get()) << "the running update is undisturbed";

    finish.set_value();
    // get() waits for the background update and rethrows anything it threw, so the expectations
    // below see its finished state.
    first.get();
    EXPECT_EQ(jl().count("JL_upgradeDevice"), 1);
    EXPECT_EQ(first_window->events().back(), status(kReceiver, "UPDATED"));
    // Checked again after the first update has finished: none of its events went to the second
    // window.
    EXPECT_THAT(second_window->events(), IsEmpty());

    // Once the first has ended, updates run again.
    backend().firmware_upgrade(Family::receiver, second_window);
    // The refusal lasts only while an update runs; once `updating` is cleared, the same family
    // flashes again.
    EXPECT_EQ(jl().count("JL_upgradeDevice"), 2);
}

TEST_F(Update, TheOtherFamilyMayUpdateMeanwhile) {
    jl().plug('E', "KRW_7QM42_318F");
    jl().plug('F', "R73_9E16_245K");
    jl().script_upgrades({{{100}, 0}, {{100}, 0}});
    Latch flashing(1);
    std::promise<void> finish;
    std::shared_future<void> finished = finish.get_future().share();
    // Atomic because the hook runs on the receiver's thread and on the main thread. Only the first
    // upgrade, the receiver's, is held, so the body's update on the main thread is not blocked.
    std::atomic<int> upgrades{0};
    jl().on_upgrade([&] {
        if (upgrades++ == 0) {
            flashing.count_down();
            finished.wait();
        }
    });
    auto receiver_window = make_fake_window();
    auto receiver = std::async(std::launch::async, [&] { backend().firmware_upgrade(Family::receiver, receiver_window); });
    flashing.wait();
    auto body_window = make_fake_window();
    // Runs to completion on the main thread while the receiver is still held inside its flash:
    // updates are refused per family, not across families.
    backend().firmware_upgrade(Family::guitar_body, body_window);
    // Released only after the body's update has returned. The receiver's update then finishes, and
    // both windows end with UPDATED.
    finish.set_value();
    receiver.get();
    EXPECT_EQ(body_window->events().back(), status(kBody, "UPDATED"));
    EXPECT_EQ(receiver_window->events().back(), status(kReceiver, "UPDATED"));
}

TEST_F(Update, MissingUpgradeExportStopsRestoresFlagsAndTellsThePage) {
    log::Capture capture;
    jl().plug('E', "R75_W382_245K");
    // The library loads but lacks the upgrade export, so the failure comes after UPDATING has been
    // sent. The page gets FAILED_DEVICE_DISCONNECTED, and `failed` and `reannounce` are set as
    // after a real flash.
    jl().set_missing({"JL_upgradeDevice"});
    auto& state = backend().state(Family::guitar_body);
    auto window = make_fake_window();
    backend().firmware_upgrade(Family::guitar_body, window);
    EXPECT_EQ(window->events(), (std::vector<RecordedEvent>{status(kBody, "UPDATING"),
                                                            status(kBody, "FAILED_DEVICE_DISCONNECTED")}));
    // Three lines in order: the start, the stop with the loader's error text, and the failure at 0
    // %.
    EXPECT_THAT(capture.lines(),
                ElementsAre(HasSubstr("INFO ui::guitar_korvel::firmware: Firmware update begins"),
                            HasSubstr("ERROR ui::guitar_korvel::firmware: Firmware update stopped: Expected function, "
                                      "got error. undefined symbol: JL_upgradeDevice"),
                            HasSubstr("ERROR ui::guitar_korvel::firmware: Firmware update of drive E: failed at 0 %")));
    EXPECT_FALSE(state.updating.get()) << "the monitor is not left paused";
    EXPECT_TRUE(state.reannounce.get());
    EXPECT_TRUE(state.failed.get());
}

TEST_F(Update, UnpreparableLibraryStopsWithOneLineAndTellsThePage) {
    log::Capture capture;
    jl().plug('E', "KRW_7QM42_318F");
    // Writing or loading the library file fails before anything is sent, so the page gets only the
    // failure status, with no UPDATING before it.
    files_->fail_load = true;
    auto& state = backend().state(Family::receiver);
    auto window = make_fake_window();
    backend().firmware_upgrade(Family::receiver, window);
    EXPECT_EQ(window->events(), (std::vector<RecordedEvent>{status(kReceiver, "FAILED_DEVICE_DISCONNECTED")}));
    EXPECT_THAT(capture.lines(),
                ElementsAre(HasSubstr("ERROR ui::guitar_korvel_dongle::firmware: Firmware update stopped: cannot "
                                      "write and load the library file")));
    EXPECT_FALSE(state.updating.get());
    EXPECT_FALSE(state.failed.get()) << "nothing was flashed";
    // `reannounce` also stays clear, unlike the failures that come after UPDATING.
    EXPECT_FALSE(state.reannounce.get());
}

TEST_F(Update, UnreachableWindowStopsBeforeFlashingAndLeavesFailedAlone) {
    log::Capture capture;
    jl().plug('E', "R75_W382_245K");
    auto window = make_fake_window();
    // The window fails on the first send, so UPDATING cannot be delivered and the update stops
    // before JL_upgradeDevice.
    window->fail_from_now_on();
    backend().firmware_upgrade(Family::guitar_body, window);
    EXPECT_EQ(jl().count("JL_upgradeDevice"), 0);
    EXPECT_THAT(capture.lines(), ElementsAre(HasSubstr("Firmware update begins"),
                                             HasSubstr("Firmware update stopped: cannot send UPDATING: window is gone"),
                                             HasSubstr("Firmware update of drive E: failed at 0 %")));
    auto& state = backend().state(Family::guitar_body);
    EXPECT_FALSE(state.updating.get()) << "the monitor is not left paused";
    EXPECT_FALSE(state.failed.get()) << "nothing was flashed";
}

// The page can no longer be reached once the flash has begun: the device's
// own outcome still decides `failed`, and the monitor is not left paused.
struct LostWindowCase {
    const char* name;
    std::vector<UpgradeAttempt> attempts;
    bool failed_before;
    // Includes the retry, which runs even though no page can show it.
    int upgrade_calls;
    bool failed_after;
    friend void PrintTo(const LostWindowCase& test_case, std::ostream* out) { *out << test_case.name; }
};

class WindowLostDuringFlashing : public DevicesTest, public ::testing::WithParamInterface<LostWindowCase> {};

TEST_P(WindowLostDuringFlashing, TheDeviceDecidesTheFlags) {
    log::Capture capture;
    jl().plug('E', "R75_W382_245K");
    jl().script_upgrades(GetParam().attempts);
    auto& state = backend().state(Family::guitar_body);
    state.failed.set(GetParam().failed_before);
    auto window = make_fake_window();
    // The window breaks as soon as the library starts flashing, so UPDATING is the only event
    // recorded. Later progress and the final status fail to send, and a failed progress send is
    // logged as an error.
    jl().on_upgrade([&] { window->fail_from_now_on(); });
    backend().firmware_upgrade(Family::guitar_body, window);

    EXPECT_EQ(window->events(), (std::vector<RecordedEvent>{status(kBody, "UPDATING")}));
    EXPECT_EQ(jl().count("JL_upgradeDevice"), GetParam().upgrade_calls);
    EXPECT_EQ(state.failed.get(), GetParam().failed_after);
    EXPECT_FALSE(state.updating.get());
    EXPECT_TRUE(state.reannounce.get());
    EXPECT_THAT(capture.lines(), Contains(HasSubstr("ERROR ui::guitar_korvel::firmware: Progress could not be "
                                                    "sent: window is gone")));
}

// The flags follow the device alone. A full run clears `failed`, a failure code sets it, two
// stalls leave it as it was (true here), and a stall followed by a full run clears it.
INSTANTIATE_TEST_SUITE_P(Outcomes, WindowLostDuringFlashing,
                         ::testing::Values(LostWindowCase{"flashed", {{{0, 50, 100}, 0}}, true, 1, false},
                                           LostWindowCase{"failure_code", {{{0, 50}, -4}}, false, 1, true},
                                           LostWindowCase{"stalled_twice", {{{0, 99}, 0}, {{99}, 0}}, true, 2, true},
                                           LostWindowCase{"stalled_then_flashed",
                                                          {{{0, 99}, 0}, {{100}, 0}},
                                                          true,
                                                          2,
                                                          false}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(Update, ALateProgressCallbackSendsNothingAfterTheFinalStatus) {
    jl().plug('E', "R75_W382_245K");
    jl().script_upgrades({{{0, 100}, 0}});
    auto window = make_fake_window();
    backend().firmware_upgrade(Family::guitar_body, window);
    // Keeps the callback the library was last given, so it can be called after the update has
    // ended.
    const devices::JlProgressCallback kept = jl().last_progress_callback();
    ASSERT_NE(kept, nullptr);
    kept(77);  // the library calls back after JL_upgradeDevice has returned
    EXPECT_EQ(window->events(), (std::vector<RecordedEvent>{status(kBody, "UPDATING"), progress(kBody, 0),
                                                            progress(kBody, 100), status(kBody, "UPDATED")}));
    // `progress` is shared with the callback's thread, so it is read under its mutex. It still
    // holds the last in-time report, 100, not the late 77.
    std::lock_guard lock(backend().state(Family::guitar_body).progress_mutex);
    EXPECT_EQ(backend().state(Family::guitar_body).progress, 100u);
}

// A library thread reports late, after its JL_upgradeDevice call has
// returned, while a later attempt runs: the report reaches no page, and the
// later attempt's outcome is its own.
struct LateReportCase {
    const char* name;
    std::size_t late_call;  // whose callback reports late, by call number
    // The upgrade call during which that late report is made, counted from 0 across all updates in
    // the test.
    std::size_t during_call;
    std::vector<UpgradeAttempt> attempts;
    // The events of the last update only, which is the one running when the late report arrives.
    std::vector<RecordedEvent> expected_last_update;
    friend void PrintTo(const LateReportCase& test_case, std::ostream* out) { *out << test_case.name; }
};

class LateReport : public DevicesTest, public ::testing::WithParamInterface<LateReportCase> {};

TEST_P(LateReport, OfAnAttemptThatHasReturnedCountsForNothing) {
    const LateReportCase& test = GetParam();
    jl().plug('E', "R75_W382_245K");
    jl().script_upgrades(test.attempts);
    std::size_t calls = 0;
    jl().on_upgrade([&] {
        // Calls are counted across every update. During call number `during_call`, the callback
        // handed to call `late_call` reports 100.
        if (calls++ == test.during_call) jl().progress_callbacks().at(test.late_call)(100);
    });
    auto& state = backend().state(Family::guitar_body);
    // Preset so that a late 100 counted as a success would show up as a cleared flag.
    state.failed.set(true);
    std::shared_ptr<FakeWindow> window;
    // Starts updates with fresh windows until upgrade call `during_call` has been made, so
    // `window` ends as the page of the update running then. With during_call 2 and two attempts
    // per update, two updates run.
    while (calls <= test.during_call) {
        window = make_fake_window();
        backend().firmware_upgrade(Family::guitar_body, window);
    }
    EXPECT_EQ(window->events(), test.expected_last_update);
    EXPECT_TRUE(state.failed.get()) << "no attempt reached 100";
    std::lock_guard lock(state.progress_mutex);
    // The late 100 did not reach the shared progress either.
    EXPECT_NE(state.progress, 100u);
}

// In the first case, the second attempt's call (1) receives the first attempt's late report; it
// made no reports itself, so the update ends without a status. In the second case, update one
// stalls twice (calls 0 and 1), and call 1's callback reports during call 2. That is the next
// update's first attempt, whose own last report of 30 still brings the retry.
INSTANTIATE_TEST_SUITE_P(
    Attempts, LateReport,
    ::testing::Values(
        LateReportCase{"first_attempt_during_the_second",
                       0,
                       1,
                       {{{0, 40}, 0}, {{}, 0}},
                       {status(kBody, "UPDATING"), progress(kBody, 0), progress(kBody, 40), retry(kBody, 40)}},
        LateReportCase{"last_update_during_the_next",
                       1,
                       2,
                       {{{0, 40}, 0}, {{50}, 0}, {{0, 30}, 0}, {{60}, 0}},
                       {status(kBody, "UPDATING"), progress(kBody, 0), progress(kBody, 30), retry(kBody, 30),
                        progress(kBody, 60)}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// The other family's released library is still loaded (its flash runs): an
// update that cannot get its library in time has not begun, so it tells the
// page nothing and changes no flag.
TEST_F(Update, UpdateThatFindsTheHandoverUnfinishedTellsThePageNothing) {
    log::Capture capture;
    std::future<void> update;  // declared before the gate, which opens before the update is waited for
    Gate flashing;
    backend({.pass_interval = 5ms, .paused_interval = 2ms, .usb_event_wait = 5ms,
             .library_handover_wait = 200ms});
    // Starts a body flash that stays inside the library until `flashing` is opened, with its
    // future stored in `update`.
    hold_a_body_flash(flashing, update);
    backend().release_library(Family::guitar_body);  // the receiver page has opened

    auto& state = backend().state(Family::receiver);
    state.failed.set(true);
    auto window = make_fake_window();
    // Gives up after the handover wait, before any status is sent.
    backend().firmware_upgrade(Family::receiver, window);
    EXPECT_THAT(window->events(), IsEmpty()) << "the receiver was never touched";
    EXPECT_EQ(jl().count("JL_upgradeDevice(F"), 0);
    EXPECT_FALSE(state.updating.get());
    EXPECT_FALSE(state.reannounce.get());
    EXPECT_TRUE(state.failed.get());
    // (The body's flash, which holds the handover, logged its start.)
    std::vector<std::string> receiver_lines;
    // Filters by the receiver's logger name so the body's lines drop out: the receiver logs one
    // error and no start line.
    for (const std::string& line : capture.lines()) {
        if (line.find("ui::guitar_korvel_dongle::") != std::string::npos) receiver_lines.push_back(line);
    }
    EXPECT_THAT(receiver_lines,
                ElementsAre(HasSubstr("ERROR ui::guitar_korvel_dongle::firmware: Firmware update not started: the "
                                      "other family's library is still in use")));
    // Opened before get(), which would otherwise wait on a flash that is still held.
    flashing.open();
    update.get();
}

TEST_F(Update, AWindowThatThrowsEndsTheUpdateButNotTheFamilysLaterUpdates) {
    log::Capture capture;
    jl().plug('E', "KRW_7QM42_318F");
    jl().script_upgrades({{{100}, 0}});
    auto broken = make_fake_window();
    // Every send on this window throws from now on. The exception must not leave firmware_upgrade,
    // and the update stops after its start is logged.
    broken->throw_from_now_on();
    EXPECT_NO_THROW(backend().firmware_upgrade(Family::receiver, broken));
    auto& state = backend().state(Family::receiver);
    EXPECT_FALSE(state.updating.get());
    EXPECT_FALSE(state.failed.get()) << "nothing was flashed";
    EXPECT_THAT(capture.lines(),
                ElementsAre(HasSubstr("Firmware update begins"), HasSubstr("Firmware update stopped: window broke")));

    // `updating` was cleared on the exception path, so this update is not refused and runs its
    // whole sequence.
    auto window = make_fake_window();
    backend().firmware_upgrade(Family::receiver, window);
    EXPECT_EQ(window->events(), (std::vector<RecordedEvent>{status(kReceiver, "UPDATING"), progress(kReceiver, 100),
                                                            status(kReceiver, "UPDATED")}))
        << "the family's updates are not refused for good";
}

}  // namespace
}  // namespace tolk::testing
