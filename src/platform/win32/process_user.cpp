// The process's elevation and the local application-data folders of this
// process's account and of the desktop's account.
//
// The desktop's account is the one that runs the shell window's process
// (GetShellWindow, Explorer): its token, opened for query and impersonation,
// names that account's known folders (SHGetKnownFolderPath with a token,
// "SHGetKnownFolderPath function" in the Windows documentation). The
// process and token of another account's Explorer grant an elevated
// administrator of another account nothing by their access lists; with
// SeDebugPrivilege enabled the opens pass the access check ("Privilege
// Constants": SeDebugPrivilege "... open any process ... regardless of the
// security descriptor"; OpenProcessToken honours it the same way). When no
// token can be had, the session's user name (WTSQuerySessionInformation)
// leads to the account's SID (LookupAccountName) and its profile folder
// (the ProfileList key); its local application data is taken at its
// default place, AppData\Local in the profile: without a token a
// redirected folder cannot be asked for.
#include <windows.h>

#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>
#include <wtsapi32.h>

#include <vector>

#include "platform/process_user.hpp"
#include "platform/win32/win32.hpp"

namespace tolk::platform {
namespace {

Result<std::filesystem::path> local_app_data_of(HANDLE token, const char* whose) {
    PWSTR path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, token, &path);
    if (FAILED(result)) {
        CoTaskMemFree(path);
        return Error{std::string(whose) + " local application-data folder is unknown: " +
                     win32::os_error_text(static_cast<DWORD>(result))};
    }
    std::filesystem::path folder(path);
    CoTaskMemFree(path);
    return folder;
}

class ShellToken final : public AccountToken {
public:
    explicit ShellToken(HANDLE token) : token_(token) {}
    ~ShellToken() override { CloseHandle(token_); }
    ShellToken(const ShellToken&) = delete;
    ShellToken& operator=(const ShellToken&) = delete;

    Result<std::filesystem::path> local_app_data() override { return local_app_data_of(token_, "the desktop user's"); }

private:
    HANDLE token_;
};

// One value of the session's information (WTSUserName, WTSDomainName).
Result<std::wstring> session_text(DWORD session, WTS_INFO_CLASS what, const char* name) {
    LPWSTR text = nullptr;
    DWORD bytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, what, &text, &bytes)) {
        return Error{std::string("the session's ") + name + " is unknown: " + win32::os_error_text(GetLastError())};
    }
    std::wstring value(text);
    WTSFreeMemory(text);
    if (value.empty()) return Error{std::string("the session has no ") + name};
    return value;
}

class Win32ProcessUser final : public ProcessUser {
public:
    registry::Elevation elevation() override { return win32::UsbFlagsSystem{}.query(); }

    Result<std::filesystem::path> local_app_data() override { return local_app_data_of(nullptr, "this account's"); }

    Result<bool> set_debug_privilege(bool enabled) override {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
            return Error{"this process's token cannot be opened: " + win32::os_error_text(GetLastError())};
        }
        TOKEN_PRIVILEGES wanted{};
        wanted.PrivilegeCount = 1;
        wanted.Privileges[0].Attributes = enabled ? SE_PRIVILEGE_ENABLED : 0;
        TOKEN_PRIVILEGES previous{};
        DWORD previous_size = sizeof previous;
        const bool looked_up = LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &wanted.Privileges[0].Luid) != FALSE;
        const bool adjusted =
            looked_up && AdjustTokenPrivileges(token, FALSE, &wanted, sizeof previous, &previous, &previous_size) != FALSE;
        // AdjustTokenPrivileges succeeds without the privilege, and says so only here.
        const DWORD error = GetLastError();
        CloseHandle(token);
        if (!adjusted) return Error{"SeDebugPrivilege cannot be changed: " + win32::os_error_text(error)};
        if (error == ERROR_NOT_ALL_ASSIGNED) return Error{"this account does not hold SeDebugPrivilege"};
        // The previous state lists the privilege only when it changed.
        return previous.PrivilegeCount == 0 ? enabled
                                            : (previous.Privileges[0].Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }

    Result<std::unique_ptr<AccountToken>> open_shell_token() override {
        const HWND shell = GetShellWindow();
        if (shell == nullptr) return Error{"no desktop shell window"};
        DWORD shell_process_id = 0;
        GetWindowThreadProcessId(shell, &shell_process_id);
        if (shell_process_id == 0) return Error{"the desktop shell's process is unknown"};
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, shell_process_id);
        if (process == nullptr) {
            return Error{"the desktop shell's process cannot be opened: " + win32::os_error_text(GetLastError())};
        }
        HANDLE token = nullptr;
        const BOOL opened = OpenProcessToken(process, TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE, &token);
        const DWORD open_error = GetLastError();
        CloseHandle(process);
        if (!opened) return Error{"the desktop shell's token cannot be opened: " + win32::os_error_text(open_error)};
        return std::unique_ptr<AccountToken>(std::make_unique<ShellToken>(token));
    }

    Result<std::filesystem::path> session_user_local_app_data() override {
        DWORD session = 0;
        if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
            return Error{"this process's session is unknown: " + win32::os_error_text(GetLastError())};
        }
        auto user = session_text(session, WTSUserName, "user name");
        if (!user) return user.error();
        auto domain = session_text(session, WTSDomainName, "domain name");
        const std::wstring account = domain ? *domain + L"\\" + *user : *user;

        std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
        DWORD sid_size = static_cast<DWORD>(sid.size());
        std::wstring domain_found(256, L'\0');
        DWORD domain_size = static_cast<DWORD>(domain_found.size());
        SID_NAME_USE use{};
        if (!LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sid_size, domain_found.data(), &domain_size, &use)) {
            return Error{"the session's account " + win32::to_utf8(account) +
                         " is unknown: " + win32::os_error_text(GetLastError())};
        }
        LPWSTR sid_text = nullptr;
        if (!ConvertSidToStringSidW(sid.data(), &sid_text)) {
            return Error{"the session's account has no SID text: " + win32::os_error_text(GetLastError())};
        }
        const std::wstring key =
            L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + std::wstring(sid_text);
        LocalFree(sid_text);
        std::wstring profile(MAX_PATH, L'\0');
        DWORD size = static_cast<DWORD>(profile.size() * sizeof(wchar_t));
        // RRF_RT_REG_EXPAND_SZ is expanded (%SystemDrive%\Users\...).
        const LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ProfileImagePath", RRF_RT_REG_SZ,
                                            nullptr, profile.data(), &size);
        if (status != ERROR_SUCCESS) {
            return Error{"the profile of the session's account " + win32::to_utf8(account) +
                         " is unknown: " + win32::os_error_text(static_cast<DWORD>(status))};
        }
        profile.resize(size / sizeof(wchar_t));
        while (!profile.empty() && profile.back() == L'\0') profile.pop_back();
        return std::filesystem::path(profile) / L"AppData" / L"Local";
    }
};

}  // namespace

std::unique_ptr<ProcessUser> make_process_user() { return std::make_unique<Win32ProcessUser>(); }

}  // namespace tolk::platform
