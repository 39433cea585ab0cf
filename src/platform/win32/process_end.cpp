// The end of the process: the window's closing and the end after the
// elevated relaunch.
//
// ExitProcess (what exit, _exit and _Exit become) ends every other thread
// wherever it stands and then runs each loaded DLL's detach code ("Terminating
// a Process" and "ExitProcess function" in the Windows documentation). A
// thread that was ended inside the vendor library or the web view's runtime
// may have held a lock that a detach routine waits for: the process would
// hang with no window. TerminateProcess runs no detach code. What must
// survive the end is written first: standard streams are flushed, and the
// log file is flushed after each line.
#include <windows.h>

#include <cstdio>

#include "platform/win32/win32.hpp"

namespace tolk::platform::win32 {

[[noreturn]] void end_process_now(int status) {
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    // TerminateProcess on the own process does not return; should it fail,
    // the slow way still ends the process.
    ExitProcess(static_cast<UINT>(status));
}

}  // namespace tolk::platform::win32
