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
//   is a start-up failure whose report names it; tell_start_failure() then
//   shows a message box saying where to get it, since a program of the
//   graphical subsystem has no console to show the report.
// - The profile lives in %LOCALAPPDATA%\com.tolk.ui.
// - The page's private origin is https://tolk.localhost: requests under it
//   are answered by a WebResourceRequested filter on that origin only.
// - Bridge messages travel as web messages: the page posts strings through
//   window.chrome.webview; answers and events come back with
//   PostWebMessageAsJson, always queued through the window's message loop so
//   that they keep their order and come from any thread.
// - Release builds turn off the default context menu, the developer tools,
//   zoom (keys and pinch), the status bar, the browser's own keys (reload,
//   print, find, back and forward) and swipe navigation.
#include <windows.h>

#include <shlwapi.h>
#include <wrl/client.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "WebView2.h"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"
#include "shell/webview2/com_callback.hpp"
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
// The start of the report when no runtime is installed.
constexpr std::string_view kRuntimeMissing = "the Microsoft Edge WebView2 Runtime is not installed";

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

// The text WebView2 hands over in a CoTaskMem string, as UTF-8; freed.
std::string take_string(LPWSTR text) {
    if (text == nullptr) return {};
    std::string converted = to_utf8(text);
    CoTaskMemFree(text);
    return converted;
}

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

// Subscribes `function` to one of the web view's events (`add`, such as
// &ICoreWebView2::add_WebMessageReceived, whose handler interface has `iid`).
template <class Handler, class Args, class Add, class Function>
void on(ICoreWebView2* view, Add add, const IID& iid, Function function) {
    Handler* handler = Callback<Handler, ICoreWebView2*, Args*>::make(iid, std::move(function));
    EventRegistrationToken token{};
    (view->*add)(handler, &token);
    handler->Release();
}

// The way back into the page: messages wait in a queue until the window's
// message loop hands them to the web view, in the order they came.
class WebViewPage final : public PageView {
public:
    explicit WebViewPage(HWND window) : window_(window) {}

    // Window thread: from now on messages reach `view`.
    void attach(ComPtr<ICoreWebView2> view) {
        view_ = std::move(view);
        open_.store(true);
    }

    bool deliver(const Json& message) override {
        if (!open_.load()) return false;
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(to_wide(message_text(message)));
        }
        PostMessageW(window_, kDeliverMessage, 0, 0);
        return true;
    }

    // Window thread.
    void deliver_pending() {
        std::deque<std::wstring> ready;
        {
            std::lock_guard lock(mutex_);
            ready.swap(pending_);
        }
        for (const auto& text : ready) {
            const HRESULT posted = view_->PostWebMessageAsJson(text.c_str());
            if (FAILED(posted)) log::error(kLogTarget, "a message to the page was lost: {}", hresult_text(posted));
        }
    }

private:
    HWND window_;
    ComPtr<ICoreWebView2> view_;
    std::atomic<bool> open_{false};
    std::mutex mutex_;
    std::deque<std::wstring> pending_;
};

// Everything of the running window; lives until the process ends.
class Host final : public WindowEvents {
public:
    Host(const WindowSettings& settings, CommandHandler commands, HWND window)
        : window_(window),
          actions_(window),
          page_(std::make_shared<WebViewPage>(window)),
          host_({std::string(kPageOrigin), settings.assets, kLogTarget}, std::move(commands), actions_, page_) {}

    void resized(const RECT& client) override {
        if (controller_) controller_->put_Bounds(client);
    }
    void deliver_pending() override { page_->deliver_pending(); }

    // Start-up steps after the window exists; a failure ends the loop.
    HRESULT start(const Loader& loader, const std::filesystem::path& profile) {
        auto* handler = Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                 ICoreWebView2Environment*>::make(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                                                  [this](HRESULT result, ICoreWebView2Environment* environment) {
                                                                      return environment_ready(result, environment);
                                                                  });
        const HRESULT started = loader.create_environment(nullptr, profile.c_str(), nullptr, handler);
        handler->Release();
        return started;
    }

    const std::optional<std::string>& failure() const { return failure_; }

private:
    void fail(std::string why) {
        if (!failure_) failure_ = std::move(why);
        PostQuitMessage(0);
    }

    HRESULT environment_ready(HRESULT result, ICoreWebView2Environment* environment) {
        if (FAILED(result) || environment == nullptr) {
            fail("the WebView2 environment could not be created: " + hresult_text(result));
            return S_OK;
        }
        environment_ = environment;
        auto* handler =
            Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>::make(
                IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                [this](HRESULT created, ICoreWebView2Controller* controller) {
                    return controller_ready(created, controller);
                });
        const HRESULT asked = environment_->CreateCoreWebView2Controller(window_, handler);
        handler->Release();
        if (FAILED(asked)) fail("the web view could not be created: " + hresult_text(asked));
        return S_OK;
    }

    HRESULT controller_ready(HRESULT result, ICoreWebView2Controller* controller) {
        if (FAILED(result) || controller == nullptr) {
            fail("the web view could not be created: " + hresult_text(result));
            return S_OK;
        }
        controller_ = controller;
        ComPtr<ICoreWebView2> view;
        if (HRESULT got = controller_->get_CoreWebView2(&view); FAILED(got)) {
            fail("the web view could not be reached: " + hresult_text(got));
            return S_OK;
        }
        configure(view.Get());
        subscribe(view.Get());
        page_->attach(view);

        RECT client{};
        GetClientRect(window_, &client);
        controller_->put_Bounds(client);
        controller_->put_IsVisible(TRUE);
        if (HRESULT navigated = view->Navigate(to_wide(host_.entry_url()).c_str()); FAILED(navigated)) {
            fail("the page could not be opened: " + hresult_text(navigated));
            return S_OK;
        }
        controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        view_ = std::move(view);
        return S_OK;
    }

    static void configure(ICoreWebView2* view) {
        ComPtr<ICoreWebView2Settings> settings;
        if (FAILED(view->get_Settings(&settings))) return;
        settings->put_IsWebMessageEnabled(TRUE);
#ifdef NDEBUG
        settings->put_AreDefaultContextMenusEnabled(FALSE);
        settings->put_AreDevToolsEnabled(FALSE);
        settings->put_IsZoomControlEnabled(FALSE);
        settings->put_IsStatusBarEnabled(FALSE);
        ComPtr<ICoreWebView2Settings3> keys;
        if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3, reinterpret_cast<void**>(keys.GetAddressOf())))) {
            keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);  // reload, print, find, back, forward, zoom keys
        }
        ComPtr<ICoreWebView2Settings5> pinch;
        if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings5, reinterpret_cast<void**>(pinch.GetAddressOf())))) {
            pinch->put_IsPinchZoomEnabled(FALSE);
        }
        ComPtr<ICoreWebView2Settings6> swipe;
        if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings6, reinterpret_cast<void**>(swipe.GetAddressOf())))) {
            swipe->put_IsSwipeNavigationEnabled(FALSE);
        }
#endif
    }

    void subscribe(ICoreWebView2* view) {
        view->AddScriptToExecuteOnDocumentCreated(kBridgeScript, nullptr);

        const std::wstring filter = to_wide(std::string(kPageOrigin) + "/*");
        view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        on<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2WebResourceRequestedEventArgs>(
            view, &ICoreWebView2::add_WebResourceRequested, IID_ICoreWebView2WebResourceRequestedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { return answer_request(args); });

        on<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2WebMessageReceivedEventArgs>(
            view, &ICoreWebView2::add_WebMessageReceived, IID_ICoreWebView2WebMessageReceivedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                LPWSTR source = nullptr;
                args->get_Source(&source);
                const std::string source_uri = take_string(source);
                LPWSTR text = nullptr;
                if (FAILED(args->TryGetWebMessageAsString(&text))) {
                    host_.receive_message(source_uri, std::nullopt);
                    return S_OK;
                }
                host_.receive_message(source_uri, take_string(text));
                return S_OK;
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

        on<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2NavigationCompletedEventArgs>(
            view, &ICoreWebView2::add_NavigationCompleted, IID_ICoreWebView2NavigationCompletedEventHandler,
            [](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
                BOOL success = TRUE;
                args->get_IsSuccess(&success);
                COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
                args->get_WebErrorStatus(&status);
                // A navigation the host cancelled ends here too.
                if (!success && status != COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED) {
                    log::error(kLogTarget, "loading the page failed (web error status {})", static_cast<int>(status));
                }
                return S_OK;
            });

        on<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2ProcessFailedEventArgs>(
            view, &ICoreWebView2::add_ProcessFailed, IID_ICoreWebView2ProcessFailedEventHandler,
            [](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                args->get_ProcessFailedKind(&kind);
                log::error(kLogTarget, "a process of the web view failed (kind {})", static_cast<int>(kind));
                return S_OK;
            });
    }

    HRESULT answer_request(ICoreWebView2WebResourceRequestedEventArgs* args) {
        ComPtr<ICoreWebView2WebResourceRequest> request;
        if (FAILED(args->get_Request(&request))) return S_OK;
        LPWSTR uri = nullptr;
        request->get_Uri(&uri);
        auto answer = host_.answer_request(take_string(uri));

        ComPtr<ICoreWebView2WebResourceResponse> response;
        if (!answer) {
            // No content for it: the web view gets an error status, never the network.
            environment_->CreateWebResourceResponse(nullptr, 404, to_wide(answer.error().message).c_str(), L"",
                                                    &response);
        } else {
            std::string headers;
            for (const auto& [name, value] : response_headers(*answer)) {
                if (!headers.empty()) headers += "\r\n";
                headers += name + ": " + value;
            }
            // The stream keeps its own copy of the bytes.
            ComPtr<IStream> body;
            body.Attach(SHCreateMemStream(answer->body.data(), static_cast<UINT>(answer->body.size())));
            if (!body) return E_OUTOFMEMORY;
            environment_->CreateWebResourceResponse(body.Get(), 200, L"OK", to_wide(headers).c_str(), &response);
        }
        if (response) args->put_Response(response.Get());
        return S_OK;
    }

    HWND window_;
    Win32WindowActions actions_;
    std::shared_ptr<WebViewPage> page_;
    PageHost host_;
    ComPtr<ICoreWebView2Environment> environment_;
    ComPtr<ICoreWebView2Controller> controller_;
    ComPtr<ICoreWebView2> view_;
    std::optional<std::string> failure_;
};

// Forwards the window's events to the host, which exists only once the
// window does.
class LateEvents final : public WindowEvents {
public:
    void resized(const RECT& client) override {
        if (host) host->resized(client);
    }
    void deliver_pending() override {
        if (host) host->deliver_pending();
    }
    Host* host = nullptr;
};

}  // namespace
}  // namespace webview2

using namespace webview2;

Result<void> run_window(const WindowSettings& settings, CommandHandler commands) {
    // WebView2 needs a single-threaded apartment on the window's thread.
    if (HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(com)) {
        return Error{"COM could not be initialised: " + hresult_text(com)};
    }
    auto loader = load_loader();
    if (!loader) return loader.error();

    LPWSTR version = nullptr;
    const HRESULT found = loader->runtime_version(nullptr, &version);
    const std::string runtime = take_string(version);
    if (FAILED(found) || runtime.empty()) {
        return Error{fmt::format("{} ({})", kRuntimeMissing, FAILED(found) ? hresult_text(found) : "no version found")};
    }
    log::info(kLogTarget, "WebView2 runtime {}", runtime);

    auto state = platform::user_state_folder();
    if (!state) return state.error();
    const std::filesystem::path profile = *state / settings.data_folder;

    static LateEvents events;  // the window's, for the whole run
    auto window = create_page_window({to_wide(settings.title), settings.width, settings.height}, events);
    if (!window) return window.error();
    auto* host = new Host(settings, std::move(commands), *window);  // lives until the process ends
    events.host = host;

    if (HRESULT started = host->start(*loader, profile); FAILED(started)) {
        DestroyWindow(*window);
        return Error{"the WebView2 environment could not be created: " + hresult_text(started)};
    }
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
        error.message.starts_with(kRuntimeMissing)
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
