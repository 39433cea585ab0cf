#include <windows.h>
#include <shellapi.h>

#include <array>
#include <cstdio>

#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"

namespace tolk::platform {
namespace win32 {
namespace {

HWND g_prompt_owner = nullptr;

class RegistryKey final : public registry::OpenKey {
public:
    explicit RegistryKey(HKEY key) : key_(key) {}
    ~RegistryKey() override { RegCloseKey(key_); }

    registry::Win32Status delete_tree(std::string_view subkey) override {
        return static_cast<registry::Win32Status>(RegDeleteTreeW(key_, to_wide(subkey).c_str()));
    }

private:
    HKEY key_;
};

}  // namespace

registry::Elevation UsbFlagsSystem::query() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return registry::Elevation::token_open_failed;
    }
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const BOOL read = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    CloseHandle(token);
    if (!read) return registry::Elevation::token_query_failed;
    return elevation.TokenIsElevated != 0 ? registry::Elevation::elevated : registry::Elevation::not_elevated;
}

registry::Registry::Opened UsbFlagsSystem::open_local_machine_for_write(std::string_view path) {
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, to_wide(path).c_str(), 0, KEY_WRITE, &key);
    if (status != ERROR_SUCCESS) return {static_cast<registry::Win32Status>(status), nullptr};
    return {0, std::make_unique<RegistryKey>(key)};
}

std::optional<std::u16string> executable_path(ModuleFileNameFunction get_module_file_name) {
    std::array<wchar_t, kExecutablePathUnits> buffer{};
    const DWORD length = get_module_file_name(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A path that fills the whole buffer was cut off: it names another file.
    if (length == 0 || length >= buffer.size()) return std::nullopt;
    return std::u16string(buffer.begin(), buffer.begin() + length);
}

std::optional<std::u16string> UsbFlagsSystem::own_executable_path() { return executable_path(GetModuleFileNameW); }

void set_prompt_owner(HWND window) { g_prompt_owner = window; }

std::int64_t UsbFlagsSystem::start_elevated(const std::u16string& path) {
    const std::wstring file(path.begin(), path.end());
    // The elevated copy shows its window seconds from now, when Windows
    // would refuse a process that no input went to the foreground
    // ("SetForegroundWindow": a process may take it when the foreground
    // process allowed it): this copy, in front after the person's click,
    // lets whatever process comes next take it. The window would open
    // behind others otherwise.
    AllowSetForegroundWindow(ASFW_ANY);
    // The elevated copy must not find this copy in the session's instance
    // mutex (single_instance.cpp): it is let go before the start, and taken
    // again when the start was refused.
    const bool held = holds_instance();
    release_instance();
    // The consent prompt is owned by the visible window, so that it opens in
    // front of it rather than blinking on the taskbar behind it
    // ("SHELLEXECUTEINFOW": hwnd, the parent of any dialog the call shows).
    // SEE_MASK_NOASYNC: this process ends right after the call;
    // SEE_MASK_FLAG_NO_UI: a failure is logged, not shown in a dialog.
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.hwnd = g_prompt_owner != nullptr && IsWindowVisible(g_prompt_owner) ? g_prompt_owner : nullptr;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.nShow = SW_SHOW;
    const BOOL started = ShellExecuteExW(&info);
    // hInstApp: greater than 32 on success, else the SE_ERR_ code that
    // ShellExecuteW would have returned.
    const auto code = static_cast<std::int64_t>(reinterpret_cast<INT_PTR>(info.hInstApp));
    if (started) return code > 32 ? code : 33;
    if (held) (void)claim_instance();
    return code > 32 ? 0 : code;
}

void UsbFlagsSystem::exit(int status) {
    // Log lines written so far reach their destination; then the process
    // ends at once, without static destructors or DLL detach code under the
    // monitor threads that may still run.
    end_process_now(status);
}

std::optional<std::string> UsbFlagsSystem::for_hresult(std::uint32_t hresult) {
    if (auto text = system_message(hresult)) return text;
    // Windows answers an HRESULT of the Win32 facility with the text of its
    // Win32 code; where the message table has only the plain code (Wine),
    // that text is taken.
    if (HRESULT_FACILITY(hresult) == FACILITY_WIN32 && (hresult & 0x80000000u) != 0) {
        return system_message(HRESULT_CODE(hresult));
    }
    return std::nullopt;
}

}  // namespace win32

std::function<void()> make_usb_preparation() {
    return [] {
        win32::UsbFlagsSystem system;
        registry::prepare_usbflags(system.view());
    };
}

bool usb_preparation_needs_elevation() {
    win32::UsbFlagsSystem system;
    return system.query() != registry::Elevation::elevated;
}

}  // namespace tolk::platform
