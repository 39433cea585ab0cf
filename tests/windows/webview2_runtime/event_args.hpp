// The arguments of the events the stand-in raises, and the request and
// response of WebResourceRequested: plain holders of what the event carries
// and of what the handler sets (reference pages of each interface on
// learn.microsoft.com/microsoft-edge/webview2/reference/win32/).
#pragma once

#include <windows.h>

#include <wrl/client.h>

#include <string>

#include "WebView2.h"
#include "com_object.hpp"

namespace tolk::webview2_standin {

using Microsoft::WRL::ComPtr;

// Raised for each binding call from the main frame of a page. It holds the frame's address and the
// JSON text of the message.
class WebMessageArgs final : public ComObject<ICoreWebView2WebMessageReceivedEventArgs> {
public:
    static constexpr std::string_view kInterface = "ICoreWebView2WebMessageReceivedEventArgs";
    WebMessageArgs(std::wstring source, std::string json);
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override;
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* value) override;
    // The message when it is a JSON string, else E_INVALIDARG.
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override;

private:
    std::wstring source_;
    // UTF-8 JSON text, kept unparsed until TryGetWebMessageAsString.
    std::string json_;
};

// Raised while a top-level document request is paused. Afterwards the raiser reads cancelled() to
// decide whether to fail or continue the request.
class NavigationStartingArgs final : public ComObject<ICoreWebView2NavigationStartingEventArgs> {
public:
    static constexpr std::string_view kInterface = "ICoreWebView2NavigationStartingEventArgs";
    NavigationStartingArgs(std::wstring uri, UINT64 id);
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override;
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override;
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override;
    HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders** headers) override;
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override;
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override;
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override;
    // True once any handler has put a nonzero Cancel. The last put wins.
    bool cancelled() const { return cancel_ != FALSE; }

private:
    std::wstring uri_;
    // Taken from the web view's own counter, which starts at 1 for each view.
    UINT64 id_;
    BOOL cancel_ = FALSE;
};

// Fixed at construction, with no setters: success, error status and the id of the navigation that
// started it.
class NavigationCompletedArgs final : public ComObject<ICoreWebView2NavigationCompletedEventArgs> {
public:
    static constexpr std::string_view kInterface = "ICoreWebView2NavigationCompletedEventArgs";
    NavigationCompletedArgs(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, UINT64 id);
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override;
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override;
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override;

private:
    // False for a cancelled or refused navigation, and true when the page's load event fired.
    bool success_;
    COREWEBVIEW2_WEB_ERROR_STATUS status_;
    UINT64 id_;
};

// Raised when the page opens a new window. Only Handled is modelled, so a handler can refuse the
// window but cannot supply one.
class NewWindowArgs final : public ComObject<ICoreWebView2NewWindowRequestedEventArgs> {
public:
    static constexpr std::string_view kInterface = "ICoreWebView2NewWindowRequestedEventArgs";
    NewWindowArgs(std::wstring uri, bool user_initiated);
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override;
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) override;
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) override;
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override;
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override;
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override;
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override;
    HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures** features) override;
    // True once any handler has put a nonzero Handled. The raiser then closes the new window's
    // page target.
    bool handled() const { return handled_ != FALSE; }

private:
    std::wstring uri_;
    // Taken from the page's window-open event: whether a user gesture opened it.
    bool user_initiated_;
    BOOL handled_ = FALSE;
};

// Implements the second version of the interface, which also serves the first. Its frame list is
// not modelled.
class ProcessFailedArgs final : public ComObject<ICoreWebView2ProcessFailedEventArgs2> {
public:
    static constexpr std::string_view kInterface = "ICoreWebView2ProcessFailedEventArgs2";
    ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind, COREWEBVIEW2_PROCESS_FAILED_REASON reason, int exit_code);
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override;
    HRESULT STDMETHODCALLTYPE get_Reason(COREWEBVIEW2_PROCESS_FAILED_REASON* reason) override;
    HRESULT STDMETHODCALLTYPE get_ExitCode(int* code) override;
    HRESULT STDMETHODCALLTYPE get_ProcessDescription(LPWSTR* description) override;
    HRESULT STDMETHODCALLTYPE get_FrameInfosForFailedProcess(ICoreWebView2FrameInfoCollection** frames) override;

private:
    COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
    COREWEBVIEW2_PROCESS_FAILED_REASON reason_;
    // The exit code is -1 for a detected renderer crash. Otherwise it is the value in the
    // requested failure.
    int exit_code_;
};

// A read-only view of a paused request: address (including any fragment) and method. Its body and
// headers are not modelled, and neither are any setters.
class ResourceRequest final : public ComObject<ICoreWebView2WebResourceRequest> {
public:
    static constexpr std::string_view kInterface = "ICoreWebView2WebResourceRequest";
    ResourceRequest(std::wstring uri, std::wstring method);
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override;
    HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) override;
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override;
    HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) override;
    HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override;
    HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override;
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) override;

private:
    std::wstring uri_;
    std::wstring method_;
};

// What CreateWebResourceResponse makes.
class ResourceResponse final : public ComObject<ICoreWebView2WebResourceResponse> {
public:
    static constexpr std::string_view kInterface = "ICoreWebView2WebResourceResponse";
    // Every argument is kept as passed. Reason and headers arrive already swapped from null to
    // empty.
    ResourceResponse(IStream* content, int status, std::wstring reason, std::wstring headers);
    HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override;
    HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override;
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** headers) override;
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override;
    HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override;
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override;
    HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override;

    // Read by the fulfilling code. The status is not range-checked and is sent as the response
    // code unchanged.
    int status() const { return status_; }
    const std::wstring& reason() const { return reason_; }
    // "Name: value" lines separated by CR LF, as given.
    const std::wstring& headers() const { return headers_; }
    // The whole content, read from the stream.
    std::string read_content() const;

private:
    // May be null, which sends an empty body.
    ComPtr<IStream> content_;
    int status_;
    std::wstring reason_;
    std::wstring headers_;
};

// Raised for a paused request that matches a filter, when at least one handler is registered. It
// carries the request and the resource context of its type.
class ResourceRequestedArgs final : public ComObject<ICoreWebView2WebResourceRequestedEventArgs> {
public:
    static constexpr std::string_view kInterface = "ICoreWebView2WebResourceRequestedEventArgs";
    ResourceRequestedArgs(ComPtr<ResourceRequest> request, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context);
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override;
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override;
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override;
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override;
    HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override;
    // The response the handler set, when it is one of ours.
    ResourceResponse* response() const { return response_.Get(); }

private:
    // The raiser keeps its own reference to the request. This one keeps it alive for the handler.
    ComPtr<ResourceRequest> request_;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
    // Null until a handler puts one. When it is null the raiser continues the request unchanged,
    // and otherwise it fulfils the request with it.
    ComPtr<ResourceResponse> response_;
};

}  // namespace tolk::webview2_standin
