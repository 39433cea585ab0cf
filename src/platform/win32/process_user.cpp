// The process's elevation and the local application-data folders of this
// process's account and of the desktop's account.
//
// The desktop's account is the one that runs the shell window's process
// (GetShellWindow, Explorer): its token, opened for query and impersonation,
// names that account's known folders (SHGetKnownFolderPath with a token,
// "SHGetKnownFolderPath function" in the Windows documentation). An elevated
// process may open a medium-integrity process of another account for
// PROCESS_QUERY_LIMITED_INFORMATION; what the token allows is TOKEN_QUERY
// and TOKEN_IMPERSONATE, which the known-folder call needs.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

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

class Win32ProcessUser final : public ProcessUser {
public:
    registry::Elevation elevation() override { return win32::UsbFlagsSystem{}.query(); }

    Result<std::filesystem::path> local_app_data() override { return local_app_data_of(nullptr, "this account's"); }

    Result<std::filesystem::path> desktop_user_local_app_data() override {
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
        auto folder = local_app_data_of(token, "the desktop user's");
        CloseHandle(token);
        return folder;
    }
};

}  // namespace

std::unique_ptr<ProcessUser> make_process_user() { return std::make_unique<Win32ProcessUser>(); }

}  // namespace tolk::platform
