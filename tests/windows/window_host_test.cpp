// The Windows window host's handling of the web view, with fakes of the
// WebView2 objects (web_view_fakes.hpp) and a message-only window of the
// test's thread (no display): the locked-down settings, page messages
// carried out from the window procedure after the handler returned, the
// queue to the page, and the answers to the page's requests.
#include <windows.h>
#include <shlwapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "assets/assets.hpp"
#include "log/capture.hpp"
#include "shell/recording_actions.hpp"
#include "shell/webview2/lock_down.hpp"
#include "shell/webview2/page_events.hpp"
#include "shell/webview2/win32_window.hpp"
#include "web_view_fakes.hpp"

namespace tolk::shell::webview2 {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using test::FakeEnvironment;
using test::FakeResourceRequested;
using test::FakeSettings;
using test::FakeWebMessage;

constexpr std::string_view kOrigin = "https://tolk.localhost";

// A message-only window that counts the wake-ups of the host's queues and
// runs what they carry, as the page window's procedure does.
class QueueWindow {
public:
    // A second QueueWindow in the process finds the class already registered. RegisterClassW's
    // result is ignored, and CreateWindowExW uses the existing class.
    QueueWindow() {
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"tolk-test.queues";
        RegisterClassW(&window_class);
        // HWND_MESSAGE makes a message-only window: it takes posted messages on the test's thread
        // without any display.
        window = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 window_class.hInstance, nullptr);
        // Messages sent during CreateWindowExW arrive before this pointer is stored, which is why
        // the procedure checks for null and hands them to DefWindowProcW.
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~QueueWindow() {
        // The failed-wake-up test destroys the window itself and sets the handle to null, so it is
        // not destroyed twice.
        if (window != nullptr) DestroyWindow(window);
    }
    // With a null window the peek takes every message of the calling thread without blocking.
    // Messages posted while one is dispatched are taken in the same loop, so it returns only once
    // the queue is empty.
    void pump() {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }

    HWND window = nullptr;
    // These count dispatched wake-ups, not posted ones, so they stay 0 until pump runs.
    int deliver_wakes = 0;
    int deferred_wakes = 0;
    // Both stay null until a test sets them; the procedure then only counts the wake-ups.
    WebViewPage* page = nullptr;
    DeferredWork* later = nullptr;

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        auto* self = reinterpret_cast<QueueWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self != nullptr && message == kDeliverMessage) {
            ++self->deliver_wakes;
            if (self->page) self->page->deliver_pending();
            return 0;
        }
        if (self != nullptr && message == kRunDeferredMessage) {
            ++self->deferred_wakes;
            if (self->later) self->later->run();
            return 0;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }
};

// A page view that keeps nothing (the host's answers are not looked at here).
class NoView final : public PageView {
public:
    // true tells the host the message was accepted.
    bool deliver(const Json&) override { return true; }
};

// Builds the bridge's invoke text with an empty args object, e.g. id 1 and name "rslog".
std::string invoke(int id, std::string_view command) {
    return Json{{"id", id}, {"kind", "invoke"}, {"name", command}, {"args", Json::object()}}.dump();
}

// FakeSettings(9) offers every settings interface the list needs, so all 14 choices must be
// applied and reported.
TEST(LockDownTest, EveryBuildTurnsOffWhatThePageDoesNotUse) {
    FakeSettings settings(9);
    const auto choices = lock_down(&settings, false);
    const std::map<std::string, BOOL> expected = {
        {"IsScriptEnabled", TRUE},
        {"IsWebMessageEnabled", TRUE},
        {"AreDefaultScriptDialogsEnabled", FALSE},
        {"AreHostObjectsAllowed", FALSE},
        {"AreDefaultContextMenusEnabled", FALSE},
        {"IsStatusBarEnabled", FALSE},
        {"IsZoomControlEnabled", FALSE},
        {"AreDevToolsEnabled", FALSE},
        {"AreBrowserAcceleratorKeysEnabled", FALSE},
        {"IsGeneralAutofillEnabled", FALSE},
        {"IsPasswordAutosaveEnabled", FALSE},
        {"IsPinchZoomEnabled", FALSE},
        {"IsSwipeNavigationEnabled", FALSE},
        {"IsReputationCheckingRequired", FALSE},
    };
    EXPECT_EQ(settings.values, expected);
    for (const auto& choice : choices) EXPECT_TRUE(choice.applied) << choice.name;
    EXPECT_EQ(choices.size(), expected.size());
}

// true turns on only the two developer settings. The other expectations check that the rest are
// unaffected.
TEST(LockDownTest, DeveloperToolsAndTheirKeysOnlyWhenAskedFor) {
    FakeSettings settings(9);
    (void)lock_down(&settings, true);
    EXPECT_EQ(settings.values["AreDevToolsEnabled"], TRUE);
    EXPECT_EQ(settings.values["AreBrowserAcceleratorKeysEnabled"], TRUE);
    // Everything else stays off.
    EXPECT_EQ(settings.values["IsGeneralAutofillEnabled"], FALSE);
    EXPECT_EQ(settings.values["AreHostObjectsAllowed"], FALSE);
    EXPECT_EQ(settings.values["AreDefaultContextMenusEnabled"], FALSE);
}

// Version 3 still has the accelerator-key setting, but the five later settings are never written
// and come back unapplied, in this order.
TEST(LockDownTest, AnOlderRuntimeGetsWhatItHasAndTheRestIsReported) {
    FakeSettings settings(3);  // no ICoreWebView2Settings4 and later
    const auto choices = lock_down(&settings, false);
    EXPECT_EQ(settings.values["AreBrowserAcceleratorKeysEnabled"], FALSE);
    EXPECT_EQ(settings.values.count("IsGeneralAutofillEnabled"), 0u);
    std::vector<std::string> not_applied;
    for (const auto& choice : choices) {
        if (!choice.applied) not_applied.emplace_back(choice.name);
    }
    EXPECT_EQ(not_applied, (std::vector<std::string>{"IsGeneralAutofillEnabled", "IsPasswordAutosaveEnabled",
                                                     "IsPinchZoomEnabled", "IsSwipeNavigationEnabled",
                                                     "IsReputationCheckingRequired"}));
}

class PageEventsTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so commands_ exists before host_'s callback can push
    // to it.
    PageEventsTest()
        : host_({std::string(kOrigin), assets::page_table(), "test"},
                [this](ipc::Invocation invocation) { commands_.push_back(invocation.name); }, actions_,
                std::make_shared<NoView>()) {}

    // For messages that are no readiness.
    PageReadyHandler not_ready() {
        // Passed where no message may be readiness; taking one as readiness fails the test.
        return [](const PageReady&) { ADD_FAILURE() << "a bridge message was taken for the page's readiness"; };
    }

    QueueWindow window_;
    ::tolk::shell::test::RecordingActions actions_;
    std::vector<std::string> commands_;
    PageHost host_;
};

// The second invocation uses a different command, so the arrival order can be seen in commands_.
TEST_F(PageEventsTest, PageMessagesAreCarriedOutFromTheWindowProcedureAfterTheHandlerReturns) {
    DeferredWork later(window_.window);
    window_.later = &later;
    const std::wstring page = L"https://tolk.localhost/";
    for (int id = 1; id <= 3; ++id) {
        const std::string text = invoke(id, id == 2 ? "guitar_korvel_prepare_update" : "rslog");
        FakeWebMessage message(page, std::wstring(text.begin(), text.end()));
        // The handler only queues the work on later and returns S_OK; the commands run when the
        // window procedure runs later.
        ASSERT_EQ(defer_web_message(&message, host_, later, not_ready()), S_OK);
        // The runas relaunch, a link, a drag: nothing runs inside the handler.
        EXPECT_TRUE(commands_.empty()) << "carried out inside the WebView2 handler";
    }
    window_.pump();
    EXPECT_EQ(commands_, (std::vector<std::string>{"rslog", "guitar_korvel_prepare_update", "rslog"}))
        << "in arrival order";
    // Three deferrals in a row must post one wake-up message, not one each.
    EXPECT_EQ(window_.deferred_wakes, 1) << "one wake-up for the three";
}

// Work 1 defers 3 and then pumps a nested loop. Work 2, queued earlier, must still run before 3.
TEST_F(PageEventsTest, WorkThatPumpsMessagesDoesNotLetLaterWorkOvertakeWaitingWork) {
    DeferredWork later(window_.window);
    window_.later = &later;
    std::vector<int> order;
    later.defer([&] {
        order.push_back(1);
        later.defer([&] { order.push_back(3); });
        window_.pump();  // a nested loop, as the consent prompt runs one
    });
    later.defer([&] { order.push_back(2); });
    window_.pump();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(PageEventsTest, ANonStringMessageIsHandedOnAsSuch) {
    DeferredWork later(window_.window);
    window_.later = &later;
    log::Capture capture;
    // A message with no string text must reach the bridge without running any command.
    FakeWebMessage message(L"https://tolk.localhost/", std::nullopt);
    ASSERT_EQ(defer_web_message(&message, host_, later, not_ready()), S_OK);
    window_.pump();
    EXPECT_TRUE(commands_.empty());
}

TEST_F(PageEventsTest, ThePagesReadinessIsTakenBeforeTheBridgeInItsTurnAndOnlyFromThePagesOrigin) {
    DeferredWork later(window_.window);
    window_.later = &later;
    log::Capture capture;
    // Commands and readiness in the one list, to see their order.
    auto ready = [&](const PageReady& page_ready) {
        commands_.push_back(page_ready.background ? "ready with backdrop" : "ready");
        EXPECT_EQ(page_ready.background, (OpaqueColour{12, 12, 12}));
    };
    const std::string first = invoke(1, "rslog");
    // "rgb(12, 12, 12)" must come out as the opaque colour {12, 12, 12} checked in the handler.
    const std::wstring readiness = L"tolk:page-ready:rgb(12, 12, 12)";
    const std::string last = invoke(2, "guitar_korvel_monitor_stop");
    FakeWebMessage before(L"https://tolk.localhost/", std::wstring(first.begin(), first.end()));
    FakeWebMessage from_page(L"https://tolk.localhost/", readiness);
    FakeWebMessage from_elsewhere(L"https://elsewhere.example/", readiness);
    FakeWebMessage after(L"https://tolk.localhost/", std::wstring(last.begin(), last.end()));
    // The same readiness text from the other origin is not readiness. It goes to the bridge, which
    // drops it and logs the line checked at the end.
    for (auto* message : {&before, &from_page, &from_elsewhere, &after}) {
        ASSERT_EQ(defer_web_message(message, host_, later, ready), S_OK);
    }
    EXPECT_TRUE(commands_.empty()) << "taken inside the WebView2 handler";
    window_.pump();
    EXPECT_EQ(commands_, (std::vector<std::string>{"rslog", "ready with backdrop", "guitar_korvel_monitor_stop"}));
    // The same text from another origin went to the bridge, which dropped it.
    EXPECT_THAT(capture.lines(), Contains(HasSubstr("dropped a bridge message from a page outside the program's origin")));
}

TEST(WebViewPageTest, OneWakeUpForABurstOfMessages) {
    QueueWindow window;
    WebViewPage page(window.window);
    window.page = &page;
    // 500 deliveries before any pump: none is dispatched yet, and the host must have posted only
    // one wake-up for them.
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(page.deliver(Json{{"kind", "event"}, {"payload", i}}));
    EXPECT_EQ(window.deliver_wakes, 0);
    window.pump();
    EXPECT_EQ(window.deliver_wakes, 1) << "one posted message while the queue was not empty";
    // The next message after the queue emptied wakes again.
    ASSERT_TRUE(page.deliver(Json{{"kind", "event"}}));
    window.pump();
    EXPECT_EQ(window.deliver_wakes, 2);
}

TEST(WebViewPageTest, AFailedWakeUpIsLoggedAndTriedAgain) {
    log::Capture capture;
    auto window = std::make_unique<QueueWindow>();
    WebViewPage page(window->window);
    // Once the window is gone, PostMessageW fails, but deliver still keeps the message and returns
    // true.
    DestroyWindow(window->window);  // posting to it fails
    window->window = nullptr;
    EXPECT_TRUE(page.deliver(Json{{"kind", "event"}})) << "kept: it goes out with the next wake-up";
    EXPECT_THAT(capture.lines(), Contains(HasSubstr("the window could not be woken for messages to the page")));
    EXPECT_TRUE(page.deliver(Json{{"kind", "event"}}));
    int failures = 0;
    // With no wake-up pending after the failure, the second delivery tries to post again and logs
    // a second failure.
    for (const auto& line : capture.lines()) failures += line.find("could not be woken") != std::string::npos;
    EXPECT_EQ(failures, 2) << "the second message posts again";
}

TEST(WebViewPageTest, MessagesPastTheBoundAreDroppedLoggedOnceAndRefused) {
    log::Capture capture;
    QueueWindow window;
    WebViewPage page(window.window);
    window.page = &page;
    // Nobody pumps: the page's thread is stuck.
    const std::string big(64 * 1024, 'x');
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < 200; ++i) (page.deliver(Json{{"kind", "event"}, {"payload", big}}) ? accepted : refused)++;
    EXPECT_GT(refused, 0);
    // The accepted messages must fit under the bound.
    EXPECT_LE(static_cast<std::size_t>(accepted) * big.size() * sizeof(wchar_t), kMaxPageQueueBytes);
    // One more, counting up to 64 characters of JSON around the payload, must reach the bound:
    // refusing starts only when the next message would cross it.
    EXPECT_GE(static_cast<std::size_t>(accepted + 1) * (big.size() + 64) * sizeof(wchar_t), kMaxPageQueueBytes);
    int logged = 0;
    for (const auto& line : capture.lines()) logged += line.find("new ones are dropped") != std::string::npos;
    // While messages are being refused, the drop is logged only once.
    EXPECT_EQ(logged, 1) << "one line per spell, not one per message";
    window.pump();
    // When the page's thread takes the queue, the count of refused messages is logged.
    EXPECT_THAT(capture.lines(), Contains(HasSubstr(std::to_string(refused) + " messages to the page were dropped")));
    EXPECT_TRUE(page.deliver(Json{{"kind", "event"}})) << "room again once the page's thread took them";
}

TEST_F(PageEventsTest, RequestsAreAnsweredWithTheFileOr500NeverLeftToTheNetwork) {
    FakeEnvironment environment;
    {
        FakeResourceRequested request(L"https://tolk.localhost/imgs/logo_tolk.svg");
        // SHCreateMemStream is the stream factory for the body. The packaged SVG must get a 200
        // answer with its content and its type.
        ASSERT_EQ(answer_resource_request(&environment, &request, host_, SHCreateMemStream), S_OK);
        ASSERT_EQ(request.response, environment.made.back().get());
        EXPECT_EQ(environment.made.back()->status, 200);
        EXPECT_TRUE(environment.made.back()->has_content);
        EXPECT_NE(environment.made.back()->headers.find(L"Content-Type: image/svg+xml"), std::wstring::npos);
    }
    {
        log::Capture capture;
        FakeResourceRequested request(L"https://tolk.localhost/imgs/logo_tolk.svg");
        // A factory that yields no stream must still produce an answer, 500 with no body, so the
        // request never goes out to the network.
        auto no_stream = [](const BYTE*, UINT) -> IStream* { return nullptr; };
        ASSERT_EQ(answer_resource_request(&environment, &request, host_, no_stream), S_OK);
        ASSERT_NE(request.response, nullptr) << "the request fell through to the network";
        EXPECT_EQ(environment.made.back()->status, 500);
        EXPECT_FALSE(environment.made.back()->has_content);
        EXPECT_THAT(capture.lines(), Contains(HasSubstr("no stream for the answer to")));
    }
    {
        // A path outside the origin gets a 404 from the host rather than no answer.
        FakeResourceRequested request(L"https://elsewhere.example/");
        ASSERT_EQ(answer_resource_request(&environment, &request, host_, SHCreateMemStream), S_OK);
        ASSERT_NE(request.response, nullptr);
        EXPECT_EQ(environment.made.back()->status, 404);
    }
}

}  // namespace
}  // namespace tolk::shell::webview2
