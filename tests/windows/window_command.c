/* A helper of the window test, run under Wine: what the taskbar does to the
 * program's page window, from another process, as a person's click would.
 *
 *   window_command.exe minimize   the window is minimised (SC_MINIMIZE)
 *   window_command.exe restore    the window is restored and activated (SC_RESTORE)
 *
 * The window is found by its class, "tolk-updater.window"; the command goes
 * as the WM_SYSCOMMAND the taskbar sends, which the window's DefWindowProc
 * carries out. Status 0 when the window was found and the command posted. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    HWND window;
    WPARAM command;
    if (argc != 2 || (strcmp(argv[1], "minimize") != 0 && strcmp(argv[1], "restore") != 0)) {
        fprintf(stderr, "usage: window_command.exe minimize|restore\n");
        return 2;
    }
    window = FindWindowW(L"tolk-updater.window", NULL);
    if (window == NULL) {
        fprintf(stderr, "no window of the program\n");
        return 1;
    }
    command = strcmp(argv[1], "minimize") == 0 ? SC_MINIMIZE : SC_RESTORE;
    /* The program may take the foreground again when restored. */
    if (command == SC_RESTORE) {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        AllowSetForegroundWindow(process);
    }
    return PostMessageW(window, WM_SYSCOMMAND, command, 0) ? 0 : 1;
}
