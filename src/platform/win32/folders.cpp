/*
 * Finds the user's profile and local application-data folders among the shell's known folders, and
 * describes the running Windows as text. Both lookups follow one pattern: the shell allocates the
 * path string, it is copied into a path, and it is freed with CoTaskMemFree on success and failure
 * alike. The description joins the version from ntdll with the machine's own processor
 * architecture.
 */
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"

namespace tolk::platform {

Result<std::filesystem::path> home_folder() {
    PWSTR path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &path);
    if (FAILED(result)) {
        // The shell asks the caller to free the pointer even when the call fails; CoTaskMemFree
        // accepts null.
        CoTaskMemFree(path);
        return Error{"the profile folder is unknown: " + win32::os_error_text(static_cast<DWORD>(result))};
    }
    std::filesystem::path folder(path);
    CoTaskMemFree(path);
    return folder;
}

// Names the profile folder by its environment variable rather than by its resolved path.
std::string_view home_folder_name() { return "%USERPROFILE%"; }

std::string system_description() {
    // GetVersionEx answers what the manifest declares; ntdll's RtlGetVersion
    // the system's own version (documented for drivers, exported to all).
    using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    std::string text = "Windows";
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll"); ntdll != nullptr) {
        auto get_version = reinterpret_cast<GetVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
        // RtlGetVersion returns a zero NTSTATUS on success; on any failure the text stays
        // "Windows" alone.
        if (get_version != nullptr && get_version(&version) == 0) {
            // Appended piece by piece: `" " + std::to_string(...)` trips GCC 12's
            // -Wrestrict false positive at -O3 (mingw-w64 build).
            text += ' ';
            text += std::to_string(version.dwMajorVersion);
            text += '.';
            text += std::to_string(version.dwMinorVersion);
            text += '.';
            text += std::to_string(version.dwBuildNumber);
        }
    }
    SYSTEM_INFO system{};
    // GetNativeSystemInfo, unlike GetSystemInfo, reports the machine's architecture even to a
    // 32-bit process under WOW64, so an x86 build on a 64-bit system says x64.
    GetNativeSystemInfo(&system);
    switch (system.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: text += " x64"; break;
    case PROCESSOR_ARCHITECTURE_ARM64: text += " arm64"; break;
    case PROCESSOR_ARCHITECTURE_INTEL: text += " x86"; break;
    // Other architectures add nothing to the text.
    default: break;
    }
    return text;
}

Result<std::filesystem::path> user_state_folder() {
    PWSTR path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &path);
    if (FAILED(result)) {
        // Freed here for the same reason as in home_folder.
        CoTaskMemFree(path);
        return Error{"the local application-data folder is unknown: " +
                     win32::os_error_text(static_cast<DWORD>(result))};
    }
    std::filesystem::path folder(path);
    CoTaskMemFree(path);
    return folder;
}

}  // namespace tolk::platform
