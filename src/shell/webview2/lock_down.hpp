// The web view's settings, the same in every build: what the page needs is
// on (script, web messages), every browser feature that it does not use is
// off. All content is ours and local, so the runtime's SmartScreen
// reputation checks have nothing to judge. The developer tools, and the
// browser keys that open them (F12, Ctrl+Shift+I), are on only in a build
// made with TOLK_WEB_VIEW_DEVELOPER_TOOLS.
//
// Settings that a newer ICoreWebView2SettingsN carries are applied where
// the installed runtime has that interface; where it lacks one, the setting
// is reported as not applied (the runtime's default then stays).
#pragma once

#include <windows.h>

#include <string_view>
#include <vector>

#include "WebView2.h"

namespace tolk::shell::webview2 {

struct SettingChoice {
    std::string_view name;  // the property's name in WebView2.h, e.g. "IsGeneralAutofillEnabled"
    bool value;
    bool applied;  // false: the runtime lacks its interface or refused it
};

// Applies the settings to `settings` and returns each one with its outcome,
// in a fixed order.
std::vector<SettingChoice> lock_down(ICoreWebView2Settings* settings, bool developer_tools);

}  // namespace tolk::shell::webview2
