#include "shell/webview2/win32_window.hpp"

#include <dwmapi.h>
#include <shellscalingapi.h>
#include <shobjidl.h>

#include <vector>

#include "common/app_id.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"

namespace tolk::shell::webview2 {
namespace {

constexpr wchar_t kWindowClass[] = L"tolk-updater.window";
// The logical pixel: 96 dots per inch.
constexpr int kBaseDpi = USER_DEFAULT_SCREEN_DPI;

// Frameless, non-resizable; the system menu and minimise box let the taskbar
// minimise, restore and close it.
constexpr DWORD kStyle = WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;

// Windows 11 draws a frameless pop-up window with square corners unless it
// asks for round ones ("Apply rounded corners in desktop apps for Windows
// 11"). The names come from newer SDK headers than mingw-w64's.
constexpr DWORD kWindowCornerPreference = 33;  // DWMWA_WINDOW_CORNER_PREFERENCE
constexpr int kRoundCorners = 2;               // DWMWCP_ROUND

int scaled(int logical, UINT dpi) { return MulDiv(logical, static_cast<int>(dpi), kBaseDpi); }

struct WindowState {
    WindowEvents* events;
    WindowSpec spec;
    FlashWatch watch;
    bool blocking_shutdown = false;  // the shutdown block reason is set
};

constexpr std::string_view kLogTarget = "webview2";

// A close asked for (WM_CLOSE, the page's window.close): ends the process
// unless a flash runs and the close is not confirmed.
void close_asked(const WindowState& state, bool confirmed) {
    static const HostEvents no_page;
    if (close_now(state.watch.flash, state.watch.page ? *state.watch.page : no_page, confirmed, kLogTarget)) {
        end_process();
    }
}

// The shutdown block reason follows the flash.
void watch_flash(HWND window, WindowState& state) {
    const bool running = state.watch.flash.is_running();
    if (running == state.blocking_shutdown) return;
    if (running) {
        if (!ShutdownBlockReasonCreate(window, kFlashBlockReason)) {
            log::warn(kLogTarget, "the shutdown block reason could not be set: {}",
                      platform::win32::os_error_text(GetLastError()));
        }
    } else {
        ShutdownBlockReasonDestroy(window);
    }
    state.blocking_shutdown = running;
}

// activate_message(): a second copy of the program was started.
void come_forward(HWND window) {
    // Not shown yet: show_page_window brings it to the front when it is.
    if (!IsWindowVisible(window)) return;
    if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
    SetForegroundWindow(window);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* state = reinterpret_cast<WindowState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == activate_message() && message != 0) {
        come_forward(window);
        return 0;
    }
    switch (message) {
    case WM_NCCREATE: {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        break;
    }
    case WM_SIZE:
        if (state == nullptr) return 0;
        // A minimised web view is told so: it stops rendering and lowers its
        // processes' priority until the window is restored.
        if (wparam == SIZE_MINIMIZED) {
            state->events->shown(false);
        } else {
            RECT client{};
            GetClientRect(window, &client);
            state->events->resized(client);
            state->events->shown(true);
            // Restored from the taskbar: the activation came while the
            // window was still minimised, which gives nobody the focus.
            if (wparam == SIZE_RESTORED) state->events->focused();
        }
        return 0;
    case WM_ACTIVATE: {
        // DefWindowProc gives the focus to the window itself (then
        // WM_SETFOCUS); activated again by Alt+Tab, a click on the taskbar or
        // a second copy's start, the page takes it on even when the window
        // had it already.
        const LRESULT result = DefWindowProcW(window, message, wparam, lparam);
        if (state != nullptr && LOWORD(wparam) != WA_INACTIVE && HIWORD(wparam) == 0) state->events->focused();
        return result;
    }
    case WM_MOVE:
        // The runtime places its own pop-ups (select lists, tooltips) and
        // tells assistive technology where the page is from this.
        if (state != nullptr) state->events->moved();
        return 0;
    case WM_TIMER:
        if (state != nullptr && wparam == kFlashWatchTimer) {
            watch_flash(window, *state);
        } else if (state != nullptr) {
            state->events->timer(wparam);
        }
        return 0;
    case WM_QUERYENDSESSION:
        if (state != nullptr && state->watch.flash.is_running()) {
            watch_flash(window, *state);
            log::warn(kLogTarget, "the session is asked to end while a flash runs: refused");
            return FALSE;
        }
        return TRUE;
    case WM_ENDSESSION:
        // The system ends the process once this returns.
        if (state != nullptr && wparam != FALSE && state->watch.flash.is_running()) {
            log::warn(kLogTarget, "the session ends during a flash: the flash is cut off");
            state->watch.flash.abandon("session ended");
        }
        return 0;
    case WM_SETFOCUS:
        // Activation gives the focus to the window itself (DefWindowProc's
        // WM_ACTIVATE); the host hands it on to the web view.
        if (state != nullptr) state->events->focused();
        return 0;
    case kRunDeferredMessage:
        if (state != nullptr) state->events->run_deferred();
        return 0;
    case WM_DPICHANGED: {
        // The system's suggestion keeps the window where the user put it.
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case kDeliverMessage:
        if (state != nullptr) state->events->deliver_pending();
        return 0;
    case kStartDragMessage:
        begin_move(window);
        return 0;
    case WM_CLOSE:
        if (state == nullptr) end_process();
        close_asked(*state, false);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

Json monitor_json(HMONITOR monitor) {
    if (monitor == nullptr) return nullptr;
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(monitor, &info)) return nullptr;
    UINT dpi = kBaseDpi;
    UINT dpi_y = kBaseDpi;
    if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi, &dpi_y))) dpi = kBaseDpi;
    return {{"name", platform::win32::to_utf8(info.szDevice)},
            {"position", {{"x", info.rcMonitor.left}, {"y", info.rcMonitor.top}}},
            {"size", {{"width", info.rcMonitor.right - info.rcMonitor.left},
                      {"height", info.rcMonitor.bottom - info.rcMonitor.top}}},
            {"scale_factor", static_cast<double>(dpi) / kBaseDpi}};
}

bool apps_use_dark_theme() {
    DWORD light = 1;
    DWORD size = sizeof light;
    const LSTATUS status =
        RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
    return status == ERROR_SUCCESS && light == 0;
}

}  // namespace

[[noreturn]] void end_process() { platform::win32::end_process_now(0); }

UINT activate_message() {
    static const UINT message = RegisterWindowMessageW((platform::win32::to_wide(kAppId) + L".activate").c_str());
    return message;
}

bool bring_first_window_forward(DWORD wait_ms) {
    const ULONGLONG deadline = GetTickCount64() + wait_ms;
    for (;;) {
        if (HWND first = FindWindowW(kWindowClass, nullptr); first != nullptr) {
            DWORD process = 0;
            GetWindowThreadProcessId(first, &process);
            // This process was just started by the person, so it may take
            // the foreground; it hands that right on ("AllowSetForegroundWindow").
            if (process != 0) AllowSetForegroundWindow(process);
            return PostMessageW(first, activate_message(), 0, 0) != FALSE;
        }
        if (GetTickCount64() >= deadline) return false;
        Sleep(100);
    }
}

Result<HWND> create_page_window(const WindowSpec& spec, WindowEvents& events, FlashWatch watch) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    if (!spec.app_id.empty()) {
        // Without it the taskbar groups the window by the program's path:
        // not worth failing the start for.
        if (HRESULT set = SetCurrentProcessExplicitAppUserModelID(spec.app_id.c_str()); FAILED(set)) {
            log::warn("webview2", "the application user model ID could not be set: {}",
                      platform::win32::os_error_text(static_cast<DWORD>(set)));
        }
    }
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    window_class.lpszClassName = kWindowClass;
    window_class.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                       GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
    window_class.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                         GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return Error{"the window class could not be registered: " + platform::win32::os_error_text(GetLastError())};
    }

    // Sized for the primary monitor's DPI first; corrected below once the
    // window knows its own monitor.
    const POINT origin{0, 0};
    const HMONITOR primary = MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(primary, &monitor);
    const UINT system_dpi = GetDpiForSystem();
    const int width = scaled(spec.width, system_dpi);
    const int height = scaled(spec.height, system_dpi);
    const RECT& area = monitor.rcWork;
    const int x = area.left + ((area.right - area.left) - width) / 2;
    const int y = area.top + ((area.bottom - area.top) - height) / 2;

    const bool watching = static_cast<bool>(watch.flash.running);
    auto* state = new WindowState{&events, spec, std::move(watch)};  // lives as long as the process
    HWND window = CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, spec.title.c_str(), kStyle, x, y, width, height,
                                  nullptr, nullptr, instance, state);
    if (window == nullptr) {
        const DWORD code = GetLastError();
        delete state;
        return Error{"the window could not be created: " + platform::win32::os_error_text(code)};
    }
    // An unelevated second copy may post to an elevated first one.
    if (!ChangeWindowMessageFilterEx(window, activate_message(), MSGFLT_ALLOW, nullptr)) {
        log::debug("webview2", "the window does not let other copies' activation through: {}",
                   platform::win32::os_error_text(GetLastError()));
    }
    // Earlier Windows versions refuse the attribute (E_INVALIDARG): their
    // corners stay square, as every window's there.
    if (HRESULT set = DwmSetWindowAttribute(window, kWindowCornerPreference, &kRoundCorners, sizeof kRoundCorners);
        FAILED(set)) {
        log::debug("webview2", "the window keeps the system's corners: {}",
                   platform::win32::os_error_text(static_cast<DWORD>(set)));
    }
    const UINT dpi = GetDpiForWindow(window);
    if (dpi != 0 && dpi != system_dpi) {
        const int w = scaled(spec.width, dpi);
        const int h = scaled(spec.height, dpi);
        SetWindowPos(window, nullptr, area.left + ((area.right - area.left) - w) / 2,
                     area.top + ((area.bottom - area.top) - h) / 2, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    if (watching) SetTimer(window, kFlashWatchTimer, kFlashWatchInterval, nullptr);
    return window;
}

void show_page_window(HWND window) {
    ShowWindow(window, SW_SHOWNORMAL);
    SetForegroundWindow(window);
}

void set_window_backdrop(HWND window, COLORREF colour) {
    // The window is its class's only one. (Deleting the stock brush it had
    // at first does nothing.)
    const LONG_PTR previous =
        SetClassLongPtrW(window, GCLP_HBRBACKGROUND, reinterpret_cast<LONG_PTR>(CreateSolidBrush(colour)));
    if (previous != 0) DeleteObject(reinterpret_cast<HGDIOBJ>(previous));
    InvalidateRect(window, nullptr, TRUE);
}

void begin_move(HWND window) {
    const int button = GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
    if ((GetAsyncKeyState(button) & 0x8000) == 0) return;  // released already: nothing to move
    POINT cursor{};
    GetCursorPos(&cursor);
    // The web view holds the mouse; the system's move loop takes it over.
    ReleaseCapture();
    SendMessageW(window, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(cursor.x, cursor.y));
}

void Win32WindowActions::close(bool confirmed) {
    const auto* state = reinterpret_cast<const WindowState*>(GetWindowLongPtrW(window_, GWLP_USERDATA));
    if (state == nullptr) end_process();
    close_asked(*state, confirmed);
}

void Win32WindowActions::start_dragging() { PostMessageW(window_, kStartDragMessage, 0, 0); }

Result<void> Win32WindowActions::open_url(const std::string& url) { return platform::open_link(url); }

Json Win32WindowActions::property(std::string_view name) {
    RECT frame{};
    GetWindowRect(window_, &frame);
    RECT client{};
    GetClientRect(window_, &client);
    POINT inner{0, 0};
    ClientToScreen(window_, &inner);
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_STYLE));
    auto size = [](LONG width, LONG height) { return Json{{"width", width}, {"height", height}}; };
    auto position = [](LONG x, LONG y) { return Json{{"x", x}, {"y", y}}; };

    if (name == "scale_factor") return static_cast<double>(GetDpiForWindow(window_)) / kBaseDpi;
    if (name == "inner_size") return size(client.right - client.left, client.bottom - client.top);
    if (name == "outer_size") return size(frame.right - frame.left, frame.bottom - frame.top);
    if (name == "inner_position") return position(inner.x, inner.y);
    if (name == "outer_position") return position(frame.left, frame.top);
    if (name == "is_fullscreen") return false;  // never made full screen
    if (name == "is_minimized") return IsIconic(window_) != FALSE;
    if (name == "is_maximized") return IsZoomed(window_) != FALSE;
    if (name == "is_focused") return GetForegroundWindow() == window_;
    if (name == "is_decorated") return (style & WS_CAPTION) == WS_CAPTION;
    if (name == "is_resizable") return (style & WS_THICKFRAME) != 0;
    // The window's configuration: maximizable, minimizable and closable.
    if (name == "is_maximizable" || name == "is_minimizable" || name == "is_closable") return true;
    if (name == "is_visible") return IsWindowVisible(window_) != FALSE;
    if (name == "title") {
        std::wstring title(static_cast<std::size_t>(GetWindowTextLengthW(window_)) + 1, L'\0');
        title.resize(static_cast<std::size_t>(GetWindowTextW(window_, title.data(), static_cast<int>(title.size()))));
        return platform::win32::to_utf8(title);
    }
    if (name == "current_monitor") return monitor_json(MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST));
    if (name == "primary_monitor") {
        const POINT origin{0, 0};
        return monitor_json(MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY));
    }
    if (name == "available_monitors") {
        std::vector<HMONITOR> monitors;
        EnumDisplayMonitors(
            nullptr, nullptr,
            [](HMONITOR monitor, HDC, LPRECT, LPARAM list) -> BOOL {
                reinterpret_cast<std::vector<HMONITOR>*>(list)->push_back(monitor);
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&monitors));
        Json all = Json::array();
        for (HMONITOR monitor : monitors) all.push_back(monitor_json(monitor));
        return all;
    }
    if (name == "theme") return apps_use_dark_theme() ? "dark" : "light";
    return nullptr;
}

}  // namespace tolk::shell::webview2
