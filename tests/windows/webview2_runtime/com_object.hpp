// The COM plumbing of the stand-in's objects: reference counting,
// QueryInterface over an interface chain, the thread rule of every
// WebView2 object, and a method that is not modelled.
#pragma once

#include <windows.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::webview2_standin {

// Whether this call is on the UI thread; records the call with its thread.
// Calls from another thread fail with RPC_E_WRONG_THREAD ("Threading model
// for WebView2 apps": WebView2 objects are bound to the thread that
// created them).
HRESULT check_thread(std::string_view interface_name, std::string_view method);
// Records and logs a method that the stand-in does not model: E_NOTIMPL.
HRESULT not_modelled(std::string_view interface_name, std::string_view method);

// A copy of `text` in memory from CoTaskMemAlloc, as WebView2 hands out
// strings (the caller frees it with CoTaskMemFree).
LPWSTR co_string(std::wstring_view text);
std::wstring to_wide(std::string_view text);
std::string to_utf8(std::wstring_view text);

// Hands `object` out through `out` with a reference of the receiver's own.
// (ComPtr::CopyTo needs __uuidof, which mingw-w64 has no GUIDs for here.)
template <class Interface, class Object>
HRESULT hand_over(Object* object, Interface** out) {
    if (out == nullptr) return E_POINTER;
    *out = object;
    if (object != nullptr) object->AddRef();
    return S_OK;
}

template <class Interface>
class ComObject : public Interface {
public:
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || answers(iid)) {
            *object = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

protected:
    // `iids`: the interface and those it derives from (IUnknown aside).
    explicit ComObject(std::initializer_list<IID> iids) : iids_(iids) {}
    virtual ~ComObject() = default;

private:
    bool answers(REFIID iid) const {
        for (const IID& known : iids_) {
            if (IsEqualIID(iid, known)) return true;
        }
        return false;
    }

    std::vector<IID> iids_;
    std::atomic<ULONG> references_{1};
};

}  // namespace tolk::webview2_standin

// In a method of a class with `static constexpr std::string_view kInterface`.
#define STANDIN_UI_THREAD_ONLY()                                                                    \
    do {                                                                                            \
        if (const HRESULT wrong_thread = ::tolk::webview2_standin::check_thread(kInterface, __func__); \
            FAILED(wrong_thread))                                                                   \
            return wrong_thread;                                                                    \
    } while (false)
#define STANDIN_NOT_MODELLED() return ::tolk::webview2_standin::not_modelled(kInterface, __func__)
