/*
 * Runs queued callbacks and one periodic callback on the thread that built the object, through a
 * hidden message-only window. Any thread may call post, which queues work under the mutex and
 * posts a wake message. The window procedure runs the queue when the owning thread's message loop
 * dispatches that message.
 */
#include "ui_thread.hpp"

#include <utility>

namespace tolk::webview2_standin {
namespace {

constexpr wchar_t kClassName[] = L"tolk.webview2-standin.ui";
constexpr UINT kRunPosted = WM_APP + 1;
constexpr UINT_PTR kTimer = 1;

}  // namespace

UiThread::UiThread() : thread_(GetCurrentThreadId()) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = kClassName;
    RegisterClassExW(&window_class);  // fails harmlessly when registered already
    // Passing this as the create parameter lets procedure store the object pointer during
    // WM_NCCREATE.
    window_ = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, window_class.hInstance, this);
}

UiThread::~UiThread() {
    if (window_ != nullptr) DestroyWindow(window_);
}

void UiThread::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(work));
    }
    // Each post sends one message, but one drain takes every queued item, so later messages may
    // find an empty queue and return at once.
    PostMessageW(window_, kRunPosted, 0, 0);
}

void UiThread::every(UINT period_ms, std::function<void()> work) {
    periodic_ = std::move(work);
    // Reusing the same timer id replaces any earlier period rather than adding a second timer.
    SetTimer(window_, kTimer, period_ms, nullptr);
}

void UiThread::run_posted() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            if (posted_.empty()) return;
            // The lock is released before work runs, so work may call post without deadlocking.
            work = std::move(posted_.front());
            posted_.pop_front();
        }
        work();
    }
}

LRESULT CALLBACK UiThread::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    // Messages that arrive before WM_NCCREATE find no stored pointer and go to DefWindowProcW.
    auto* self = reinterpret_cast<UiThread*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && message == kRunPosted) {
        self->run_posted();
        return 0;
    }
    if (self != nullptr && message == WM_TIMER && wparam == kTimer) {
        if (self->periodic_) self->periodic_();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace tolk::webview2_standin
