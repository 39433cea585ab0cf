// The Windows page window and its window operations on a real Win32 window
// (under Wine with an X display; no web view needed): hidden until shown,
// frameless, not resizable, 800 × 405 logical pixels, centred, titled; the
// operations' answers read from it.
#include "shell/webview2/win32_window.hpp"

#include "platform/process_user.hpp"
#include "platform/win32/win32.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <aclapi.h>
#include <shobjidl.h>

#include "support/fake_window.hpp"

namespace tolk::shell::webview2 {
namespace {

class CountingEvents final : public WindowEvents {
public:
    void resized(const RECT& client) override { sizes.push_back(client); }
    void moved() override { ++moves; }
    void shown(bool visible) override { visibility.push_back(visible); }
    void focused() override { ++focus_taken; }
    void deliver_pending() override { ++deliveries; }
    void run_deferred() override { ++deferred_runs; }
    void timer(UINT_PTR id) override { timers.push_back(id); }
    std::vector<RECT> sizes;
    std::vector<bool> visibility;
    std::vector<UINT_PTR> timers;
    int moves = 0;
    int focus_taken = 0;
    int deliveries = 0;
    int deferred_runs = 0;
};

void pump_messages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

class PageWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = create_page_window({L"tolk-updater", 800, 405, L"com.tolk.ui"}, events_);
        ASSERT_TRUE(created.ok()) << created.error().message;
        window_ = *created;
        pump_messages();
        // Hidden until its page is ready to be drawn.
        hidden_at_first_ = IsWindowVisible(window_) == FALSE;
        show_page_window(window_);
        pump_messages();
    }
    void TearDown() override {
        if (window_ != nullptr) DestroyWindow(window_);
    }

    CountingEvents events_;
    HWND window_ = nullptr;
    bool hidden_at_first_ = false;
};

TEST_F(PageWindowTest, IsAFramelessFixedWindowOfTheLogicalSizeCentred) {
    Win32WindowActions actions(window_);
    const double scale = actions.property("scale_factor").get<double>();
    ASSERT_GT(scale, 0.0);
    const int width = static_cast<int>(800 * scale + 0.5);
    const int height = static_cast<int>(405 * scale + 0.5);
    EXPECT_EQ(actions.property("inner_size"), (Json{{"width", width}, {"height", height}}));
    EXPECT_EQ(actions.property("outer_size"), actions.property("inner_size")) << "no frame around the page";
    EXPECT_EQ(actions.property("is_decorated"), false);
    EXPECT_EQ(actions.property("is_resizable"), false);
    EXPECT_TRUE(hidden_at_first_) << "the window was visible before it was shown";
    EXPECT_EQ(actions.property("is_visible"), true);
    EXPECT_EQ(actions.property("is_fullscreen"), false);
    EXPECT_EQ(actions.property("is_maximized"), false);
    EXPECT_EQ(actions.property("is_minimizable"), true);
    EXPECT_EQ(actions.property("title"), "tolk-updater");

    RECT area{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    const Json position = actions.property("outer_position");
    EXPECT_EQ(position["x"], area.left + ((area.right - area.left) - width) / 2);
    EXPECT_EQ(position["y"], area.top + ((area.bottom - area.top) - height) / 2);
    EXPECT_EQ(actions.property("inner_position"), position);

    // The web view is given the whole client area.
    ASSERT_FALSE(events_.sizes.empty());
    EXPECT_EQ(events_.sizes.back().right, width);
    EXPECT_EQ(events_.sizes.back().bottom, height);
}

TEST_F(PageWindowTest, ReportsItsMonitorsAndTheme) {
    Win32WindowActions actions(window_);
    const Json current = actions.property("current_monitor");
    ASSERT_TRUE(current.is_object()) << current;
    EXPECT_GT(current["size"]["width"].get<int>(), 0);
    EXPECT_EQ(actions.property("primary_monitor")["name"], current["name"]);
    EXPECT_GE(actions.property("available_monitors").size(), 1u);
    EXPECT_THAT(actions.property("theme").get<std::string>(), ::testing::AnyOf("light", "dark"));
}

TEST_F(PageWindowTest, EveryMoveIsReportedForTheWebViewsPopUpsAndAssistiveTechnology) {
    const int before = events_.moves;
    RECT frame{};
    GetWindowRect(window_, &frame);
    for (int step = 1; step <= 3; ++step) {
        SetWindowPos(window_, nullptr, frame.left + 10 * step, frame.top + 5 * step, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        pump_messages();
        EXPECT_EQ(events_.moves, before + step) << "move " << step;
    }
}

TEST_F(PageWindowTest, MinimisingHidesTheWebViewAndRestoringShowsIt) {
    events_.visibility.clear();
    ShowWindow(window_, SW_MINIMIZE);
    pump_messages();
    ASSERT_FALSE(events_.visibility.empty()) << "minimising was not reported";
    EXPECT_EQ(events_.visibility.back(), false);
    ShowWindow(window_, SW_RESTORE);
    pump_messages();
    EXPECT_EQ(events_.visibility.back(), true);
    EXPECT_EQ(Win32WindowActions(window_).property("is_minimized"), false);
}

// The page takes the keyboard focus on every return: activated (Alt+Tab, a
// click on the taskbar) even when the window itself held the focus already,
// and restored from minimised, where the activation came while the window
// was minimised and gave nobody the focus. An activation while minimised,
// or a deactivation, hands nothing on.
TEST_F(PageWindowTest, ActivationAndRestoringHandTheFocusToThePage) {
    SetFocus(window_);
    pump_messages();
    ASSERT_EQ(GetFocus(), window_);
    struct Case {
        const char* what;
        UINT message;
        WPARAM wparam;
        bool hands_on;
    };
    const Case cases[] = {
        {"activated", WM_ACTIVATE, MAKEWPARAM(WA_ACTIVE, 0), true},
        {"activated by a click", WM_ACTIVATE, MAKEWPARAM(WA_CLICKACTIVE, 0), true},
        {"activated while minimised", WM_ACTIVATE, MAKEWPARAM(WA_ACTIVE, 1), false},
        {"deactivated", WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, 0), false},
        {"restored", WM_SIZE, SIZE_RESTORED, true},
        {"minimised", WM_SIZE, SIZE_MINIMIZED, false},
    };
    for (const Case& c : cases) {
        SetFocus(window_);
        pump_messages();
        const int before = events_.focus_taken;
        RECT client{};
        GetClientRect(window_, &client);
        SendMessageW(window_, c.message, c.wparam, c.message == WM_SIZE ? MAKELPARAM(client.right, client.bottom) : 0);
        pump_messages();
        EXPECT_EQ(events_.focus_taken > before, c.hands_on) << c.what;
    }
    // And the whole minimise and restore, as the taskbar does it.
    ShowWindow(window_, SW_MINIMIZE);
    pump_messages();
    const int minimised = events_.focus_taken;
    ShowWindow(window_, SW_RESTORE);
    pump_messages();
    EXPECT_GT(events_.focus_taken, minimised) << "restoring did not hand the focus on";
}

// A second copy's start: the first copy's window, minimised or behind
// another, is restored and comes to the front; a window not shown yet stays
// hidden (it comes to the front when it is shown).
TEST_F(PageWindowTest, ASecondCopysStartBringsTheWindowToTheFront) {
    ASSERT_NE(activate_message(), 0u);
    ShowWindow(window_, SW_MINIMIZE);
    pump_messages();
    ASSERT_TRUE(IsIconic(window_));
    ASSERT_TRUE(bring_first_window_forward(0)) << "the page window was not found";
    pump_messages();
    EXPECT_FALSE(IsIconic(window_));
    EXPECT_EQ(GetForegroundWindow(), window_);
    EXPECT_EQ(Win32WindowActions(window_).property("is_focused"), true);

    ShowWindow(window_, SW_HIDE);
    pump_messages();
    PostMessageW(window_, activate_message(), 0, 0);
    pump_messages();
    EXPECT_FALSE(IsWindowVisible(window_)) << "shown before its page was ready";
}

TEST_F(PageWindowTest, TheProcessCarriesTheApplicationsUserModelId) {
    PWSTR id = nullptr;
    const HRESULT read = GetCurrentProcessExplicitAppUserModelID(&id);
    // Wine keeps no such ID (its shell32 answers E_NOTIMPL): there the
    // check is skipped, and only real Windows shows it.
    if (read == E_NOTIMPL) GTEST_SKIP() << "this system keeps no application user model ID";
    ASSERT_EQ(read, S_OK);
    EXPECT_STREQ(id, L"com.tolk.ui");
    CoTaskMemFree(id);
}

TEST_F(PageWindowTest, QueuedDeliveriesDeferredWorkTimersAndDragsComeThroughItsMessageLoop) {
    Win32WindowActions actions(window_);
    PostMessageW(window_, kDeliverMessage, 0, 0);
    PostMessageW(window_, kDeliverMessage, 0, 0);
    PostMessageW(window_, kRunDeferredMessage, 0, 0);
    SetTimer(window_, 7, 1, nullptr);
    Sleep(20);
    const Json before = actions.property("outer_position");
    // No button is held: asking to drag leaves the window where it is.
    actions.start_dragging();
    pump_messages();
    EXPECT_EQ(events_.deliveries, 2);
    EXPECT_EQ(events_.deferred_runs, 1);
    EXPECT_EQ(events_.timers, (std::vector<UINT_PTR>{7}));
    EXPECT_EQ(actions.property("outer_position"), before);
}

// The page window while a flash runs (FlashWatch): closes ask the page,
// the session's end is refused and, when it comes all the same, the flash
// is recorded as cut off. (A close while no flash runs ends the process:
// the window program's test under Wine shows that.)
class PageWindowDuringAFlashTest : public ::testing::Test {
protected:
    void SetUp() override {
        page_events_->connect(page_);
        FlashWatch watch{
            .flash = {.running = [this] { return running_.load(); },
                      .abandoned = [this](std::string_view reason) { cut_off_.emplace_back(reason); }},
            .page = page_events_,
        };
        auto created = create_page_window({L"tolk-updater", 800, 405, L"com.tolk.ui"}, events_, std::move(watch));
        ASSERT_TRUE(created.ok()) << created.error().message;
        window_ = *created;
        show_page_window(window_);
        pump_messages();
    }
    void TearDown() override {
        if (window_ != nullptr) DestroyWindow(window_);
    }
    std::vector<std::string> page_events() const {
        std::vector<std::string> names;
        for (const auto& event : page_->events()) names.push_back(event.name + " " + event.payload.dump());
        return names;
    }

    std::atomic<bool> running_{true};
    std::vector<std::string> cut_off_;
    std::shared_ptr<testing::FakeWindow> page_ = std::make_shared<testing::FakeWindow>();
    std::shared_ptr<HostEvents> page_events_ = std::make_shared<HostEvents>();
    CountingEvents events_;
    HWND window_ = nullptr;
};

TEST_F(PageWindowDuringAFlashTest, ClosesOfTheSystemAndOfThePageAskThePageInstead) {
    // Alt+F4, the taskbar, another program: WM_CLOSE; the system menu's
    // Close: SC_CLOSE, which becomes WM_CLOSE.
    SendMessageW(window_, WM_CLOSE, 0, 0);
    SendMessageW(window_, WM_SYSCOMMAND, SC_CLOSE, 0);
    Win32WindowActions(window_).close(false);
    pump_messages();
    EXPECT_TRUE(IsWindow(window_));
    EXPECT_EQ(page_events(), (std::vector<std::string>(3, "window:close_requested null")));
    EXPECT_TRUE(cut_off_.empty());
}

TEST_F(PageWindowDuringAFlashTest, RefusesTheSessionsEndOnlyWhileAFlashRuns) {
    EXPECT_EQ(SendMessageW(window_, WM_QUERYENDSESSION, 0, 0), FALSE);
    EXPECT_EQ(SendMessageW(window_, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), FALSE);
    running_ = false;
    EXPECT_EQ(SendMessageW(window_, WM_QUERYENDSESSION, 0, 0), TRUE);
    EXPECT_TRUE(cut_off_.empty());
}

TEST_F(PageWindowDuringAFlashTest, ASessionThatEndsAllTheSameRecordsTheFlashAsCutOff) {
    SendMessageW(window_, WM_ENDSESSION, FALSE, 0);  // the end was called off
    EXPECT_TRUE(cut_off_.empty());
    SendMessageW(window_, WM_ENDSESSION, TRUE, 0);
    EXPECT_EQ(cut_off_, (std::vector<std::string>{"session ended"}));
    running_ = false;
    SendMessageW(window_, WM_ENDSESSION, TRUE, 0);
    EXPECT_EQ(cut_off_.size(), 1u) << "no flash ran";
}

TEST_F(PageWindowDuringAFlashTest, TheShutdownBlockReasonFollowsTheFlash) {
    // The window's own timer looks at the flash; the owner never sees it.
    const auto wait_for_tick = [this] {
        Sleep(kFlashWatchInterval + 200);
        pump_messages();
    };
    wait_for_tick();
    EXPECT_TRUE(events_.timers.empty()) << "the owner got the window's own timer";
    // Wine keeps no block reasons (its ShutdownBlockReasonQuery is a stub
    // that ends the caller): there the check is skipped, and only real
    // Windows shows them.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
        GTEST_SKIP() << "Wine keeps no shutdown block reasons";
    }
    wchar_t text[128] = {};
    DWORD size = 128;
    const BOOL read = ShutdownBlockReasonQuery(window_, text, &size);
    ASSERT_TRUE(read) << GetLastError();
    EXPECT_STREQ(text, kFlashBlockReason);
    running_ = false;
    wait_for_tick();
    size = 128;
    EXPECT_FALSE(ShutdownBlockReasonQuery(window_, text, &size)) << "still blocked after the flash";
}

// The session's instance mutex: Local\com.tolk.ui, held by the first copy,
// seen by a second; let go for the elevated relaunch and taken again when
// that start fails; opened by every authenticated account (its access list).
TEST(SingleInstanceTest, TheFirstCopyHoldsTheSessionsMutexAndTheHandoverLetsGoOfIt) {
    const std::wstring name = platform::win32::instance_mutex_name();
    EXPECT_EQ(name, L"Local\\com.tolk.ui");
    auto exists = [&] {
        HANDLE other = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
        if (other == nullptr) return false;
        CloseHandle(other);
        return true;
    };
    auto first = platform::win32::claim_instance();
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(*first, platform::win32::InstanceClaim::first);
    EXPECT_TRUE(platform::win32::holds_instance());
    EXPECT_TRUE(exists());

    // What a second copy sees: the name is taken.
    HANDLE second = CreateMutexExW(nullptr, name.c_str(), 0, SYNCHRONIZE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    ASSERT_NE(second, nullptr);
    CloseHandle(second);
    // Every authenticated account may open it (SYNCHRONIZE). (Its access
    // list is read through a handle that may read it: the owner's.)
    HANDLE readable = OpenMutexW(SYNCHRONIZE | READ_CONTROL, FALSE, name.c_str());
    ASSERT_NE(readable, nullptr) << GetLastError();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read = GetSecurityInfo(readable, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                       nullptr, &descriptor);
    CloseHandle(readable);
    ASSERT_EQ(read, static_cast<DWORD>(ERROR_SUCCESS));
    BYTE sid_bytes[SECURITY_MAX_SID_SIZE];
    DWORD sid_size = sizeof sid_bytes;
    ASSERT_TRUE(CreateWellKnownSid(WinAuthenticatedUserSid, nullptr, sid_bytes, &sid_size));
    bool authenticated_may_open = false;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        if (EqualSid(&ace->SidStart, sid_bytes) && (ace->Mask & SYNCHRONIZE) != 0) authenticated_may_open = true;
    }
    LocalFree(descriptor);
    EXPECT_TRUE(authenticated_may_open) << "another account's elevated copy could not open the mutex";

    // The handover lets go; a start that fails takes it again.
    platform::win32::UsbFlagsSystem system;
    const std::int64_t refused = system.start_elevated(u"Z:\\no such folder\\tolk-updater.exe");
    EXPECT_LE(refused, 32);
    EXPECT_TRUE(platform::win32::holds_instance()) << "not taken again after the start failed";
    EXPECT_TRUE(exists());

    platform::win32::release_instance();
    EXPECT_FALSE(platform::win32::holds_instance());
    EXPECT_FALSE(exists()) << "the elevated copy would find the mutex";

    // A name taken by another process: this copy is the second.
    HANDLE held = CreateMutexExW(nullptr, name.c_str(), 0, SYNCHRONIZE);
    ASSERT_NE(held, nullptr);
    auto claim = platform::win32::claim_instance();
    ASSERT_TRUE(claim.ok()) << claim.error().message;
    EXPECT_EQ(*claim, platform::win32::InstanceClaim::another);
    EXPECT_FALSE(platform::win32::holds_instance());
    CloseHandle(held);
}

// user32's own export (what Explorer calls), which the SDK headers leave out.
extern "C" __declspec(dllimport) BOOL WINAPI SetShellWindow(HWND window);

// The Win32 side of the web view data folder's choice (it needs a display
// to make a window). Without a desktop shell the shell's token cannot be
// had, and says so. With a shell window (here one of this process, made the
// shell's with SetShellWindow) the folder comes through that window's
// process token: under Wine one account runs everything, so it is this
// process's own. SeDebugPrivilege is turned on and back off as asked. (Only
// real Windows has another account whose Explorer refuses the opens.)
TEST(ProcessUserTest, TheDesktopUsersFolderComesThroughTheShellWindowsProcessToken) {
    auto user = platform::make_process_user();
    EXPECT_THAT(user->elevation(), ::testing::AnyOf(registry::Elevation::elevated, registry::Elevation::not_elevated));
    auto own = user->local_app_data();
    ASSERT_TRUE(own.ok()) << own.error().message;
    if (GetShellWindow() == nullptr) {
        auto unknown = user->open_shell_token();
        ASSERT_FALSE(unknown.ok());
        EXPECT_EQ(unknown.error().message, "no desktop shell window");
        HWND shell = CreateWindowExW(0, L"STATIC", L"shell", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                     GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(shell, nullptr);
        ASSERT_TRUE(SetShellWindow(shell)) << GetLastError();
    }
    auto token = user->open_shell_token();
    ASSERT_TRUE(token.ok()) << token.error().message;
    auto desktop = (*token)->local_app_data();
    ASSERT_TRUE(desktop.ok()) << desktop.error().message;
    EXPECT_EQ(*desktop, *own);
    if (auto before = user->set_debug_privilege(true); before.ok()) {
        auto was_on = user->set_debug_privilege(false);
        ASSERT_TRUE(was_on.ok()) << was_on.error().message;
        EXPECT_TRUE(*was_on) << "it was not turned on";
        auto restored = user->set_debug_privilege(*before);
        ASSERT_TRUE(restored.ok()) << restored.error().message;
        EXPECT_FALSE(*restored);
    }
}

}  // namespace
}  // namespace tolk::shell::webview2
