// The Windows window of the page: one frameless, non-resizable top-level
// window, sized in logical pixels for the DPI of its monitor (the program is
// per-monitor DPI aware, v2, by its manifest), and the page's permitted
// window operations on it.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "shell/closing.hpp"
#include "shell/window_ops.hpp"

namespace tolk::shell::webview2 {

// Messages of the window's own, posted to it.
inline constexpr UINT kDeliverMessage = WM_APP + 1;    // bridge messages wait for the page
inline constexpr UINT kStartDragMessage = WM_APP + 2;  // the page asked to move the window
inline constexpr UINT kRunDeferredMessage = WM_APP + 3;  // work put off out of a web view handler

struct WindowSpec {
    std::wstring title;
    int width;   // inner size, logical pixels
    int height;
    // The process's application user model ID (taskbar grouping, jump
    // lists, notifications), set before the window exists; empty: none.
    std::wstring app_id;
};

// What the window tells its owner; called on the window's thread, from its
// window procedure (never inside a web view callback).
class WindowEvents {
public:
    virtual ~WindowEvents() = default;
    virtual void resized(const RECT& client) = 0;  // the web view fills the client area
    virtual void moved() = 0;                      // the window's position on the screen changed
    virtual void shown(bool visible) = 0;          // minimised (false) or restored (true)
    // The keyboard focus should be in the page now: the window took it itself
    // (WM_SETFOCUS), was activated and is not minimised (WM_ACTIVATE), or was
    // restored from minimised (WM_SIZE, SIZE_RESTORED).
    virtual void focused() = 0;
    virtual void deliver_pending() = 0;            // kDeliverMessage arrived
    virtual void run_deferred() = 0;               // kRunDeferredMessage arrived
    virtual void timer(UINT_PTR id) = 0;           // a timer of SetTimer(window, id, ...) is due
};

// What the window does while a flash runs (shell/closing.hpp):
// - a close (WM_CLOSE: Alt+F4, the taskbar, SC_CLOSE through DefWindowProc,
//   another program; the page's window.close through Win32WindowActions)
//   sends the page window:close_requested instead of closing;
// - the end of the session is refused (WM_QUERYENDSESSION answers FALSE),
//   and the window carries the shutdown block reason kFlashBlockReason,
//   set and removed as the flash starts and ends (looked at every
//   kFlashWatchInterval);
// - a session that ends all the same (WM_ENDSESSION with TRUE) records the
//   flash as cut off ("session ended") before the system ends the process.
struct FlashWatch {
    FlashGuard flash;
    std::shared_ptr<const HostEvents> page;
};
inline constexpr wchar_t kFlashBlockReason[] = L"A firmware update is running";
inline constexpr UINT kFlashWatchInterval = 500;  // ms
// The window's own timer for it (the owner's timers have small ids).
inline constexpr UINT_PTR kFlashWatchTimer = 0x7F01;

// Creates the window, centred on the primary monitor's work area (Windows
// chooses no position for a frameless pop-up window: CW_USEDEFAULT would put
// it in the screen's top-left corner), with the program's icon (resource 1)
// and no frame; hidden, until show_page_window. `events` must outlive
// the window. Closing it (Alt+F4, the taskbar) ends the process with status
// 0, unless a flash runs (FlashWatch).
Result<HWND> create_page_window(const WindowSpec& spec, WindowEvents& events, FlashWatch watch = {});

// Shows the window and brings it to the front.
void show_page_window(HWND window);

// One window per desktop session. The message a second copy posts to the
// first copy's window (RegisterWindowMessageW of "<application ID>.activate"):
// the window restores itself when minimised and comes to the front; a
// window not shown yet comes to the front when it is shown. The window lets
// it through from processes of lower integrity (ChangeWindowMessageFilterEx):
// an unelevated second copy reaches an elevated first one.
UINT activate_message();

// For the second copy: finds the first copy's page window (by its class),
// waiting up to `wait` for it to be made, hands it the right to take the
// foreground (AllowSetForegroundWindow for its process) and posts it
// activate_message(). False when no such window appeared.
bool bring_first_window_forward(DWORD wait_ms);

// Fills the window's background with `colour` from now on (where the web
// view does not cover it, and before it has drawn).
void set_window_backdrop(HWND window, COLORREF colour);

// Ends the process at once with status 0 (platform::win32::end_process_now:
// standard streams flushed, no DLL detach code).
[[noreturn]] void end_process();

// The page's window operations on `window`.
class Win32WindowActions final : public WindowActions {
public:
    explicit Win32WindowActions(HWND window) : window_(window) {}

    // Ends the process with status 0; while a flash runs only when
    // `confirmed` (else the page is asked: the window's FlashWatch).
    void close(bool confirmed) override;
    // Starts the system's own move of the window while the left button is
    // held (posted, so that the move loop runs outside the web view's callback).
    void start_dragging() override;
    Result<void> open_url(const std::string& url) override;
    Json property(std::string_view name) override;

private:
    HWND window_;
};

// Runs the system's move loop for `window` from the cursor's position, if
// the (logical) left mouse button is down. For kStartDragMessage.
void begin_move(HWND window);

}  // namespace tolk::shell::webview2
