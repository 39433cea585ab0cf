#include "event_args.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tolk::webview2_standin {
namespace {

// Gives out a string the caller owns. A null out pointer gives E_POINTER. A null copy from
// co_string means the allocation failed and gives E_OUTOFMEMORY. An empty string still gets a
// one-character buffer that holds only the terminator.
HRESULT hand_out(LPWSTR* out, std::wstring_view text) {
    if (out == nullptr) return E_POINTER;
    *out = co_string(text);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Scalar version, used for BOOL, the WebView2 enums, UINT64 and int. Both arguments must deduce
// the same Value, so bool members are passed in as TRUE or FALSE. A wide string literal does not
// fit this template and falls to the string overload above.
template <class Value>
HRESULT hand_out(Value* out, Value value) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
}

}  // namespace

// The source is the page address at the time the message arrived. The JSON is the payload text
// exactly as the page sent it.
WebMessageArgs::WebMessageArgs(std::wstring source, std::string json)
    : ComObject({IID_ICoreWebView2WebMessageReceivedEventArgs}), source_(std::move(source)), json_(std::move(json)) {}
HRESULT WebMessageArgs::get_Source(LPWSTR* value) {
    STANDIN_UI_THREAD_ONLY();
    return hand_out(value, source_);
}
HRESULT WebMessageArgs::get_WebMessageAsJson(LPWSTR* value) {
    STANDIN_UI_THREAD_ONLY();
    // The UTF-8 text is converted to UTF-16 afresh on every call.
    return hand_out(value, to_wide(json_));
}
// The out value is set to null first, so every failure leaves it null. The text is parsed with
// exceptions off, so text that is not JSON fails the is_string test just like an object does. For
// example, a json_ of "hi" in quotes gives L"hi", and {"a":1} gives E_INVALIDARG.
HRESULT WebMessageArgs::TryGetWebMessageAsString(LPWSTR* value) {
    STANDIN_UI_THREAD_ONLY();
    if (value == nullptr) return E_POINTER;
    *value = nullptr;
    const auto parsed = nlohmann::json::parse(json_, nullptr, false);
    if (!parsed.is_string()) return E_INVALIDARG;
    return hand_out(value, to_wide(parsed.get<std::string>()));
}

// The id is the web view's navigation counter for this navigation. Cancel starts out FALSE.
NavigationStartingArgs::NavigationStartingArgs(std::wstring uri, UINT64 id)
    : ComObject({IID_ICoreWebView2NavigationStartingEventArgs}), uri_(std::move(uri)), id_(id) {}
HRESULT NavigationStartingArgs::get_Uri(LPWSTR* uri) {
    STANDIN_UI_THREAD_ONLY();
    return hand_out(uri, uri_);
}
HRESULT NavigationStartingArgs::get_IsUserInitiated(BOOL*) { STANDIN_NOT_MODELLED(); }
HRESULT NavigationStartingArgs::get_IsRedirected(BOOL*) { STANDIN_NOT_MODELLED(); }
HRESULT NavigationStartingArgs::get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) { STANDIN_NOT_MODELLED(); }
// Reports the latest value any handler put. It stays FALSE until one does.
HRESULT NavigationStartingArgs::get_Cancel(BOOL* cancel) {
    STANDIN_UI_THREAD_ONLY();
    return hand_out(cancel, cancel_);
}
// Any nonzero BOOL is stored as given. The raiser reads it through cancelled() after every handler
// has run.
HRESULT NavigationStartingArgs::put_Cancel(BOOL cancel) {
    STANDIN_UI_THREAD_ONLY();
    cancel_ = cancel;
    return S_OK;
}
HRESULT NavigationStartingArgs::get_NavigationId(UINT64* id) {
    STANDIN_UI_THREAD_ONLY();
    return hand_out(id, id_);
}

// The status is the error kind when success is false. The successful load path passes the UNKNOWN
// status.
NavigationCompletedArgs::NavigationCompletedArgs(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, UINT64 id)
    : ComObject({IID_ICoreWebView2NavigationCompletedEventArgs}), success_(success), status_(status), id_(id) {}
HRESULT NavigationCompletedArgs::get_IsSuccess(BOOL* success) {
    STANDIN_UI_THREAD_ONLY();
    // Converts the stored bool to TRUE or FALSE to fit the scalar hand_out.
    return hand_out(success, success_ ? TRUE : FALSE);
}
HRESULT NavigationCompletedArgs::get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) {
    STANDIN_UI_THREAD_ONLY();
    return hand_out(status, status_);
}
HRESULT NavigationCompletedArgs::get_NavigationId(UINT64* id) {
    STANDIN_UI_THREAD_ONLY();
    return hand_out(id, id_);
}

// The uri and user_initiated values come from the page's window-open event.
NewWindowArgs::NewWindowArgs(std::wstring uri, bool user_initiated)
    : ComObject({IID_ICoreWebView2NewWindowRequestedEventArgs}), uri_(std::move(uri)), user_initiated_(user_initiated) {}
HRESULT NewWindowArgs::get_Uri(LPWSTR* uri) {
    STANDIN_UI_THREAD_ONLY();
    return hand_out(uri, uri_);
}
// A new window of the host's own making is not modelled: only Handled.
HRESULT NewWindowArgs::put_NewWindow(ICoreWebView2*) { STANDIN_NOT_MODELLED(); }
HRESULT NewWindowArgs::get_NewWindow(ICoreWebView2**) { STANDIN_NOT_MODELLED(); }
// Stored as given. The raiser reads it through handled() after the handlers, and a handled request
// closes the window Chromium has opened.
HRESULT NewWindowArgs::put_Handled(BOOL handled) {
    STANDIN_UI_THREAD_ONLY();
    handled_ = handled;
    return S_OK;
}
HRESULT NewWindowArgs::get_Handled(BOOL* handled) {
    STANDIN_UI_THREAD_ONLY();
    return hand_out(handled, handled_);
}
HRESULT NewWindowArgs::get_IsUserInitiated(BOOL* value) {
    STANDIN_UI_THREAD_ONLY();
    return hand_out(value, user_initiated_ ? TRUE : FALSE);
}
HRESULT NewWindowArgs::GetDeferral(ICoreWebView2Deferral**) { STANDIN_NOT_MODELLED(); }
HRESULT NewWindowArgs::get_WindowFeatures(ICoreWebView2WindowFeatures**) { STANDIN_NOT_MODELLED(); }

// Both interface IIDs are listed, so the object answers for the first version of the interface as
// well as the second.
ProcessFailedArgs::ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind, COREWEBVIEW2_PROCESS_FAILED_REASON reason,
                                     int exit_code)
    : ComObject({IID_ICoreWebView2ProcessFailedEventArgs, IID_ICoreWebView2ProcessFailedEventArgs2}),
      kind_(kind),
      reason_(reason),
      exit_code_(exit_code) {}
HRESULT ProcessFailedArgs::get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) {
    STANDIN_UI_THREAD_ONLY();
    return hand_out(kind, kind_);
}
HRESULT ProcessFailedArgs::get_Reason(COREWEBVIEW2_PROCESS_FAILED_REASON* reason) {
    STANDIN_UI_THREAD_ONLY();
    return hand_out(reason, reason_);
}
HRESULT ProcessFailedArgs::get_ExitCode(int* code) {
    STANDIN_UI_THREAD_ONLY();
    return hand_out(code, exit_code_);
}
HRESULT ProcessFailedArgs::get_ProcessDescription(LPWSTR* description) {
    STANDIN_UI_THREAD_ONLY();
    // The description is always an empty string, allocated like any other.
    return hand_out(description, L"");
}
HRESULT ProcessFailedArgs::get_FrameInfosForFailedProcess(ICoreWebView2FrameInfoCollection**) { STANDIN_NOT_MODELLED(); }

ResourceRequest::ResourceRequest(std::wstring uri, std::wstring method)
    : ComObject({IID_ICoreWebView2WebResourceRequest}), uri_(std::move(uri)), method_(std::move(method)) {}
HRESULT ResourceRequest::get_Uri(LPWSTR* uri) {
    STANDIN_UI_THREAD_ONLY();
    return hand_out(uri, uri_);
}
HRESULT ResourceRequest::put_Uri(LPCWSTR) { STANDIN_NOT_MODELLED(); }
HRESULT ResourceRequest::get_Method(LPWSTR* method) {
    STANDIN_UI_THREAD_ONLY();
    return hand_out(method, method_);
}
HRESULT ResourceRequest::put_Method(LPCWSTR) { STANDIN_NOT_MODELLED(); }
HRESULT ResourceRequest::get_Content(IStream**) { STANDIN_NOT_MODELLED(); }
HRESULT ResourceRequest::put_Content(IStream*) { STANDIN_NOT_MODELLED(); }
HRESULT ResourceRequest::get_Headers(ICoreWebView2HttpRequestHeaders**) { STANDIN_NOT_MODELLED(); }

// The ComPtr holds its own reference to the stream. A null content is allowed and reads back as no
// bytes.
ResourceResponse::ResourceResponse(IStream* content, int status, std::wstring reason, std::wstring headers)
    : ComObject({IID_ICoreWebView2WebResourceResponse}),
      content_(content),
      status_(status),
      reason_(std::move(reason)),
      headers_(std::move(headers)) {}
HRESULT ResourceResponse::get_Content(IStream** content) {
    STANDIN_UI_THREAD_ONLY();
    return hand_over(content_.Get(), content);
}
// Replaces the stream, and null is allowed. It is read only when the response is fulfilled.
HRESULT ResourceResponse::put_Content(IStream* content) {
    STANDIN_UI_THREAD_ONLY();
    content_ = content;
    return S_OK;
}
HRESULT ResourceResponse::get_Headers(ICoreWebView2HttpResponseHeaders**) { STANDIN_NOT_MODELLED(); }
HRESULT ResourceResponse::get_StatusCode(int* status) {
    STANDIN_UI_THREAD_ONLY();
    return hand_out(status, status_);
}
HRESULT ResourceResponse::put_StatusCode(int status) {
    STANDIN_UI_THREAD_ONLY();
    status_ = status;
    return S_OK;
}
HRESULT ResourceResponse::get_ReasonPhrase(LPWSTR* reason) {
    STANDIN_UI_THREAD_ONLY();
    return hand_out(reason, reason_);
}
// A null phrase is stored as an empty string, which leaves the phrase out of the fulfilled
// response.
HRESULT ResourceResponse::put_ReasonPhrase(LPCWSTR reason) {
    STANDIN_UI_THREAD_ONLY();
    reason_ = reason != nullptr ? reason : L"";
    return S_OK;
}

// Reads the stream from offset 0 in 64 KiB chunks. It stops at the first read that returns no
// bytes or fails, and bytes from a failing read are still appended. For example, 150000 bytes come
// as reads of 65536, 65536 and 18928, then one read of 0. The Seek result is not checked.
std::string ResourceResponse::read_content() const {
    std::string bytes;
    if (!content_) return bytes;
    // From the start, whatever the stream's position was.
    LARGE_INTEGER start{};
    content_->Seek(start, STREAM_SEEK_SET, nullptr);
    char chunk[64 * 1024];
    for (;;) {
        ULONG read = 0;
        const HRESULT result = content_->Read(chunk, sizeof chunk, &read);
        bytes.append(chunk, read);
        if (FAILED(result) || read == 0) break;
    }
    return bytes;
}

// The response starts out empty. It stays that way unless a handler puts one of this program's own
// responses.
ResourceRequestedArgs::ResourceRequestedArgs(ComPtr<ResourceRequest> request, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
    : ComObject({IID_ICoreWebView2WebResourceRequestedEventArgs}), request_(std::move(request)), context_(context) {}
HRESULT ResourceRequestedArgs::get_Request(ICoreWebView2WebResourceRequest** request) {
    STANDIN_UI_THREAD_ONLY();
    return hand_over(request_.Get(), request);
}
HRESULT ResourceRequestedArgs::get_Response(ICoreWebView2WebResourceResponse** response) {
    STANDIN_UI_THREAD_ONLY();
    return hand_over(response_.Get(), response);
}
// Only a ResourceResponse made by CreateWebResourceResponse is accepted, because fulfilling needs
// its stream, status and headers. Any other non-null implementation gives E_INVALIDARG and leaves
// the stored response as it was. Null clears it.
HRESULT ResourceRequestedArgs::put_Response(ICoreWebView2WebResourceResponse* response) {
    STANDIN_UI_THREAD_ONLY();
    // Responses come from CreateWebResourceResponse, that is from us.
    auto* ours = dynamic_cast<ResourceResponse*>(response);
    if (response != nullptr && ours == nullptr) return E_INVALIDARG;
    response_ = ours;
    return S_OK;
}
// There is no deferral, so a handler must put its response before it returns. The raiser looks at
// response() right after the handlers.
HRESULT ResourceRequestedArgs::GetDeferral(ICoreWebView2Deferral**) { STANDIN_NOT_MODELLED(); }
HRESULT ResourceRequestedArgs::get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) {
    STANDIN_UI_THREAD_ONLY();
    return hand_out(context, context_);
}

}  // namespace tolk::webview2_standin
