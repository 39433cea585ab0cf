#include <windows.h>
#include <shellapi.h>

#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"

namespace tolk::platform {

// The link goes to the system's handler for its scheme (the default browser
// for web links); ShellExecuteW with a URL starts no command interpreter.
Result<void> open_link(const std::string& url) {
    const std::wstring wide = win32::to_wide(url);
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) {
        return Error{"ShellExecuteW failed with error code: " + std::to_string(result)};
    }
    return success();
}

}  // namespace tolk::platform
