// The first thing every Windows program of this project does (see
// platform::secure_startup in platform/platform.hpp).
//
// SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS) takes the current
// folder and the folders on PATH out of the search of every later
// LoadLibrary/LoadLibraryEx call of the process, the calls that Windows
// components (WebView2, the shell) make on our behalf included. What remains is
// the system folder and the program's own folder, where the program and what
// ships beside it (the web view's loader) live. It applies to the elevated copy
// too, since that copy runs this same function first. DLLs named in the
// program's import table are resolved by the loader before main runs; the
// build keeps those to system DLLs (tests/windows checks the import table).
#include <windows.h>

#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"

namespace tolk::platform {

Result<void> secure_startup() {
    if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) {
        return Error{"cannot restrict the DLL search to the system and program folders: " +
                     win32::os_error_text(GetLastError())};
    }
    return success();
}

}  // namespace tolk::platform
