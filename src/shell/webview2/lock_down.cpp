/*
 * Applies a fixed table of WebView2 settings. Each row pairs a property name and a setter, built
 * by TOLK_SETTING, with the value to apply. Each setter queries the settings object for the
 * interface that carries its property and calls that interface's put_ method. A runtime without
 * the newer interface therefore gives E_NOINTERFACE for that row alone. Each row's outcome is
 * collected into the returned list, in table order.
 */
#include "shell/webview2/lock_down.hpp"

#include <wrl/client.h>

namespace tolk::shell::webview2 {
namespace {

using Microsoft::WRL::ComPtr;

// Calls `put` on `settings` as interface `Interface` (asked for with `iid`).
template <class Interface>
HRESULT put_as(ICoreWebView2Settings* settings, const IID& iid, HRESULT (STDMETHODCALLTYPE Interface::*put)(BOOL),
               bool value) {
    // ComPtr releases the reference that QueryInterface adds when put_as returns.
    ComPtr<Interface> newer;
    if (FAILED(settings->QueryInterface(iid, reinterpret_cast<void**>(newer.GetAddressOf())))) return E_NOINTERFACE;
    return (newer.Get()->*put)(value ? TRUE : FALSE);
}

struct Setting {
    std::string_view name;
    HRESULT (*put)(ICoreWebView2Settings*, bool);
};

// The macro stringizes the property for the reported name and pastes IID_ and put_ onto the names
// given. A row therefore names its interface and property once each. The lambda captures nothing,
// so it converts to the plain function pointer that Setting holds.
#define TOLK_SETTING(Interface, Property)                                                          \
    Setting {                                                                                      \
        #Property, [](ICoreWebView2Settings* target, bool value) {                                 \
            return put_as<Interface>(target, IID_##Interface, &Interface::put_##Property, value); \
        }                                                                                          \
    }

}  // namespace

std::vector<SettingChoice> lock_down(ICoreWebView2Settings* settings, bool developer_tools) {
    const std::pair<Setting, bool> table[] = {
        {TOLK_SETTING(ICoreWebView2Settings, IsScriptEnabled), true},
        {TOLK_SETTING(ICoreWebView2Settings, IsWebMessageEnabled), true},
        {TOLK_SETTING(ICoreWebView2Settings, AreDefaultScriptDialogsEnabled), false},
        {TOLK_SETTING(ICoreWebView2Settings, AreHostObjectsAllowed), false},
        {TOLK_SETTING(ICoreWebView2Settings, AreDefaultContextMenusEnabled), false},
        {TOLK_SETTING(ICoreWebView2Settings, IsStatusBarEnabled), false},
        {TOLK_SETTING(ICoreWebView2Settings, IsZoomControlEnabled), false},
        {TOLK_SETTING(ICoreWebView2Settings, AreDevToolsEnabled), developer_tools},
        // Reload, print, find, back, forward, zoom and the developer tools' keys.
        {TOLK_SETTING(ICoreWebView2Settings3, AreBrowserAcceleratorKeysEnabled), developer_tools},
        {TOLK_SETTING(ICoreWebView2Settings4, IsGeneralAutofillEnabled), false},
        {TOLK_SETTING(ICoreWebView2Settings4, IsPasswordAutosaveEnabled), false},
        {TOLK_SETTING(ICoreWebView2Settings5, IsPinchZoomEnabled), false},
        {TOLK_SETTING(ICoreWebView2Settings6, IsSwipeNavigationEnabled), false},
        {TOLK_SETTING(ICoreWebView2Settings8, IsReputationCheckingRequired), false},
    };
    std::vector<SettingChoice> choices;
    choices.reserve(std::size(table));
    // A failed row does not stop the loop: every later row is still tried and reported.
    for (const auto& [setting, value] : table) {
        choices.push_back({setting.name, value, SUCCEEDED(setting.put(settings, value))});
    }
    return choices;
}

#undef TOLK_SETTING

}  // namespace tolk::shell::webview2
