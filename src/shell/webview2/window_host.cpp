// The Windows window host: the page window (win32_window.hpp) with a
// Microsoft WebView2 web view filling it, a thin adapter between WebView2's
// callbacks and the shared PageHost.
//
// Decisions of this host:
// - WebView2Loader.dll ships beside the program and is loaded from the
//   program's own folder only (never the current folder or PATH). The SDK's
//   static loader is built for Microsoft's C runtime and does not link with
//   mingw-w64.
// - The runtime is the one installed on the system (no browser folder is
//   given, WEBVIEW2_BROWSER_EXECUTABLE_FOLDER is never set). None installed
//   (the look-up answers "not found") is a start-up failure whose report
//   names it; tell_start_failure() then shows a message box saying where to
//   get it, since a program of the graphical subsystem has no console to show
//   the report. Any other look-up failure is reported with its HRESULT.
// - The web view's data folder: data_folder.hpp (the elevated copy's is in
//   the desktop user's folder, apart from the unelevated copy's).
// - Creation of environment and controller is retried and has a deadline
//   (web_view_start.hpp); a creation that fails for good ends the loop with
//   the report, the message box and status 101.
// - A renderer that ended is replaced by loading the page again; a browser
//   process that ended takes a new environment and controller. The backend,
//   its monitors and a running update go on: the new page asks for them.
//   During a flash the new page's monitor start tells it that the flash runs
//   (UPDATING and the progress so far); the update's events go on from there.
//   A web view that cannot be made again while a flash runs never ends the
//   program: the window says so in its own words, creation starts again
//   after growing pauses, and the start's failure (report, message box,
//   status 101) comes only once the flash has ended.
// - Closes and the session's end during a flash: win32_window.hpp (FlashWatch).
// - The page's private origin is https://tolk.localhost: requests under it
//   are answered by a WebResourceRequested filter on that origin only.
// - Bridge messages travel as web messages: the page posts strings through
//   window.chrome.webview; they are carried out from the window procedure
//   after the handler returns (page_events.hpp). Answers and events come
//   back with PostWebMessageAsJson, always queued through the window's
//   message loop so that they keep their order and come from any thread.
// - Settings are locked down in every build (lock_down.hpp); external drops
//   onto the page are refused and downloads cancelled.
// - The window's moves, sizes and minimising reach the controller
//   (NotifyParentWindowPositionChanged, Bounds, IsVisible).
// - The first frame is the finished page (shell/page_ready.hpp,
//   first_frame.hpp): the window is created hidden and shown when the page
//   says it is ready to be drawn in full, with the web view's
//   DefaultBackgroundColor and the window's own background set to the
//   page's background colour first (when it is opaque and the runtime has
//   ICoreWebView2Controller2), so that the moment before the web view's
//   first frame looks like the page's backdrop. While the window is hidden
//   the page lays itself out and loads, but draws nothing: readiness waits
//   for nothing that needs a frame (page_ready.hpp). The controller's
//   IsVisible documentation only says that IsVisible FALSE does not hide the
//   parent; a web view made in a parent never shown may stay blank and deaf
//   to the mouse once the parent appears (WebView2Feedback #1077, #4763,
//   #5673). So once the window is shown, in a later message than the show,
//   the controller is made invisible and visible again, given its bounds and
//   the window repainted, which makes it draw, and it takes the keyboard
//   focus (wake_web_view).
// - Keyboard focus: the window hands it on to the web view
//   (MoveFocus, PROGRAMMATIC: the page's element that had it gets it back)
//   whenever it takes it itself (WM_SETFOCUS), is activated (WM_ACTIVATE:
//   Alt+Tab, a click on the taskbar) or restored from minimised (WM_SIZE,
//   SIZE_RESTORED, where the activation came while minimised and gave nobody
//   the focus), so that Tab and Enter reach the page (WebView2Feedback #1541).
// - One copy per desktop session (another_copy_runs): a second start brings
//   the first copy's window to the front and ends with status 0.
// - The page is opened only after the runtime acknowledged both scripts
//   added at document creation (the bridge and the readiness), through their
//   completion handlers.
// - Never a long blank and never nothing: the window is shown at the
//   latest kShowPageAnyway after the page's navigation started, and at once
//   when the navigation fails. Before that, while the web view is created,
//   the same time counts from the start of the creation: a creation that
//   takes longer (retries, a slow runtime) shows the window empty, in its
//   backdrop, until the page comes, so that a person sees at once that the
//   program started. A creation that fails for good ends the start without
//   showing the window: tell_start_failure's message box, which needs no
//   owner window, is what the person sees.
// - Once shown, the window stays shown: a reload or a new web view after a
//   process failure does not hide it again, and a new controller takes the
//   page's backdrop colour at once.
#include <windows.h>

#include <shlwapi.h>
#include <wrl/client.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "WebView2.h"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "platform/process_user.hpp"
#include "platform/win32/win32.hpp"
#include "shell/page_ready.hpp"
#include "shell/webview2/com_callback.hpp"
#include "shell/webview2/data_folder.hpp"
#include "shell/webview2/first_frame.hpp"
#include "shell/webview2/lock_down.hpp"
#include "shell/webview2/page_events.hpp"
#include "shell/webview2/web_view_start.hpp"
#include "shell/webview2/win32_window.hpp"
#include "shell/window_host.hpp"

namespace tolk::shell {
namespace webview2 {
namespace {

using Microsoft::WRL::ComPtr;
using platform::win32::to_utf8;
using platform::win32::to_wide;

constexpr std::string_view kLogTarget = "webview2";
constexpr std::string_view kPageOrigin = "https://tolk.localhost";
constexpr wchar_t kLoaderName[] = L"WebView2Loader.dll";
constexpr bool kDeveloperTools = TOLK_WEB_VIEW_DEVELOPER_TOOLS;

// Runs in every document before the page's own scripts: window.__TOLK_NATIVE__
// = { send(json) } over WebView2's web messages; the page's bridge adds
// `receive`, which gets every message the host posts.
constexpr wchar_t kBridgeScript[] = LR"JS((function () {
  "use strict";
  var webview = window.chrome && window.chrome.webview;
  if (!webview || window.__TOLK_NATIVE__) return;
  var post = webview.postMessage.bind(webview);
  var channel = {
    send: function (message) { post(String(message)); }
  };
  webview.addEventListener("message", function (event) {
    if (typeof channel.receive === "function") channel.receive(event.data);
  });
  Object.defineProperty(window, "__TOLK_NATIVE__", {
    value: channel, writable: false, configurable: false, enumerable: false
  });
})();
)JS";

using CreateEnvironmentFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using RuntimeVersionFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

struct Loader {
    CreateEnvironmentFunction create_environment;
    RuntimeVersionFunction runtime_version;
};

std::string hresult_text(HRESULT result) { return platform::win32::os_error_text(static_cast<DWORD>(result)); }

Result<std::filesystem::path> program_folder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return Error{"the program's own path is unknown: " + platform::win32::os_error_text(GetLastError())};
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path).parent_path();
        }
        path.resize(path.size() * 2);
    }
}

Result<Loader> load_loader() {
    auto folder = program_folder();
    if (!folder) return folder.error();
    const std::filesystem::path path = *folder / kLoaderName;
    // Its own dependencies from its folder and System32 only.
    HMODULE module =
        LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        return Error{fmt::format("{} could not be loaded from the program's folder: {}", to_utf8(kLoaderName),
                                 platform::win32::os_error_text(GetLastError()))};
    }
    Loader loader{
        reinterpret_cast<CreateEnvironmentFunction>(
            reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions"))),
        reinterpret_cast<RuntimeVersionFunction>(
            reinterpret_cast<void*>(GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")))};
    if (loader.create_environment == nullptr || loader.runtime_version == nullptr) {
        return Error{fmt::format("{} lacks the WebView2 entry points", to_utf8(kLoaderName))};
    }
    return loader;
}

// Whether this process can write a file in `folder` now (where it does not
// exist yet: in the nearest folder above it that does, where it would be
// made): after an E_FAIL of the web view's creation, tells a folder that
// cannot be written (read-only, a full disk, a folder of another account:
// WebView2Feedback #932) from a runtime that fails for a moment. Nothing is
// made; the probe file goes when its handle closes.
bool folder_writable(std::filesystem::path folder) {
    std::error_code error;
    while (!std::filesystem::is_directory(folder, error) && folder.has_relative_path()) folder = folder.parent_path();
    const std::filesystem::path probe = folder / L".tolk-write-check";
    HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL wrote = WriteFile(file, "x", 1, &written, nullptr);
    CloseHandle(file);
    return wrote && written == 1;
}

// Subscribes `function` to one of the web view's events (`add`, such as
// &ICoreWebView2::add_WebMessageReceived, whose handler interface has `iid`).
template <class Handler, class Args, class View, class Add, class Function>
void on(View* view, Add add, const IID& iid, Function function) {
    Handler* handler = Callback<Handler, ICoreWebView2*, Args*>::make(iid, std::move(function));
    EventRegistrationToken token{};
    (view->*add)(handler, &token);
    handler->Release();
}

// Timers of the window (SetTimer ids).
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT_PTR kDeadlineTimer = 2;
constexpr UINT_PTR kShowAnywayTimer = 3;
constexpr UINT_PTR kWakeTimer = 4;  // the web view woken after the window was shown
// The web view lost during a flash: the next round of creation, and the
// look at whether the flash has ended.
constexpr UINT_PTR kLostRetryTimer = 20;
constexpr UINT_PTR kLostFlashTimer = 21;
constexpr UINT kLostFlashInterval = 500;  // ms

// Everything of the running window; lives until the process ends.
class Host final : public WindowEvents {
public:
    Host(const WindowSettings& settings, CommandHandler commands, HWND window, Loader loader,
         std::filesystem::path data_folder)
        : window_(window),
          loader_(loader),
          data_folder_(std::move(data_folder)),
          actions_(window),
          page_(std::make_shared<WebViewPage>(window)),
          host_({std::string(kPageOrigin), settings.assets, kLogTarget}, std::move(commands), actions_, page_),
          later_(window),
          attempts_(new_attempts()),
          flash_(settings.flash) {
        if (settings.host_events) settings.host_events->connect(host_.window());
    }

    void resized(const RECT& client) override {
        if (controller_) controller_->put_Bounds(client);
    }
    void moved() override {
        if (controller_) controller_->NotifyParentWindowPositionChanged();
    }
    void shown(bool visible) override {
        visible_ = visible;
        if (controller_) controller_->put_IsVisible(visible ? TRUE : FALSE);
    }
    // The window took the keyboard focus (shown, activated again after
    // Alt+Tab, a click on its frame): the web view takes it on, so that keys
    // reach the page and not the window (WebView2Feedback #1541).
    void focused() override {
        if (controller_ && shown_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }
    void deliver_pending() override { page_->deliver_pending(); }
    void run_deferred() override { later_.run(); }
    void timer(UINT_PTR id) override {
        KillTimer(window_, id);
        if (id == kRetryTimer) {
            begin_attempt();
        } else if (id == kShowAnywayTimer) {
            if (!shown_) {
                log::warn(kLogTarget, "{} within {} ms; the window is shown all the same",
                          creating_ ? "the web view was not up" : "the page was not ready", kShowPageAnyway.count());
            }
            show();
        } else if (id == kWakeTimer) {
            wake_web_view();
        } else if (id == kDeadlineTimer && creating_) {
            ++generation_;  // what the late attempt still answers is ignored
            fail(attempts_.timed_out());
        } else if (id == kLostRetryTimer || id == kLostFlashTimer) {
            lost_timer(id);
        }
    }

    // Creates environment and controller, with retries, within the deadline.
    void start() {
        creating_ = true;
        attempts_ = new_attempts();
        SetTimer(window_, kDeadlineTimer, static_cast<UINT>(std::chrono::milliseconds(kCreationDeadline).count()),
                 nullptr);
        restart_show_anyway();
        begin_attempt();
    }

    const std::optional<std::string>& failure() const { return failure_; }

private:
    CreationAttempts new_attempts() const {
        return CreationAttempts(CreationAttempts::Clock::now(), to_utf8(data_folder_.wstring()),
                                [folder = data_folder_] { return folder_writable(folder); });
    }

    // (Re)starts the kShowPageAnyway after which the window is shown, ready or not.
    void restart_show_anyway() {
        if (!shown_) SetTimer(window_, kShowAnywayTimer, static_cast<UINT>(kShowPageAnyway.count()), nullptr);
    }

    // Shows the window, once, and wakes the web view in it in a later
    // message (kWakeTimer).
    void show() {
        if (shown_) return;
        shown_ = true;
        KillTimer(window_, kShowAnywayTimer);
        show_page_window(window_);
        // The elevated relaunch's consent prompt opens in front of it.
        platform::win32::set_prompt_owner(window_);
        SetTimer(window_, kWakeTimer, USER_TIMER_MINIMUM, nullptr);
    }

    // A web view made while its window had never been shown may stay blank
    // and deaf to the mouse once the window appears (WebView2Feedback #1077,
    // #4763); made invisible and visible again once the window is shown, it
    // draws. Not in the message that shows the window: made visible right
    // after its parent was shown, a web view may stay blank until something
    // repaints the window (#5673, where resizing did not help but any repaint
    // of the parent did). So it runs from a timer, after the show's own
    // messages: visibility, then bounds and position, then a repaint of the
    // window and its children. (Cloaking the window with DWMWA_CLOAK while
    // the page loads would make the web view in a window shown from the
    // start; but a cloaked window is still activated and in the task
    // switcher, and no test system short of real Windows can show it: Wine
    // keeps no cloaking.) Then the web view takes the keyboard focus: a
    // MoveFocus made while the window was hidden is lost when the window is
    // activated.
    void wake_web_view() {
        if (!controller_ || !shown_) return;
        controller_->put_IsVisible(FALSE);
        controller_->put_IsVisible(visible_ ? TRUE : FALSE);
        RECT client{};
        GetClientRect(window_, &client);
        controller_->put_Bounds(client);
        controller_->NotifyParentWindowPositionChanged();
        RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
        controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }

    // The page said it is ready: the window and the web view take its
    // background colour (kept for a web view made anew later), and the
    // window is shown.
    void page_ready(const PageReady& ready) {
        if (ready.background) {
            backdrop_ = ready.background;
            give_backdrop();
            set_window_backdrop(window_, RGB(backdrop_->red, backdrop_->green, backdrop_->blue));
        }
        if (!shown_) log::debug(kLogTarget, "the page is ready to be drawn: the window is shown");
        show();
    }

    // The web view's DefaultBackgroundColor: what it draws before the page's
    // first frame (ICoreWebView2Controller2, opaque colours only).
    void give_backdrop() {
        if (!backdrop_ || !controller_) return;
        ComPtr<ICoreWebView2Controller2> controller;
        const COREWEBVIEW2_COLOR colour{255, backdrop_->red, backdrop_->green, backdrop_->blue};
        if (FAILED(controller_->QueryInterface(IID_ICoreWebView2Controller2,
                                               reinterpret_cast<void**>(controller.GetAddressOf()))) ||
            FAILED(controller->put_DefaultBackgroundColor(colour))) {
            log::debug(kLogTarget, "the web view keeps its own backdrop (no ICoreWebView2Controller2)");
        }
    }

    void fail(std::string why) {
        if (stay_for_flash(why)) return;
        if (!failure_) failure_ = std::move(why);
        creating_ = false;
        PostQuitMessage(0);
    }

    void begin_attempt() {
        const unsigned generation = ++generation_;
        auto* handler = Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                 ICoreWebView2Environment*>::make(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                                                  [this, generation](HRESULT result, ICoreWebView2Environment* environment) {
                                                                      if (generation == generation_) environment_ready(result, environment);
                                                                      return S_OK;
                                                                  });
        const HRESULT started = loader_.create_environment(nullptr, data_folder_.c_str(), nullptr, handler);
        handler->Release();
        if (FAILED(started)) creation_failed("environment", started);
    }

    // After a failed step: again in a moment, or the end of the start.
    void creation_failed(std::string_view step, HRESULT result) {
        ++generation_;
        const auto delay = attempts_.after_failure(step, result, CreationAttempts::Clock::now());
        if (!delay) {
            fail(attempts_.failure());
            return;
        }
        log::warn(kLogTarget, "the web view's {} could not be created ({}); attempt {} follows", step,
                  hresult_text(result), attempts_.attempts());
        SetTimer(window_, kRetryTimer, static_cast<UINT>(delay->count()), nullptr);
    }

    void environment_ready(HRESULT result, ICoreWebView2Environment* environment) {
        if (FAILED(result) || environment == nullptr) {
            creation_failed("environment", FAILED(result) ? result : E_POINTER);
            return;
        }
        environment_ = environment;
        const unsigned generation = generation_;
        auto* handler =
            Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>::make(
                IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                [this, generation](HRESULT created, ICoreWebView2Controller* controller) {
                    if (generation == generation_) controller_ready(created, controller);
                    return S_OK;
                });
        const HRESULT asked = environment_->CreateCoreWebView2Controller(window_, handler);
        handler->Release();
        if (FAILED(asked)) creation_failed("controller", asked);
    }

    void controller_ready(HRESULT result, ICoreWebView2Controller* controller) {
        if (FAILED(result) || controller == nullptr) {
            creation_failed("controller", FAILED(result) ? result : E_POINTER);
            return;
        }
        ComPtr<ICoreWebView2> view;
        if (HRESULT got = controller->get_CoreWebView2(&view); FAILED(got)) {
            creation_failed("controller", got);
            return;
        }
        creating_ = false;
        KillTimer(window_, kDeadlineTimer);
        back_after_loss();
        controller_ = controller;
        configure(view.Get());
        subscribe(view.Get());
        page_->attach(view.Get());
        give_backdrop();

        RECT client{};
        GetClientRect(window_, &client);
        controller_->put_Bounds(client);
        controller_->put_IsVisible(visible_ ? TRUE : FALSE);
        // In a window shown already (a web view made anew), the focus goes
        // to it at once.
        if (shown_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        view_ = std::move(view);
        add_scripts();
    }

    // The bridge's script and the readiness script, in every document; the
    // page is opened once the runtime has acknowledged both: a script is
    // applied asynchronously, and a document created before its completion
    // handler ran may lack it ("ICoreWebView2::AddScriptToExecuteOnDocumentCreated").
    // Without the bridge the page could neither work nor say it is ready.
    void add_scripts() {
        const unsigned generation = generation_;
        scripts_pending_ = 2;
        for (const std::wstring& script : {std::wstring(kBridgeScript), to_wide(page_ready_document_script())}) {
            auto* handler = Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
                                     LPCWSTR>::make(IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                                                    [this, generation](HRESULT result, LPCWSTR) {
                                                        if (generation == generation_) script_added(result);
                                                        return S_OK;
                                                    });
            const HRESULT asked = view_->AddScriptToExecuteOnDocumentCreated(script.c_str(), handler);
            handler->Release();
            if (FAILED(asked)) {
                script_added(asked);
                return;
            }
        }
    }

    void script_added(HRESULT result) {
        if (scripts_pending_ == 0) return;  // failed already
        if (FAILED(result)) {
            scripts_pending_ = 0;
            fail("the page's scripts could not be added to the web view: " + hresult_text(result));
            return;
        }
        if (--scripts_pending_ > 0) return;
        // The page's time to get ready counts from here.
        restart_show_anyway();
        if (HRESULT navigated = view_->Navigate(to_wide(host_.entry_url()).c_str()); FAILED(navigated)) {
            fail("the page could not be opened: " + hresult_text(navigated));
        }
    }

    void configure(ICoreWebView2* view) {
        ComPtr<ICoreWebView2Settings> settings;
        if (HRESULT got = view->get_Settings(&settings); FAILED(got)) {
            log::error(kLogTarget, "the web view's settings could not be reached: {}", hresult_text(got));
        } else {
            for (const auto& choice : lock_down(settings.Get(), kDeveloperTools)) {
                if (!choice.applied) {
                    log::warn(kLogTarget, "the web view setting {} could not be set to {}", choice.name, choice.value);
                }
            }
        }
        // Files dragged onto the window are not opened by the page.
        ComPtr<ICoreWebView2Controller4> drop;
        if (FAILED(controller_->QueryInterface(IID_ICoreWebView2Controller4,
                                               reinterpret_cast<void**>(drop.GetAddressOf()))) ||
            FAILED(drop->put_AllowExternalDrop(FALSE))) {
            log::warn(kLogTarget, "external drops onto the web view could not be turned off");
        }
    }

    void subscribe(ICoreWebView2* view) {
        const std::wstring filter = to_wide(std::string(kPageOrigin) + "/*");
        view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        on<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2WebResourceRequestedEventArgs>(
            view, &ICoreWebView2::add_WebResourceRequested, IID_ICoreWebView2WebResourceRequestedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                return answer_resource_request(environment_.Get(), args, host_, SHCreateMemStream);
            });

        on<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2WebMessageReceivedEventArgs>(
            view, &ICoreWebView2::add_WebMessageReceived, IID_ICoreWebView2WebMessageReceivedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                return defer_web_message(args, host_, later_, [this](const PageReady& ready) { page_ready(ready); });
            });

        on<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2NavigationStartingEventArgs>(
            view, &ICoreWebView2::add_NavigationStarting, IID_ICoreWebView2NavigationStartingEventHandler,
            [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                LPWSTR uri = nullptr;
                args->get_Uri(&uri);
                if (!host_.allow_navigation(take_string(uri))) args->put_Cancel(TRUE);
                return S_OK;
            });

        on<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2NewWindowRequestedEventArgs>(
            view, &ICoreWebView2::add_NewWindowRequested, IID_ICoreWebView2NewWindowRequestedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                LPWSTR uri = nullptr;
                args->get_Uri(&uri);
                // Handled without a new web view: no window opens.
                if (!host_.allow_new_window(take_string(uri))) args->put_Handled(TRUE);
                return S_OK;
            });

        on<ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2PermissionRequestedEventArgs>(
            view, &ICoreWebView2::add_PermissionRequested, IID_ICoreWebView2PermissionRequestedEventHandler,
            [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
                static_assert(!PageHost::grant_permission());
                args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
                return S_OK;
            });

        ComPtr<ICoreWebView2_4> downloads;
        if (SUCCEEDED(view->QueryInterface(IID_ICoreWebView2_4, reinterpret_cast<void**>(downloads.GetAddressOf())))) {
            on<ICoreWebView2DownloadStartingEventHandler, ICoreWebView2DownloadStartingEventArgs>(
                downloads.Get(), &ICoreWebView2_4::add_DownloadStarting, IID_ICoreWebView2DownloadStartingEventHandler,
                [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                    // The page downloads nothing; nothing is saved on its behalf.
                    args->put_Cancel(TRUE);
                    log::warn(kLogTarget, "a download of the page was cancelled");
                    return S_OK;
                });
        } else {
            log::warn(kLogTarget, "this runtime cannot refuse downloads (no ICoreWebView2_4)");
        }

        on<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2NavigationCompletedEventArgs>(
            view, &ICoreWebView2::add_NavigationCompleted, IID_ICoreWebView2NavigationCompletedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
                BOOL success = TRUE;
                args->get_IsSuccess(&success);
                COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
                args->get_WebErrorStatus(&status);
                // A navigation the host cancelled ends here too.
                if (!success && status != COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED) {
                    log::error(kLogTarget, "loading the page failed (web error status {})", static_cast<int>(status));
                    // The runtime's error page is all there is to see: at once
                    // (not from inside the runtime's own event).
                    later_.defer([this] { show(); });
                }
                return S_OK;
            });

        on<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2ProcessFailedEventArgs>(
            view, &ICoreWebView2::add_ProcessFailed, IID_ICoreWebView2ProcessFailedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                args->get_ProcessFailedKind(&kind);
                const Recovery recovery = recovery_for(static_cast<int>(kind));
                log::error(kLogTarget, "a process of the web view failed (kind {}){}", static_cast<int>(kind),
                           recovery == Recovery::reload     ? ": the page is loaded again"
                           : recovery == Recovery::recreate ? ": the web view is created again"
                                                            : "");
                // Not from inside the runtime's own event.
                if (recovery != Recovery::none) later_.defer([this, recovery] { recover(recovery); });
                return S_OK;
            });
    }

    void recover(Recovery recovery) {
        if (recovery == Recovery::reload && view_) {
            if (HRESULT navigated = view_->Navigate(to_wide(host_.entry_url()).c_str()); FAILED(navigated)) {
                log::error(kLogTarget, "the page could not be loaded again: {}", hresult_text(navigated));
            }
            return;
        }
        if (recovery != Recovery::recreate || creating_) return;
        // The old web view is closed for good; its objects are let go.
        page_->attach(nullptr);
        if (controller_) controller_->Close();
        view_.Reset();
        controller_.Reset();
        environment_.Reset();
        start();
    }

    // ---- The web view lost during a flash ----
    // Ending the program would cut the flash off: while one runs, a web view
    // that cannot be made again keeps the program alive. The window says so
    // in its own words, creation starts again after a growing pause
    // (lost_web_view_pause), and the program ends as before (report,
    // message box, status 101) only once the flash has ended.
    bool stay_for_flash(const std::string& why) {
        if (!flash_.is_running()) return false;
        creating_ = false;
        KillTimer(window_, kDeadlineTimer);
        ++lost_rounds_;
        const auto pause = lost_web_view_pause(lost_rounds_);
        log::error(kLogTarget, "{} while a flash runs: the program stays until the flash has ended; "
                   "the web view is made again in {} s", why, pause.count() / 1000);
        lost_reason_ = why;
        show_lost_notice();
        SetTimer(window_, kLostRetryTimer, static_cast<UINT>(pause.count()), nullptr);
        SetTimer(window_, kLostFlashTimer, kLostFlashInterval, nullptr);
        return true;
    }

    void lost_timer(UINT_PTR id) {
        if (lost_rounds_ == 0) return;
        if (id == kLostFlashTimer) {
            if (flash_.is_running()) {
                SetTimer(window_, kLostFlashTimer, kLostFlashInterval, nullptr);
                return;
            }
            // Ended: no more waiting for the web view.
            KillTimer(window_, kLostRetryTimer);
            ++generation_;
            lost_rounds_ = 0;
            log::error(kLogTarget, "the flash has ended and the page could not be shown again: the program ends");
            fail(std::string(kLostWebView) + ": " + lost_reason_);
            return;
        }
        if (!creating_) start();
    }

    void show_lost_notice() {
        show();
        if (lost_notice_ != nullptr) return;
        RECT client{};
        GetClientRect(window_, &client);
        const int height = client.bottom - client.top;
        lost_notice_ = CreateWindowExW(
            0, L"STATIC",
            L"The window's page could not be shown again.\r\n\r\nThe firmware update goes on: do not unplug the "
            L"device.\r\nTOLK Updater closes when the update has ended.",
            WS_CHILD | WS_VISIBLE | SS_CENTER, 0, height / 3, client.right - client.left, height / 3, window_,
            nullptr, GetModuleHandleW(nullptr), nullptr);
        if (lost_notice_ == nullptr) {
            log::error(kLogTarget, "the notice could not be shown: {}", platform::win32::os_error_text(GetLastError()));
        }
    }

    void back_after_loss() {
        if (lost_rounds_ == 0) return;
        log::info(kLogTarget, "the web view is back after {} rounds", lost_rounds_);
        lost_rounds_ = 0;
        KillTimer(window_, kLostRetryTimer);
        KillTimer(window_, kLostFlashTimer);
        if (lost_notice_ != nullptr) DestroyWindow(lost_notice_);
        lost_notice_ = nullptr;
    }

    HWND window_;
    Loader loader_;
    std::filesystem::path data_folder_;
    Win32WindowActions actions_;
    std::shared_ptr<WebViewPage> page_;
    PageHost host_;
    DeferredWork later_;
    CreationAttempts attempts_;
    bool creating_ = false;
    unsigned generation_ = 0;  // of the creation attempt whose answers count
    bool visible_ = true;  // not minimised (a hidden window counts as visible: see the top)
    bool shown_ = false;
    int scripts_pending_ = 0;  // of the current web view, until it navigates
    std::optional<OpaqueColour> backdrop_;  // the page's background colour, once it said so
    ComPtr<ICoreWebView2Environment> environment_;
    ComPtr<ICoreWebView2Controller> controller_;
    ComPtr<ICoreWebView2> view_;
    std::optional<std::string> failure_;
    FlashGuard flash_;
    int lost_rounds_ = 0;  // rounds of creation since the web view was lost during a flash
    std::string lost_reason_;
    HWND lost_notice_ = nullptr;
};

// Forwards the window's events to the host, which exists only once the
// window does.
class LateEvents final : public WindowEvents {
public:
    void resized(const RECT& client) override {
        if (host) host->resized(client);
    }
    void moved() override {
        if (host) host->moved();
    }
    void shown(bool visible) override {
        if (host) host->shown(visible);
    }
    void focused() override {
        if (host) host->focused();
    }
    void deliver_pending() override {
        if (host) host->deliver_pending();
    }
    void run_deferred() override {
        if (host) host->run_deferred();
    }
    void timer(UINT_PTR id) override {
        if (host) host->timer(id);
    }
    Host* host = nullptr;
};

// How long a second copy waits for the first copy's window to be made.
constexpr DWORD kFirstWindowWaitMs = 5000;

// One window program per desktop session (platform/win32/single_instance.cpp):
// true when another copy holds the session's instance mutex; its window has
// then been asked to come to the front, and this copy ends with status 0.
// A mutex that cannot be made leaves this copy to start as if alone.
bool another_copy_runs() {
    auto claim = platform::win32::claim_instance();
    if (!claim) {
        log::warn(kLogTarget, "{}; the program starts all the same", claim.error().message);
        return false;
    }
    if (*claim == platform::win32::InstanceClaim::first) return false;
    if (bring_first_window_forward(kFirstWindowWaitMs)) {
        log::info(kLogTarget, "the program runs already in this session: its window was brought to the front");
    } else {
        log::warn(kLogTarget, "the program runs already in this session, but no window of it was found within {} ms",
                  kFirstWindowWaitMs);
    }
    return true;
}

}  // namespace
}  // namespace webview2

using namespace webview2;

Result<void> run_window(const WindowSettings& settings, CommandHandler commands) {
    if (another_copy_runs()) return success();
    // WebView2 needs a single-threaded apartment on the window's thread.
    if (HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(com)) {
        return Error{"COM could not be initialised: " + hresult_text(com)};
    }
    auto loader = load_loader();
    if (!loader) return loader.error();

    LPWSTR version = nullptr;
    const HRESULT found = loader->runtime_version(nullptr, &version);
    const std::string runtime = take_string(version);
    if (auto missing = runtime_lookup_failure(found, runtime)) return Error{*missing};
    log::info(kLogTarget, "WebView2 runtime {}", runtime);

    auto user = platform::make_process_user();
    auto data_folder = web_view_data_folder(*user, settings.data_folder);
    if (!data_folder) return data_folder.error();
    log::info(kLogTarget, "web view data folder {}", to_utf8(data_folder->path.wstring()));

    static LateEvents events;  // the window's, for the whole run
    auto window = create_page_window({to_wide(settings.title), settings.width, settings.height, to_wide(settings.app_id)},
                                     events, FlashWatch{settings.flash, settings.host_events});
    if (!window) return window.error();
    // Lives until the process ends.
    auto* host = new Host(settings, std::move(commands), *window, *loader, data_folder->path);
    events.host = host;
    host->start();

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // Only a start-up failure ends the loop; closing ends the process.
    events.host = nullptr;
    DestroyWindow(*window);
    return Error{host->failure().value_or("the window's message loop ended")};
}

void tell_start_failure(const Error& error) {
    const std::string text =
        error.message.starts_with(kLostWebView)
            ? "tolk-updater could not show its page again:\n\n" + error.message.substr(kLostWebView.size() + 2) +
                  "\n\nThe firmware update has ended. Start tolk-updater again to see the device's state."
        : error.message.starts_with(kRuntimeMissing)
            ? "tolk-updater needs the Microsoft Edge WebView2 Runtime, which is missing on this computer.\n\n"
              "Install the Evergreen Runtime from Microsoft:\n"
              "https://developer.microsoft.com/microsoft-edge/webview2/\n\n"
              "then start tolk-updater again."
            : "tolk-updater could not start:\n\n" + error.message;
    MessageBoxW(nullptr, to_wide(text).c_str(), L"tolk-updater", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

// The window takes its icon from the program's resources.
std::span<const std::uint8_t> application_icon_png() { return {}; }

}  // namespace tolk::shell
