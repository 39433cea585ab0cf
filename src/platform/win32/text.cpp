/*
 * Converts text between UTF-8 and UTF-16 and turns system error codes into readable text. Both
 * converters first ask the Win32 call for the needed length with a null buffer, then fill a string
 * of exactly that length. system_message gets the system's text from FormatMessageW, copies and
 * frees the system-allocated buffer, and trims trailing white space. os_error_text builds the
 * error line from it, or gives the bare number when there is no text.
 */
#include <windows.h>

#include <string>

#include "platform/win32/win32.hpp"

namespace tolk::platform::win32 {

std::wstring to_wide(std::string_view text) {
    // Empty input returns at once, so the conversion calls never get a length of zero.
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::string to_utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
    return narrow;
}

std::optional<std::string> system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates `buffer`, which must go back
    // through LocalFree once it has been copied.
    if (length == 0 || buffer == nullptr) {
        return std::nullopt;
    }
    std::wstring message(buffer, length);
    LocalFree(buffer);
    // System messages end in a line break, which is trimmed so the text can sit inside a longer
    // line; text made only of white space counts as no message.
    const auto end = message.find_last_not_of(L" \t\r\n");
    if (end == std::wstring::npos) {
        return std::nullopt;
    }
    message.erase(end + 1);
    return to_utf8(message);
}

std::string os_error_text(DWORD code) {
    // A call that failed without setting an error (Wine's windows without a
    // display do): "Success." would read as nonsense.
    if (code == ERROR_SUCCESS) return "the system gave no reason (os error 0)";
    const auto message = system_message(code);
    if (!message) {
        return "os error " + std::to_string(code);
    }
    // For example, code 5 gives "<message> (os error 5)".
    return *message + " (os error " + std::to_string(code) + ")";
}

}  // namespace tolk::platform::win32
