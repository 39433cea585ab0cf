// Fakes of the WebView2 objects that the window host's event functions take
// (settings, event arguments, a request, the environment's response
// factory), written against the SDK's header. They live on the test's stack:
// reference counts are kept but nothing deletes itself. Methods a test does
// not need answer E_NOTIMPL.
#pragma once

#include <windows.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "WebView2.h"

namespace tolk::shell::webview2::test {

// IUnknown for `Interface` and the interfaces it derives from, named by IID.
template <class Interface>
class FakeCom : public Interface {
public:
    // Each IID in `iids` must be `Interface` or an interface it derives from, because
    // QueryInterface hands out the same `Interface*` for every one of them.
    explicit FakeCom(std::vector<IID> iids) : iids_(std::move(iids)) {}
    virtual ~FakeCom() = default;

    // Every answered IID yields the same pointer, which works because each listed interface is a
    // base in the single inheritance chain of `Interface`. IUnknown is matched inside the loop, so
    // an object built with an empty list answers nothing.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        for (const IID& answered : iids_) {
            if (IsEqualIID(iid, answered) || IsEqualIID(iid, IID_IUnknown)) {
                *object = static_cast<Interface*>(this);
                // The caller gets its own reference, so code under test that releases what it
                // queried leaves `references` back where it started.
                AddRef();
                return S_OK;
            }
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    // Release only counts down and never deletes, because the fakes are stack or member objects
    // whose lifetime the test controls.
    ULONG STDMETHODCALLTYPE Release() override { return --references; }

    // Starts at 1 for the test's own reference. After the code under test returns, a value of 1
    // shows that its AddRef and Release calls balanced.
    ULONG references = 1;

private:
    std::vector<IID> iids_;
};

// Returns a string the way WebView2 hands strings out, so the code under test can free it with
// CoTaskMemFree. The terminator is copied too: L"ab" takes 3 wide characters, which is 6 bytes.
inline LPWSTR co_task_string(const std::wstring& text) {
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    std::copy(text.c_str(), text.c_str() + text.size() + 1, copy);
    return copy;
}

// Settings of a runtime that has ICoreWebView2Settings up to `newest`
// (1 to 9); records every value put.
class FakeSettings final : public FakeCom<ICoreWebView2Settings9> {
public:
    // `newest` caps which settings interfaces QueryInterface answers, which models an older
    // runtime.
    explicit FakeSettings(int newest) : FakeCom(iids_up_to(newest)) {}
    // Keyed by property name as spelled in the macro, for example values["IsScriptEnabled"] after
    // put_IsScriptEnabled(TRUE). A test reads this map to see what the code under test put.
    std::map<std::string, BOOL> values;

// The getter fails with E_NOTIMPL until the property has been put, so a test can tell an untouched
// setting from one set to FALSE.
#define TOLK_FAKE_BOOL(Property)                                                      \
    HRESULT STDMETHODCALLTYPE get_##Property(BOOL* value) override {                \
        auto found = values.find(#Property);                                           \
        if (found == values.end()) return E_NOTIMPL;                                   \
        *value = found->second;                                                        \
        return S_OK;                                                                   \
    }                                                                                  \
    HRESULT STDMETHODCALLTYPE put_##Property(BOOL value) override {                  \
        values[#Property] = value;                                                     \
        return S_OK;                                                                   \
    }
    TOLK_FAKE_BOOL(IsScriptEnabled)
    TOLK_FAKE_BOOL(IsWebMessageEnabled)
    TOLK_FAKE_BOOL(AreDefaultScriptDialogsEnabled)
    TOLK_FAKE_BOOL(IsStatusBarEnabled)
    TOLK_FAKE_BOOL(AreDevToolsEnabled)
    TOLK_FAKE_BOOL(AreDefaultContextMenusEnabled)
    TOLK_FAKE_BOOL(AreHostObjectsAllowed)
    TOLK_FAKE_BOOL(IsZoomControlEnabled)
    TOLK_FAKE_BOOL(IsBuiltInErrorPageEnabled)
    TOLK_FAKE_BOOL(AreBrowserAcceleratorKeysEnabled)
    TOLK_FAKE_BOOL(IsPasswordAutosaveEnabled)
    TOLK_FAKE_BOOL(IsGeneralAutofillEnabled)
    TOLK_FAKE_BOOL(IsPinchZoomEnabled)
    TOLK_FAKE_BOOL(IsSwipeNavigationEnabled)
    TOLK_FAKE_BOOL(IsReputationCheckingRequired)
    TOLK_FAKE_BOOL(IsNonClientRegionSupportEnabled)
#undef TOLK_FAKE_BOOL
    HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR*) override { return E_NOTIMPL; }
    // Only the boolean properties are modelled; the user agent and the PDF toolbar items answer
    // E_NOTIMPL.
    HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_HiddenPdfToolbarItems(COREWEBVIEW2_PDF_TOOLBAR_ITEMS*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_HiddenPdfToolbarItems(COREWEBVIEW2_PDF_TOOLBAR_ITEMS) override { return E_NOTIMPL; }

private:
    static std::vector<IID> iids_up_to(int newest) {
        const IID all[] = {IID_ICoreWebView2Settings,  IID_ICoreWebView2Settings2, IID_ICoreWebView2Settings3,
                           IID_ICoreWebView2Settings4, IID_ICoreWebView2Settings5, IID_ICoreWebView2Settings6,
                           IID_ICoreWebView2Settings7, IID_ICoreWebView2Settings8, IID_ICoreWebView2Settings9};
        // Takes the first `newest` entries. With 3, Settings, Settings2 and Settings3 are
        // answered, and a query for ICoreWebView2Settings4 gets E_NOINTERFACE.
        return std::vector<IID>(all, all + newest);
    }
};

// A message that a document posted.
class FakeWebMessage final : public FakeCom<ICoreWebView2WebMessageReceivedEventArgs> {
public:
    // A `text` of nullopt models a message that was posted as something other than a string.
    FakeWebMessage(std::wstring source, std::optional<std::wstring> text)
        : FakeCom({IID_ICoreWebView2WebMessageReceivedEventArgs}), source_(std::move(source)), text_(std::move(text)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override {
        *value = co_task_string(source_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR*) override { return E_NOTIMPL; }
    // Each call returns a fresh CoTaskMemAlloc copy, which the caller owns.
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override {
        if (!text_) return E_INVALIDARG;  // as documented for a message that is not a string
        *value = co_task_string(*text_);
        return S_OK;
    }

private:
    std::wstring source_;
    // Empty when the message is not a string; TryGetWebMessageAsString then fails instead of
    // returning text.
    std::optional<std::wstring> text_;
};

// A request that only knows its URI, which is returned by the event arguments below.
class FakeRequest final : public FakeCom<ICoreWebView2WebResourceRequest> {
public:
    explicit FakeRequest(std::wstring uri) : FakeCom({IID_ICoreWebView2WebResourceRequest}), uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = co_task_string(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Content(IStream**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders**) override { return E_NOTIMPL; }

private:
    std::wstring uri_;
};

// A response as the environment made it.
class FakeResponse final : public FakeCom<ICoreWebView2WebResourceResponse> {
public:
    // Fields are filled by FakeEnvironment::CreateWebResourceResponse. Only the status is readable
    // through the interface; a test reads the other fields directly.
    FakeResponse() : FakeCom({IID_ICoreWebView2WebResourceResponse}) {}
    int status = 0;
    std::wstring reason;
    std::wstring headers;
    // Records only whether a stream was passed; the stream itself is neither read nor kept.
    bool has_content = false;
    HRESULT STDMETHODCALLTYPE get_Content(IStream**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* code) override {
        *code = status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_StatusCode(int) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR) override { return E_NOTIMPL; }
};

// The environment, as far as it makes responses.
class FakeEnvironment final : public FakeCom<ICoreWebView2Environment> {
public:
    FakeEnvironment() : FakeCom({IID_ICoreWebView2Environment}) {}
    // Owns every response made, so a pointer handed out stays valid as long as this environment
    // lives, whatever the caller does with Release.
    std::vector<std::unique_ptr<FakeResponse>> made;

    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** response) override {
        auto made_now = std::make_unique<FakeResponse>();
        made_now->status = status;
        // A null reason or null headers are stored as empty strings.
        made_now->reason = reason ? reason : L"";
        made_now->headers = headers ? headers : L"";
        made_now->has_content = content != nullptr;
        *response = made_now.get();
        made.push_back(std::move(made_now));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler*,
                                                             EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override { return E_NOTIMPL; }
};

// A request of the web view and the response the handler set.
class FakeResourceRequested final : public FakeCom<ICoreWebView2WebResourceRequestedEventArgs> {
public:
    explicit FakeResourceRequested(std::wstring uri)
        : FakeCom({IID_ICoreWebView2WebResourceRequestedEventArgs}), request_(std::move(uri)) {}
    // The last response set by the handler, or null if none was set. It is not AddRef'd; the
    // response stays owned by FakeEnvironment::made.
    ICoreWebView2WebResourceResponse* response = nullptr;

    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
        // The caller receives a reference of its own to the embedded request, whose storage lives
        // exactly as long as these arguments.
        request_.AddRef();
        *request = &request_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* set) override {
        response = set;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT*) override { return E_NOTIMPL; }

private:
    // A member and not a heap object, which matches the fakes' rule that nothing deletes itself.
    FakeRequest request_;
};

}  // namespace tolk::shell::webview2::test
