// A COM object for one of WebView2's handler interfaces (completion and
// event handlers: IUnknown plus one Invoke), calling a C++ function. The SDK
// gives no such helper that builds with mingw-w64 (its samples use WRL's
// Callback, whose __uuidof needs MSVC), so this is ours. Nothing thrown by
// the function crosses the COM boundary: it ends in E_FAIL.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <utility>

namespace tolk::shell::webview2 {

template <class Interface, class... Args>
class Callback final : public Interface {
public:
    using Function = std::function<HRESULT(Args...)>;

    // A new object with one reference, which the caller hands on (the
    // WebView2 call that takes it adds its own) and then releases.
    static Interface* make(const IID& iid, Function function) { return new Callback(iid, std::move(function)); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, iid_)) {
            *object = static_cast<Interface*>(this);
            AddRef();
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
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
        try {
            return function_(args...);
        } catch (...) {
            return E_FAIL;
        }
    }

private:
    Callback(const IID& iid, Function function) : iid_(iid), function_(std::move(function)) {}
    virtual ~Callback() = default;

    IID iid_;
    Function function_;
    std::atomic<ULONG> references_{1};
};


}  // namespace tolk::shell::webview2
