// The console side of a command-line program on Windows: whether standard
// output is a console and how wide, colour through the console's
// virtual-terminal mode, and Ctrl+C, Ctrl+Break and the console's close
// taken by a handler instead of ending the process.
//
// SetConsoleCtrlHandler ("HandlerRoutine callback function" in the Windows
// documentation): the handler runs on a new thread of the system's; TRUE
// means handled. For CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT and
// CTRL_SHUTDOWN_EVENT the system ends the process once the handler returns,
// or after a time-out (5 s for a close) while it does not: the handler
// therefore waits there, giving the program those seconds to end on its own.
#include <windows.h>

#include <cstdio>
#include <mutex>

#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"

namespace tolk::platform {

ConsoleOutput standard_output_console() {
    ConsoleOutput console;
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails for a pipe, a file or no handle at all.
    if (output == nullptr || output == INVALID_HANDLE_VALUE || !GetConsoleMode(output, &mode)) return console;
    console.terminal = true;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(output, &info)) console.columns = info.srWindow.Right - info.srWindow.Left + 1;
    console.takes_colour = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
                           SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    return console;
}

namespace {

std::mutex handler_mutex;
std::function<void(Interruption)> handler_call;  // guarded by handler_mutex

BOOL WINAPI console_request(DWORD request) {
    std::function<void(Interruption)> call;
    {
        std::lock_guard lock(handler_mutex);
        call = handler_call;
    }
    if (!call) return FALSE;
    call(request == CTRL_C_EVENT || request == CTRL_BREAK_EVENT ? Interruption::interrupt
                                                                : Interruption::console_close);
    if (request == CTRL_CLOSE_EVENT || request == CTRL_LOGOFF_EVENT || request == CTRL_SHUTDOWN_EVENT) {
        // Returning would end the process now; the program ends it itself
        // when it can, within the system's time-out.
        Sleep(INFINITE);
    }
    return TRUE;
}

class ConsoleWatch final : public InterruptionWatch {
public:
    ~ConsoleWatch() override {
        SetConsoleCtrlHandler(console_request, FALSE);
        std::lock_guard lock(handler_mutex);
        handler_call = nullptr;
    }
};

}  // namespace

// Windows has no signal numbers: every request counts as Ctrl+C's 130.
int interruption_status(Interruption) { return 130; }

Result<std::unique_ptr<InterruptionWatch>> watch_interruptions(std::function<void(Interruption)> interrupted) {
    {
        std::lock_guard lock(handler_mutex);
        handler_call = std::move(interrupted);
    }
    if (!SetConsoleCtrlHandler(console_request, TRUE)) {
        return Error{"cannot watch the console's Ctrl+C: " + win32::os_error_text(GetLastError())};
    }
    return std::unique_ptr<InterruptionWatch>(std::make_unique<ConsoleWatch>());
}

void end_process(int status) { win32::end_process_now(status); }

}  // namespace tolk::platform
