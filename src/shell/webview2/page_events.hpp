// The web view's events that carry the page's requests and messages, as
// functions of their event arguments, so that tests reach them with fake
// arguments; and the window's queue of work put off out of web view handlers.
//
// No nested message loop inside a WebView2 handler: the runtime documents
// that a handler which runs a message loop of its own (a modal dialog,
// a COM call to another process, ShellExecute's "runas" consent, the
// system's window-move loop) can re-enter the web view and deadlock or
// reorder its events ("Threading model for WebView2 apps", re-entrancy).
// So a page message is not carried out in WebMessageReceived: it is queued
// and carried out from the window procedure, in arrival order, once the
// handler has returned. Everything the page's messages start (commands, the
// elevated relaunch, opening a link, window operations) runs from there.
#pragma once

#include <windows.h>

#include <wrl/client.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "WebView2.h"
#include "shell/page_host.hpp"
#include "shell/webview2/first_frame.hpp"
#include "shell/webview2/posted_queue.hpp"

namespace tolk::shell::webview2 {

// The text WebView2 hands over in a CoTaskMem string, as UTF-8; freed.
std::string take_string(LPWSTR text);

// Work for the window's thread, run from its window procedure
// (kRunDeferredMessage), in the order it was deferred. Bounded: the page's
// messages count with their length (kMaxDeferredBytes in all); work past the
// bound is dropped and logged.
inline constexpr std::size_t kMaxDeferredBytes = std::size_t{4} << 20;

class DeferredWork {
public:
    explicit DeferredWork(HWND window) : window_(window), queue_(kMaxDeferredBytes) {}

    // Any thread. `bytes`: what the work holds, for the bound.
    void defer(std::function<void()> work, std::size_t bytes = 1);
    // Window thread, for kRunDeferredMessage: runs the queued work, and what
    // is deferred meanwhile, until the queue is empty.
    void run();

private:
    HWND window_;
    bool running_ = false;
    PostedQueue<std::function<void()>> queue_;
};

// The way back into the page: messages wait in a queue until the window's
// message loop hands them to the web view, in the order they came. The
// thread that queues into an empty queue posts one kDeliverMessage; a
// failed post is logged (and the next message posts again). At most
// kMaxPageQueueBytes of message text wait: the page's thread is stuck if
// they do (a progress event is about 60 bytes, so the bound is tens of
// thousands of events). A message past the bound is dropped, logged once per
// spell, and deliver() answers false for it, as for a page that is gone.
// While the web view is being created anew (after its browser process
// ended) the messages that come due have no page and are dropped; the new
// page starts afresh.
inline constexpr std::size_t kMaxPageQueueBytes = std::size_t{4} << 20;

class WebViewPage final : public PageView {
public:
    explicit WebViewPage(HWND window) : window_(window), queue_(kMaxPageQueueBytes) {}

    // Window thread: from now on messages reach `view` (nullptr: nowhere).
    void attach(ICoreWebView2* view) { view_ = view; }

    bool deliver(const Json& message) override;
    // Window thread, for kDeliverMessage.
    void deliver_pending();

private:
    HWND window_;
    Microsoft::WRL::ComPtr<ICoreWebView2> view_;
    PostedQueue<std::wstring> queue_;
};

// What the host does with the page's readiness (first_frame.hpp).
using PageReadyHandler = std::function<void(const PageReady&)>;

// WebMessageReceived: the message and its document's address, handed to
// `host` from the window procedure later. The page's readiness message from
// a document of the page's origin goes to `ready` instead, from the window
// procedure too, in its turn among the page's messages.
HRESULT defer_web_message(ICoreWebView2WebMessageReceivedEventArgs* args, PageHost& host, DeferredWork& later,
                          PageReadyHandler ready);

// Makes the body stream of an answer (SHCreateMemStream: the stream keeps its
// own copy of the bytes); nullptr when it cannot.
using MakeStream = IStream* (*)(const BYTE* bytes, UINT size);

// WebResourceRequested: answers the request from `host` with a response made
// by `environment`: the file with status 200, "asset not found" with 404, and
// 500 when the answer's body stream cannot be made, so that no request of
// the page's origin ever falls through to the network.
HRESULT answer_resource_request(ICoreWebView2Environment* environment,
                                ICoreWebView2WebResourceRequestedEventArgs* args, const PageHost& host,
                                MakeStream make_stream);

}  // namespace tolk::shell::webview2
