/*
 * Carries the page's traffic through the window's thread. DeferredWork and WebViewPage each own a
 * PostedQueue and post one private window message when a push finds the queue not yet woken. The
 * window procedure later drains them with run() and deliver_pending(). defer_web_message turns
 * each WebMessageReceived into deferred work, diverting the readiness message to its own handler.
 * answer_resource_request serves each request from PageHost with a 200, 404 or 500 response.
 */
#include "shell/webview2/page_events.hpp"

#include <wrl/client.h>

#include <optional>
#include <string>

#include "log/log.hpp"
#include "platform/win32/win32.hpp"
#include "shell/webview2/win32_window.hpp"

namespace tolk::shell::webview2 {
namespace {

using Microsoft::WRL::ComPtr;
using platform::win32::to_utf8;
using platform::win32::to_wide;

constexpr std::string_view kLogTarget = "webview2";

}  // namespace

// Null gives an empty string and frees nothing. Otherwise the text is converted before
// CoTaskMemFree, since the conversion reads the buffer.
std::string take_string(LPWSTR text) {
    if (text == nullptr) return {};
    std::string converted = to_utf8(text);
    CoTaskMemFree(text);
    return converted;
}

void DeferredWork::defer(std::function<void()> work, std::size_t bytes) {
    switch (queue_.push(std::move(work), bytes)) {
    case PostedQueue<std::function<void()>>::Pushed::wake:
        // When the post fails, wake_failed clears the flag so that the next defer posts again.
        // Work already queued waits for that post.
        if (!PostMessageW(window_, kRunDeferredMessage, 0, 0)) {
            queue_.wake_failed();
            log::error(kLogTarget, "the window could not be woken for the page's messages: {}",
                       platform::win32::os_error_text(GetLastError()));
        }
        break;
    case PostedQueue<std::function<void()>>::Pushed::dropped_first:
        log::error(kLogTarget, "the page's messages wait beyond {} MiB: new ones are dropped",
                   kMaxDeferredBytes >> 20);
        break;
    // Later drops of a spell are silent here; run() logs their count when it next takes.
    default:
        break;
    }
}

void DeferredWork::run() {
    // Work that runs a message loop of its own (the consent prompt of the
    // elevated relaunch) may dispatch the next wake-up inside this loop:
    // that nested call leaves the new work to this one, behind the work
    // still waiting here, so that the order stays the order of arrival.
    if (running_) return;
    running_ = true;
    // Each take empties the queue, so work deferred while a batch runs is found by the next round.
    // The loop ends only on an empty take.
    for (;;) {
        auto taken = queue_.take();
        if (taken.dropped != 0) log::error(kLogTarget, "{} messages of the page were dropped", taken.dropped);
        if (taken.items.empty()) break;
        for (auto& work : taken.items) work();
    }
    running_ = false;
}

bool WebViewPage::deliver(const Json& message) {
    std::wstring text = to_wide(message_text(message));
    const std::size_t bytes = text.size() * sizeof(wchar_t);
    // The bound counts the wide text's bytes: a 60-character message counts 120 of the 4 MiB.
    switch (queue_.push(std::move(text), bytes)) {
    case PostedQueue<std::wstring>::Pushed::wake:
        if (!PostMessageW(window_, kDeliverMessage, 0, 0)) {
            queue_.wake_failed();
            log::error(kLogTarget, "the window could not be woken for messages to the page: {}",
                       platform::win32::os_error_text(GetLastError()));
        }
        return true;
    case PostedQueue<std::wstring>::Pushed::queued:
        return true;
    case PostedQueue<std::wstring>::Pushed::dropped_first:
        log::error(kLogTarget, "messages to the page wait beyond {} MiB: new ones are dropped",
                   kMaxPageQueueBytes >> 20);
        return false;
    case PostedQueue<std::wstring>::Pushed::dropped:
        return false;
    }
    return false;
}

void WebViewPage::deliver_pending() {
    auto taken = queue_.take();
    if (taken.dropped != 0) log::error(kLogTarget, "{} messages to the page were dropped", taken.dropped);
    // The queue was still taken, so it is empty and not woken, and the next push posts a wake-up
    // again.
    if (!view_) {
        if (!taken.items.empty()) {
            log::warn(kLogTarget, "{} messages to the page were dropped while its web view starts again",
                      taken.items.size());
        }
        return;
    }
    for (const auto& text : taken.items) {
        // A failed post loses only that message; the rest are still posted.
        const HRESULT posted = view_->PostWebMessageAsJson(text.c_str());
        if (FAILED(posted)) {
            log::error(kLogTarget, "a message to the page was lost: {}",
                       platform::win32::os_error_text(static_cast<DWORD>(posted)));
        }
    }
}

HRESULT defer_web_message(ICoreWebView2WebMessageReceivedEventArgs* args, PageHost& host, DeferredWork& later,
                          PageReadyHandler ready) {
    LPWSTR source = nullptr;
    // When get_Source gives nothing, source stays null and the address is empty.
    args->get_Source(&source);
    std::string source_uri = take_string(source);
    LPWSTR text = nullptr;
    std::optional<std::string> message;
    // TryGetWebMessageAsString fails for a message posted as JSON rather than as a string. message
    // then stays empty, and the host receives nullopt.
    if (SUCCEEDED(args->TryGetWebMessageAsString(&text))) message = take_string(text);
    if (message && host.is_page_uri(source_uri)) {
        if (auto page_ready = parse_page_ready(*message)) {
            // Readiness goes through the same queue as the other messages, so it runs in its turn
            // among them. It counts its text's length toward the bound.
            later.defer([ready = std::move(ready), page_ready = *page_ready] { ready(page_ready); }, message->size());
            return S_OK;
        }
    }
    const std::size_t bytes = source_uri.size() + (message ? message->size() : 0);
    later.defer(
        [&host, source_uri = std::move(source_uri), message = std::move(message)] {
            host.receive_message(source_uri, message ? std::optional<std::string_view>(*message) : std::nullopt);
        },
        bytes);
    return S_OK;
}

HRESULT answer_resource_request(ICoreWebView2Environment* environment,
                                ICoreWebView2WebResourceRequestedEventArgs* args, const PageHost& host,
                                MakeStream make_stream) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(&request))) return S_OK;
    LPWSTR uri = nullptr;
    request->get_Uri(&uri);
    const std::string url = take_string(uri);
    auto answer = host.answer_request(url);

    ComPtr<ICoreWebView2WebResourceResponse> response;
    HRESULT made = S_OK;
    if (!answer) {
        // No content for it: the web view gets an error status, never the network.
        made = environment->CreateWebResourceResponse(nullptr, 404, to_wide(answer.error().message).c_str(), L"",
                                                      &response);
    } else {
        std::string headers;
        // Headers are joined with CRLF between them and none after the last: two headers become
        // "A: x\r\nB: y".
        for (const auto& [name, value] : response_headers(*answer)) {
            if (!headers.empty()) headers += "\r\n";
            headers += name + ": " + value;
        }
        ComPtr<IStream> body;
        // Attach takes the stream's first reference without adding one, so body releases it
        // exactly once.
        body.Attach(make_stream(answer->body.data(), static_cast<UINT>(answer->body.size())));
        if (body) {
            made = environment->CreateWebResourceResponse(body.Get(), 200, L"OK", to_wide(headers).c_str(),
                                                          &response);
        } else {
            log::error(kLogTarget, "no stream for the answer to {} ({} bytes)", url, answer->body.size());
            made = environment->CreateWebResourceResponse(nullptr, 500, L"Internal Server Error", L"", &response);
        }
    }
    // Without a response nothing is put on the arguments, and the handler still returns S_OK.
    if (FAILED(made) || !response) {
        log::error(kLogTarget, "no response could be made for {}: {}", url,
                   platform::win32::os_error_text(static_cast<DWORD>(made)));
        return S_OK;
    }
    args->put_Response(response.Get());
    return S_OK;
}

}  // namespace tolk::shell::webview2
