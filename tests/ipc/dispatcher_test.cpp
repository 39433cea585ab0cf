/*
 * Exercises the Dispatcher that routes page commands by name: the fixed table of 32 commands and
 * the three added after it, and how each is run, either during dispatch or on a TaskPool worker.
 * The tests also check which RecordingDevices body each command reaches, with which family and
 * window, and the text of every refusal. An AnswerLog responder records each answer's call name,
 * success, value and answering thread. Tests wait on it for task answers and check that each call
 * is answered exactly once.
 */
#include "ipc/dispatcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ipc/recorders.hpp"
#include "ipc/task_pool.hpp"
#include "log/capture.hpp"
#include "support/fake_window.hpp"

namespace tolk::ipc {
namespace {

using testing::AnswerLog;
using testing::DeviceCall;
using testing::RecordingDevices;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the page may call, in the order the dispatcher compares names, with
// the mode and the device body each one must reach (none for the stubs).
struct ExpectedCommand {
    std::string name;
    Mode mode;
    // The body the command must reach; empty for stubs that answer without touching a device.
    std::optional<DeviceCall> call;
    // The family passed along; empty also for the body's prepare command, which is not tied to
    // one.
    std::optional<Family> family;
    // Whether the command needs the calling window; without one it is refused during dispatch.
    bool takes_window;
};

constexpr auto kInline = Mode::inline_call;
constexpr auto kTask = Mode::task;
constexpr auto kThread = Mode::thread;
constexpr auto kBody = Family::guitar_body;
constexpr auto kReceiver = Family::receiver;

// Every upgrade is a task, only the body and receiver monitor starts are thread commands, and
// every other command, stubs included, runs inline. Only rslog and the prepare commands take no
// window.
const std::vector<ExpectedCommand> kExpected{
    {"rslog", kInline, {}, {}, false},
    {"fenwa_pad_firmware_upgrade", kTask, {}, {}, true},
    {"fenwa_pad_monitor_start", kInline, {}, {}, true},
    {"fenwa_pad_monitor_stop", kInline, {}, {}, true},
    {"dovra_firmware_upgrade", kTask, {}, {}, true},
    {"dovra_monitor_start", kInline, {}, {}, true},
    {"dovra_monitor_stop", kInline, {}, {}, true},
    {"guitar_korvel_firmware_upgrade", kTask, DeviceCall::firmware_upgrade, kBody, true},
    {"guitar_korvel_monitor_start", kThread, DeviceCall::monitor_start, kBody, true},
    {"guitar_korvel_monitor_stop", kInline, DeviceCall::monitor_stop, kBody, true},
    {"guitar_korvel_prepare_update", kInline, DeviceCall::prepare_update, {}, false},
    {"guitar_korvel_dongle_firmware_upgrade", kTask, DeviceCall::firmware_upgrade, kReceiver, true},
    {"guitar_korvel_dongle_monitor_start", kThread, DeviceCall::monitor_start, kReceiver, true},
    {"guitar_korvel_dongle_monitor_stop", kInline, DeviceCall::monitor_stop, kReceiver, true},
    {"guitar_multi_prepare_update", kInline, {}, {}, false},
    {"guitar_multi_firmware_upgrade", kTask, {}, {}, true},
    {"guitar_multi_monitor_start", kInline, {}, {}, true},
    {"guitar_multi_monitor_stop", kInline, {}, {}, true},
    {"guitar_xbox_prepare_update", kInline, {}, {}, false},
    {"guitar_xbox_firmware_upgrade", kTask, {}, {}, true},
    {"guitar_xbox_monitor_start", kInline, {}, {}, true},
    {"guitar_xbox_monitor_stop", kInline, {}, {}, true},
    {"guitar_xbox_dongle_firmware_upgrade", kTask, {}, {}, true},
    {"guitar_xbox_dongle_monitor_start", kInline, {}, {}, true},
    {"guitar_xbox_dongle_monitor_stop", kInline, {}, {}, true},
    {"guitar_ps_prepare_update", kInline, {}, {}, false},
    {"guitar_ps_firmware_upgrade", kTask, {}, {}, true},
    {"guitar_ps_monitor_start", kInline, {}, {}, true},
    {"guitar_ps_monitor_stop", kInline, {}, {}, true},
    {"guitar_ps_dongle_firmware_upgrade", kTask, {}, {}, true},
    {"guitar_ps_dongle_monitor_start", kInline, {}, {}, true},
    {"guitar_ps_dongle_monitor_stop", kInline, {}, {}, true},
};

// Owns the answer log, fake devices, fake window and task pool one Dispatcher needs. The helpers
// route each call's answer into `answers` under the call's name.
class DispatcherTest : public ::testing::Test {
protected:
    // Dispatches one call from `window` and returns how many answers had
    // arrived when dispatch() returned.
    std::size_t call(const std::string& name, Json arguments = Json::object(),
                     std::optional<Window> from = std::nullopt) {
        // An explicit `from` window wins; otherwise the fixture's fake window is sent, so every
        // device call can be matched against `window`.
        dispatcher.dispatch(Invocation{name, std::move(arguments), from ? from : std::optional<Window>(window),
                                       answers.responder(name)});
        // Tests compare this with the count before the call to tell answers given during dispatch
        // from later ones.
        return answers.answers().size();
    }
    void call_without_window(const std::string& name) {
        // Dispatches with no window at all, to check which commands refuse to run without one.
        dispatcher.dispatch(Invocation{name, Json::object(), std::nullopt, answers.responder(name)});
    }

    AnswerLog answers;
    RecordingDevices devices;
    std::shared_ptr<testing::FakeWindow> window = testing::make_fake_window();
    TaskPool pool;
    // Members are built in declaration order, so the dispatcher is made after the devices and pool
    // it is given and destroyed before them.
    Dispatcher dispatcher{devices, pool};
};

// Compares position by position, so a reordered, renamed or re-moded entry fails under its own
// name through SCOPED_TRACE.
TEST(CommandTable, HasTheThirtyTwoCommandsInOrderWithTheirModes) {
    const auto table = command_table();
    ASSERT_EQ(table.size(), kExpected.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(kExpected[i].name);
        EXPECT_EQ(table[i].name, kExpected[i].name);
        EXPECT_EQ(table[i].mode, kExpected[i].mode);
        EXPECT_EQ(table[i].takes_window, kExpected[i].takes_window);
    }
}

// The commands added to the table: compared after the 32, which keep their
// names, order and modes.
TEST(CommandTable, AddedCommandsComeAfterTheThirtyTwo) {
    // All three added commands run inline, and none reuses a name from the 32.
    const auto added = added_commands();
    ASSERT_EQ(added.size(), 3u);
    EXPECT_EQ(added[0].name, "guitar_korvel_monitor_report");
    EXPECT_EQ(added[1].name, "guitar_korvel_dongle_monitor_report");
    EXPECT_EQ(added[2].name, "support_details");
    for (const auto& command : added) {
        SCOPED_TRACE(std::string(command.name));
        EXPECT_EQ(command.mode, Mode::inline_call);
        for (const auto& original : command_table()) EXPECT_NE(original.name, command.name);
    }
}

TEST_F(DispatcherTest, MonitorReportAsksTheFamilysMonitorAndAnswersNull) {
    for (const auto& [name, family] : {std::pair{"guitar_korvel_monitor_report", kBody},
                                       std::pair{"guitar_korvel_dongle_monitor_report", kReceiver}}) {
        SCOPED_TRACE(name);
        const auto before = answers.answers().size();
        // Answered during dispatch, with null as the value, after reaching the family's monitor.
        EXPECT_EQ(call(name), before + 1) << "answered before dispatch returns";
        EXPECT_TRUE(answers.answers().back().ok);
        EXPECT_EQ(answers.answers().back().value, Json(nullptr));
        EXPECT_EQ(devices.calls().back().call, DeviceCall::monitor_report);
        EXPECT_EQ(devices.calls().back().family, family);
    }
    // The stub families have none: the page learns nothing there.
    call("guitar_xbox_monitor_report");
    EXPECT_FALSE(answers.answers().back().ok);
    // A stub family's report name is missing from the table and gets the usual not-found text.
    EXPECT_EQ(answers.answers().back().value, Json("command guitar_xbox_monitor_report not found"));
}

TEST(SupportDetailsCommand, AnswersTheTextOrWhyNot) {
    RecordingDevices devices;
    TaskPool pool;
    AnswerLog answers;
    Json seen;
    // The support callback receives the call's arguments, and its returned string becomes the
    // answer. An exception from it is answered as a failure carrying the exception's message.
    Dispatcher with_support(devices, pool, [&seen](const Json& arguments) {
        seen = arguments;
        if (arguments.contains("boom")) throw std::invalid_argument("no such thing");
        return std::string("the details");
    });
    const Json arguments{{"platform", "guitar_korvel"}, {"status", "FAILED_DEVICE_CONNECTED"}};
    with_support.dispatch(Invocation{"support_details", arguments, std::nullopt, answers.responder("a")});
    with_support.dispatch(Invocation{"support_details", Json{{"boom", 1}}, std::nullopt, answers.responder("b")});
    // A dispatcher built without the callback refuses support_details with its own text rather
    // than not-found.
    Dispatcher without(devices, pool);
    without.dispatch(Invocation{"support_details", Json::object(), std::nullopt, answers.responder("c")});

    const auto all = answers.answers();
    ASSERT_EQ(all.size(), 3u) << "answered inline, without a window";
    EXPECT_TRUE(all[0].ok);
    EXPECT_EQ(all[0].value, Json("the details"));
    // `seen` holds the second call's arguments, so the callback ran for both calls.
    EXPECT_EQ(seen, (Json{{"boom", 1}}));
    EXPECT_FALSE(all[1].ok);
    EXPECT_EQ(all[1].value, Json("command support_details failed: no such thing"));
    EXPECT_FALSE(all[2].ok);
    EXPECT_EQ(all[2].value, Json("command support_details failed: no details are kept in this program"));
    EXPECT_THAT(devices.calls(), IsEmpty());
}

TEST_F(DispatcherTest, EveryCommandAnswersNullInItsModeAndReachesItsBody) {
    const auto main_thread = std::this_thread::get_id();
    for (const auto& expected : kExpected) {
        SCOPED_TRACE(expected.name);
        const auto answers_before = answers.answers().size();
        const auto calls_before = devices.calls().size();
        // Only rslog requires a `content` string; every other command is called with an empty
        // object.
        const Json arguments = expected.name == "rslog" ? Json{{"content", "got guitar_korvel:status CONNECTED"}}
                                                         : Json::object();

        const auto answered_on_return = call(expected.name, arguments);
        if (expected.mode == kTask) {
            // Task answers come from a pool worker after dispatch may have returned, so they are
            // awaited.
            ASSERT_TRUE(answers.wait_for(answers_before + 1));
        } else {
            // Inline and thread commands are answered before dispatch returns.
            EXPECT_EQ(answered_on_return, answers_before + 1);
        }

        const auto all_answers = answers.answers();
        ASSERT_EQ(all_answers.size(), answers_before + 1);
        const auto& answer = all_answers.back();
        EXPECT_EQ(answer.call, expected.name);
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ(answer.value, Json(nullptr));
        if (expected.mode == kTask) {
            // Task answers come from a worker thread, and all others from the calling thread.
            EXPECT_NE(answer.thread, main_thread);
        } else {
            EXPECT_EQ(answer.thread, main_thread);
        }

        const auto calls = devices.calls();
        // Stubs answer null without reaching a device.
        if (!expected.call) {
            EXPECT_EQ(calls.size(), calls_before) << "a stub reached a device body";
            continue;
        }
        ASSERT_EQ(calls.size(), calls_before + 1);
        const auto& made = calls.back();
        EXPECT_EQ(made.call, *expected.call);
        EXPECT_EQ(made.family, expected.family);
        if (made.call == DeviceCall::firmware_upgrade || made.call == DeviceCall::monitor_start) {
            // Only the update and the monitor start are handed the window, and it must be the same
            // fake window the call came from.
            EXPECT_EQ(made.window, window);
        }
        // Only the update runs on a worker; the monitor start and the rest run
        // during dispatch on the calling thread.
        if (made.call == DeviceCall::firmware_upgrade) {
            EXPECT_NE(made.thread, main_thread);
            // The update body runs on the very worker that then answers.
            EXPECT_EQ(made.thread, answer.thread);
        } else {
            EXPECT_EQ(made.thread, main_thread);
        }
    }
    EXPECT_EQ(window->events(), std::vector<testing::RecordedEvent>{}) << "no command sends an event itself";
}

// Starting a monitor twice is passed through twice; the dispatcher keeps no started state that
// would swallow the second call.
TEST_F(DispatcherTest, RepeatedMonitorStartsEachReachTheMonitor) {
    call("guitar_korvel_monitor_start");
    call("guitar_korvel_monitor_start");
    const auto calls = devices.calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& made : calls) {
        EXPECT_EQ(made.call, DeviceCall::monitor_start);
        EXPECT_EQ(made.family, kBody);
    }
}

TEST_F(DispatcherTest, UnknownNamesAreNotFound) {
    const std::vector<std::string> names{
        "Guitar_korvel_monitor_start",          // case differs
        "guitar_korvel_dongle_prepare_update",  // the receiver has no prepare command
        "fenwa_pad_prepare_update",             // nor has this stub family
        "dovra_prepare_update",
        "guitar_korvel_monitor",  // a prefix of a command
        "rslog ",                 // a trailing blank
        "",
    };
    // Names are matched exactly. Case changes, prefixes, trailing blanks and the empty name all
    // get not-found during dispatch, and no device is reached.
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const auto before = answers.answers().size();
        EXPECT_EQ(call(name), before + 1);
        const auto answer = answers.answers().back();
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, Json("command " + name + " not found"));
    }
    EXPECT_THAT(devices.calls(), IsEmpty());
}

TEST_F(DispatcherTest, NotFoundTextForTheReceiversPrepareCommand) {
    call("guitar_korvel_dongle_prepare_update");
    ASSERT_EQ(answers.answers().size(), 1u);
    // The not-found text carries the name exactly as called.
    EXPECT_EQ(answers.answers()[0].value, Json("command guitar_korvel_dongle_prepare_update not found"));
}

TEST_F(DispatcherTest, PageLogAcceptsTextAndWritesNothing) {
    log::Capture capture;  // everything, trace and above
    // The extra key is ignored, and the content is accepted without being written to the log at
    // any level.
    call("rslog", {{"content", "got guitar_korvel:status CONNECTED"}, {"extra", 1}});
    ASSERT_EQ(answers.answers().size(), 1u);
    EXPECT_TRUE(answers.answers()[0].ok);
    EXPECT_EQ(answers.answers()[0].value, Json(nullptr));
    EXPECT_THAT(capture.lines(), IsEmpty());
}

TEST_F(DispatcherTest, PageLogWithoutContentIsRejected) {
    // The key must be exactly `content`; another case or another name counts as missing.
    for (const Json& arguments : {Json::object(), Json{{"Content", "x"}}, Json{{"text", "x"}}}) {
        SCOPED_TRACE(arguments.dump());
        call("rslog", arguments);
        const auto answer = answers.answers().back();
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value,
                  Json("invalid args `content` for command `rslog`: command rslog missing required key content"));
    }
}

TEST_F(DispatcherTest, PageLogWithContentThatIsNotTextIsRejectedNamingTheType) {
    struct Case {
        Json content;
        std::string reason;
    };
    // Each reason names the JSON type found: with the value for scalars, and only the kind for
    // arrays and objects.
    const std::vector<Case> cases{
        {5, "invalid type: integer `5`, expected a string"},
        {-3, "invalid type: integer `-3`, expected a string"},
        {1.5, "invalid type: floating point `1.5`, expected a string"},
        {true, "invalid type: boolean `true`, expected a string"},
        {nullptr, "invalid type: null, expected a string"},
        {Json::array({"got", "CONNECTED"}), "invalid type: sequence, expected a string"},
        {Json{{"text", "CONNECTED"}}, "invalid type: map, expected a string"},
    };
    log::Capture capture;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.content.dump());
        call("rslog", {{"content", test.content}});
        const auto answer = answers.answers().back();
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, Json("invalid args `content` for command `rslog`: " + test.reason));
    }
    EXPECT_EQ(answers.answers().size(), cases.size());
    // Refusals are answered but not logged.
    EXPECT_THAT(capture.lines(), IsEmpty());
}

TEST_F(DispatcherTest, CommandsThatTakeTheWindowDoNotRunWithoutIt) {
    std::size_t expected_answers = 0;
    for (const auto& expected : kExpected) {
        // Commands that take no window are skipped here; CommandsWithoutWindowRunWithoutIt covers
        // them.
        if (!expected.takes_window) continue;
        SCOPED_TRACE(expected.name);
        call_without_window(expected.name);
        ++expected_answers;
        // Rejected during dispatch, also for the task commands.
        ASSERT_EQ(answers.answers().size(), expected_answers);
        const auto answer = answers.answers().back();
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, Json("invalid args `window` for command `" + expected.name +
                                     "`: the calling window could not be supplied"));
    }
    // No refused command reached a device, task commands included.
    EXPECT_THAT(devices.calls(), IsEmpty());
}

TEST_F(DispatcherTest, CommandsWithoutWindowRunWithoutIt) {
    call_without_window("guitar_korvel_prepare_update");
    call_without_window("guitar_ps_prepare_update");
    const auto all = answers.answers();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[0].ok);
    EXPECT_TRUE(all[1].ok);
    // Only the body's prepare command reaches a device; the stub answers ok without one.
    ASSERT_EQ(devices.calls().size(), 1u);
    EXPECT_EQ(devices.calls()[0].call, DeviceCall::prepare_update);
}

TEST_F(DispatcherTest, TaskAnswersMayArriveAfterLaterInlineAnswers) {
    // Upgrades block in the fake devices until released, so the task's answer cannot come before
    // the inline ones.
    devices.hold_upgrades();
    call("guitar_korvel_firmware_upgrade");
    // Waits until the upgrade body is running on its worker before the inline calls are made.
    ASSERT_TRUE(devices.wait_for_calls(1));
    call("guitar_korvel_monitor_stop");
    call("rslog", {{"content", "x"}});
    {
        const auto early = answers.answers();
        ASSERT_EQ(early.size(), 2u);
        EXPECT_EQ(early[0].call, "guitar_korvel_monitor_stop");
        EXPECT_EQ(early[1].call, "rslog");
    }
    devices.release_upgrades();
    ASSERT_TRUE(answers.wait_for(3));
    // The task answer comes third, after both of the later inline answers.
    EXPECT_EQ(answers.answers()[2].call, "guitar_korvel_firmware_upgrade");
    EXPECT_TRUE(answers.answers()[2].ok);
}

TEST_F(DispatcherTest, TwoUpdatesRunSideBySide) {
    devices.hold_upgrades();
    call("guitar_korvel_firmware_upgrade");
    call("guitar_korvel_dongle_firmware_upgrade");
    // Both bodies are running at once: neither waits for the other.
    ASSERT_TRUE(devices.wait_for_calls(2));
    // Neither update has answered while both are held.
    EXPECT_THAT(answers.answers(), IsEmpty());
    devices.release_upgrades();
    ASSERT_TRUE(answers.wait_for(2));
}

TEST_F(DispatcherTest, ThrowingUpdateIsAnsweredWithFailureAndThePoolGoesOn) {
    // The fake upgrade throws. The dispatcher answers with the exception's message after the
    // prefix "command <name> failed: ".
    devices.throw_from_upgrade();
    call("guitar_korvel_firmware_upgrade");
    ASSERT_TRUE(answers.wait_for(1));
    const auto failed = answers.answers()[0];
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, Json("command guitar_korvel_firmware_upgrade failed: library went away"));

    // Every worker still takes tasks.
    for (std::size_t i = 0; i < 2 * TaskPool::kDefaultWorkers; ++i) call("guitar_ps_firmware_upgrade");
    ASSERT_TRUE(answers.wait_for(1 + 2 * TaskPool::kDefaultWorkers));
    const auto all = answers.answers();
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_TRUE(all[i].ok);
    // Exactly once: nothing more arrives after the pool drained.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Still 1 + 2 × workers after the pause, so no call was answered twice.
    EXPECT_EQ(answers.answers().size(), 1 + 2 * TaskPool::kDefaultWorkers);
}

TEST_F(DispatcherTest, ThrowingInlineBodyIsAnsweredWithFailureDuringDispatch) {
    devices.throw_from_prepare();
    // Answered during dispatch, so the count is already 1 when dispatch returns.
    EXPECT_EQ(call("guitar_korvel_prepare_update"), 1u);
    const auto answer = answers.answers()[0];
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json("command guitar_korvel_prepare_update failed: registry unreachable"));
    // The next call is served as usual.
    EXPECT_EQ(call("guitar_korvel_monitor_stop"), 2u);
    EXPECT_TRUE(answers.answers()[1].ok);
}

TEST_F(DispatcherTest, EveryCallIsAnsweredExactlyOnce) {
    std::size_t calls = 0;
    // Three rounds of all 32 commands plus one unknown name make 99 calls, and each name must be
    // answered three times.
    for (int round = 0; round < 3; ++round) {
        for (const auto& expected : kExpected) {
            call(expected.name, expected.name == "rslog" ? Json{{"content", "x"}} : Json::object());
            ++calls;
        }
        call("no_such_command");
        ++calls;
    }
    ASSERT_TRUE(answers.wait_for(calls));
    // Waits a little past the last expected answer so that a duplicate answer would be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto all = answers.answers();
    EXPECT_EQ(all.size(), calls);
    std::map<std::string, int> per_name;
    for (const auto& answer : all) ++per_name[answer.call];
    for (const auto& expected : kExpected) EXPECT_EQ(per_name[expected.name], 3) << expected.name;
    EXPECT_EQ(per_name["no_such_command"], 3);
}

}  // namespace
}  // namespace tolk::ipc
