// The thread that created the environment (the "UI thread" of the WebView2
// threading model): every WebView2 object belongs to it, and every completion
// and event handler runs on it, through its message loop.
// Documented in "Threading model for WebView2 apps"
// (learn.microsoft.com/microsoft-edge/webview2/concepts/threading-model).
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>

namespace tolk::webview2_standin {

class UiThread {
public:
    // On the thread that becomes the UI thread: a hidden message-only window
    // of that thread receives the work posted from other threads.
    UiThread();
    ~UiThread();
    UiThread(const UiThread&) = delete;
    UiThread& operator=(const UiThread&) = delete;

    bool is_current() const { return GetCurrentThreadId() == thread_; }
    DWORD id() const { return thread_; }

    // From any thread: runs `work` on the UI thread when its message loop
    // next dispatches, in the order of the calls.
    void post(std::function<void()> work);
    // Runs `work` on the UI thread every `period_ms`.
    void every(UINT period_ms, std::function<void()> work);

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void run_posted();

    DWORD thread_;
    HWND window_ = nullptr;
    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
    std::function<void()> periodic_;
};

}  // namespace tolk::webview2_standin
