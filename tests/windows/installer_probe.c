/* A helper of the installer tests, run under Wine.
 *
 *   installer_probe.exe run
 *     Stands in for a running TOLK Updater: it opens a window of the class
 *     of the program's window ("tolk-updater.window", which Setup and the
 *     uninstaller look for with FindWindow). Copied over the installed
 *     program and started, it is "the program, running": Wine, like
 *     Windows, then refuses to open its file for writing (sharing
 *     violation) or to delete it (access denied), as the tests check. It
 *     ends with status 0 when its window is closed (WM_CLOSE).
 *   installer_probe.exe hold FILE
 *     Keeps FILE open as another program may, sharing reads and writes but
 *     not deletes: others can open it for writing meanwhile, but nobody can
 *     delete or rename it. Without the program's window; ends when its
 *     message-only window gets WM_CLOSE.
 *   installer_probe.exe close
 *     Posts WM_CLOSE to every stand-in and holder; status 0 when there was
 *     one.
 *   installer_probe.exe exec COMMAND_LINE
 *     Runs COMMAND_LINE exactly as given (CreateProcessW) in a job object,
 *     waits until it and every process that it started have ended, and
 *     prints "status N" with its whole exit status, then "then status N"
 *     for each process it started, in the order they started (an uninstaller
 *     not run in place ends at once after starting its copy in the
 *     temporary folder, whose status is the uninstaller's own). Wine hands
 *     a Linux caller only the low 8 bits, and its own quoting of an
 *     argument with spaces would hide the uninstaller's "_?=<folder>",
 *     which NSIS reads only unquoted. Status 0, or 1 when the program could
 *     not be started or followed.
 *   installer_probe.exe buttons TITLE
 *     Prints each button-like control of the visible top-level window whose
 *     title begins with TITLE (NSIS adds a space to it on the last page),
 *     one per line: "text|visible=0/1|checked=0/1|X,Y" (checked from
 *     BM_GETCHECK; X,Y a point on the control's left, in screen
 *     coordinates, where a click ticks a box), so that a test reads a
 *     page's tick boxes by their state.
 *     Status 1 when there is no such window.
 *   installer_probe.exe shortcut-id LINK
 *     Reads the application user model ID (System.AppUserModel.ID,
 *     PKEY_AppUserModel_ID) of the shortcut file LINK as the taskbar does:
 *     the shell link loaded from the file, its IPropertyStore's GetValue.
 *     Prints "id VALUE", "id none" when the shortcut carries none, or
 *     "unreadable 0xHRESULT" when the property store does not answer
 *     (Wine's shell link: E_NOTIMPL). Status 1 when the shortcut cannot be
 *     loaded.
 */
#define COBJMACROS
#include <windows.h>

#include <propkey.h>
#include <shobjidl.h>
#include <stdio.h>
#include <wchar.h>

static const wchar_t kWindowClass[] = L"tolk-updater.window";
static const wchar_t kHolderClass[] = L"tolk-installer-probe.holder";

static void print_utf8(const wchar_t* text) {
    char buffer[1024];
    int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, (int)sizeof buffer, NULL, NULL);
    if (length <= 0) buffer[0] = '\0';
    fputs(buffer, stdout);
}

static LRESULT CALLBACK stand_in_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

/* Opens a window of `class_name` (message-only when `parent` is
   HWND_MESSAGE), says "running" and serves it until it is closed. */
static int serve_window(const wchar_t* class_name, HWND parent) {
    WNDCLASSW window_class = {0};
    window_class.lpfnWndProc = stand_in_procedure;
    window_class.hInstance = GetModuleHandleW(NULL);
    window_class.lpszClassName = class_name;
    if (!RegisterClassW(&window_class)) {
        fprintf(stderr, "RegisterClassW failed: error %lu\n", GetLastError());
        return 3;
    }
    HWND window = CreateWindowExW(0, class_name, L"tolk-updater stand-in", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, 200, 100, parent, NULL, window_class.hInstance, NULL);
    if (!window) {
        fprintf(stderr, "CreateWindowExW failed: error %lu\n", GetLastError());
        return 3;
    }
    printf("running\n");
    fflush(stdout);
    MSG message;
    while (GetMessageW(&message, NULL, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}

static int hold(const wchar_t* path) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "could not open the file: error %lu\n", GetLastError());
        return 3;
    }
    int status = serve_window(kHolderClass, HWND_MESSAGE);
    CloseHandle(file);
    return status;
}

static int close_stand_ins(void) {
    int closed = 0;
    HWND window = NULL;
    while ((window = FindWindowExW(NULL, window, kWindowClass, NULL)) != NULL) {
        PostMessageW(window, WM_CLOSE, 0, 0);
        ++closed;
    }
    window = NULL;
    while ((window = FindWindowExW(HWND_MESSAGE, window, kHolderClass, NULL)) != NULL) {
        PostMessageW(window, WM_CLOSE, 0, 0);
        ++closed;
    }
    return closed > 0 ? 0 : 1;
}

/* A process that ends before the job reports it new cannot be opened any
   more: exec then fails rather than leave its status out. */
enum { kMaxProcesses = 32 };

static int exec_and_wait(const wchar_t* command_line) {
    wchar_t buffer[4096];
    if (wcslen(command_line) >= sizeof buffer / sizeof buffer[0]) return 1;
    wcscpy(buffer, command_line);
    /* Wine starts its desktop process (explorer.exe /desktop, which runs
       until the Wine server ends) from the first process that needs it: a
       program of the job would take it into the job, which then never
       empties. Asking for the desktop window here starts it first. */
    GetDesktopWindow();
    HANDLE job = CreateJobObjectW(NULL, NULL);
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 1);
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association = {.CompletionKey = job, .CompletionPort = port};
    if (!job || !port ||
        !SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation, &association, sizeof association)) {
        fprintf(stderr, "no job object to follow the processes: error %lu\n", GetLastError());
        return 1;
    }
    STARTUPINFOW startup = {0};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessW(NULL, buffer, NULL, NULL, FALSE, CREATE_SUSPENDED, NULL, NULL, &startup, &process)) {
        fprintf(stderr, "CreateProcessW failed: error %lu\n", GetLastError());
        return 1;
    }
    if (!AssignProcessToJobObject(job, process.hProcess)) {
        fprintf(stderr, "AssignProcessToJobObject failed: error %lu\n", GetLastError());
        TerminateProcess(process.hProcess, 1);
        return 1;
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);

    /* Every process that it starts is in the job too: each is opened when
       the job reports it, until the job reports that none is left. */
    HANDLE started[kMaxProcesses];
    int count = 0;
    int lost = 0;
    DWORD message;
    ULONG_PTR key;
    LPOVERLAPPED detail;
    while (GetQueuedCompletionStatus(port, &message, &key, &detail, INFINITE)) {
        if (key != (ULONG_PTR)job) continue;
        if (message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) break;
        DWORD id = (DWORD)(ULONG_PTR)detail;
        if (message != JOB_OBJECT_MSG_NEW_PROCESS || id == process.dwProcessId) continue;
        HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id);
        if (!handle || count == kMaxProcesses) {
            fprintf(stderr, "process %lu of the job could not be followed: error %lu\n", id, GetLastError());
            ++lost;
            if (handle) CloseHandle(handle);
            continue;
        }
        started[count++] = handle;
    }
    DWORD status = 0;
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &status);
    printf("status %lu\n", status);
    for (int i = 0; i < count; ++i) {
        WaitForSingleObject(started[i], INFINITE);
        GetExitCodeProcess(started[i], &status);
        printf("then status %lu\n", status);
        CloseHandle(started[i]);
    }
    CloseHandle(process.hProcess);
    CloseHandle(port);
    CloseHandle(job);
    return lost ? 1 : 0;
}

static BOOL CALLBACK print_button(HWND control, LPARAM unused) {
    (void)unused;
    wchar_t class_name[64];
    if (!GetClassNameW(control, class_name, 64) || _wcsicmp(class_name, L"Button") != 0) return TRUE;
    wchar_t text[512];
    GetWindowTextW(control, text, 512);
    print_utf8(text);
    LRESULT check = SendMessageW(control, BM_GETCHECK, 0, 0);
    RECT box;
    GetWindowRect(control, &box);
    printf("|visible=%d|checked=%d|%ld,%ld\n", IsWindowVisible(control) ? 1 : 0, check == BST_CHECKED ? 1 : 0,
           box.left + 8, (box.top + box.bottom) / 2);
    return TRUE;
}

struct TitleSearch {
    const wchar_t* prefix;
    HWND found;
};

static BOOL CALLBACK match_title(HWND window, LPARAM search_address) {
    struct TitleSearch* search = (struct TitleSearch*)search_address;
    wchar_t text[512];
    if (!IsWindowVisible(window) || !GetWindowTextW(window, text, 512)) return TRUE;
    if (wcsncmp(text, search->prefix, wcslen(search->prefix)) != 0) return TRUE;
    search->found = window;
    return FALSE;
}

static int buttons(const wchar_t* title) {
    struct TitleSearch search = {title, NULL};
    EnumWindows(match_title, (LPARAM)&search);
    if (!search.found) {
        fputs("no window whose title begins with the given one\n", stderr);
        return 1;
    }
    EnumChildWindows(search.found, print_button, 0);
    return 0;
}

static int shortcut_id(const wchar_t* path) {
    HRESULT result = CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
    IShellLinkW* link = NULL;
    IPersistFile* file = NULL;
    IPropertyStore* store = NULL;
    if (SUCCEEDED(result))
        result = CoCreateInstance(&CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER, &IID_IShellLinkW, (void**)&link);
    if (SUCCEEDED(result)) result = IShellLinkW_QueryInterface(link, &IID_IPersistFile, (void**)&file);
    if (SUCCEEDED(result)) result = IPersistFile_Load(file, path, STGM_READ);
    if (SUCCEEDED(result)) result = IShellLinkW_QueryInterface(link, &IID_IPropertyStore, (void**)&store);
    int status = 0;
    if (FAILED(result)) {
        fprintf(stderr, "could not load the shortcut and its property store: 0x%08lx\n", (unsigned long)result);
        status = 1;
    } else {
        PROPVARIANT value;
        PropVariantInit(&value);
        result = IPropertyStore_GetValue(store, &PKEY_AppUserModel_ID, &value);
        if (FAILED(result)) {
            printf("unreadable 0x%08lx\n", (unsigned long)result);
        } else if (value.vt == VT_EMPTY) {
            printf("id none\n");
        } else if (value.vt == VT_LPWSTR) {
            printf("id ");
            print_utf8(value.pwszVal);
            printf("\n");
        } else {
            printf("id of type %u\n", (unsigned)value.vt);
        }
        PropVariantClear(&value);
    }
    if (store) IPropertyStore_Release(store);
    if (file) IPersistFile_Release(file);
    if (link) IShellLinkW_Release(link);
    CoUninitialize();
    return status;
}

int wmain(int argc, wchar_t** argv) {
    if (argc == 2 && wcscmp(argv[1], L"run") == 0) return serve_window(kWindowClass, NULL);
    if (argc == 3 && wcscmp(argv[1], L"hold") == 0) return hold(argv[2]);
    if (argc == 2 && wcscmp(argv[1], L"close") == 0) return close_stand_ins();
    if (argc == 3 && wcscmp(argv[1], L"exec") == 0) return exec_and_wait(argv[2]);
    if (argc == 3 && wcscmp(argv[1], L"buttons") == 0) return buttons(argv[2]);
    if (argc == 3 && wcscmp(argv[1], L"shortcut-id") == 0) return shortcut_id(argv[2]);
    fputs("usage: installer_probe.exe run | hold FILE | close | exec COMMAND_LINE | buttons TITLE | shortcut-id LINK\n",
          stderr);
    return 2;
}
