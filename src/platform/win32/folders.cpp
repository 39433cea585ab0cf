#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"

namespace tolk::platform {

Result<std::filesystem::path> user_state_folder() {
    PWSTR path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &path);
    if (FAILED(result)) {
        CoTaskMemFree(path);
        return Error{"the local application-data folder is unknown: " +
                     win32::os_error_text(static_cast<DWORD>(result))};
    }
    std::filesystem::path folder(path);
    CoTaskMemFree(path);
    return folder;
}

}  // namespace tolk::platform
