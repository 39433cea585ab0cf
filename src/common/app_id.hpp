// The program's identifier, "com.tolk.ui": the name of its folders in the
// user's profile (the web view's data, the log) and, on Windows, its
// application user model ID, which the window sets on itself and the
// installer writes into every shortcut it makes (installer/shortcut_id.cpp),
// so that the taskbar shows a pinned shortcut and the running window as one
// button. One place, so that the two cannot drift apart.
#pragma once

#include <string_view>

namespace tolk {

inline constexpr std::string_view kAppId = "com.tolk.ui";

}  // namespace tolk
