/* A DLL whose detach code leaves a mark: the file named by the
   TOLK_DETACH_MARK environment variable when the process loaded it. A
   process that ends through ExitProcess runs this code; one that ends through
   TerminateProcess does not. */
#include <windows.h>

static wchar_t mark[MAX_PATH];

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        if (GetEnvironmentVariableW(L"TOLK_DETACH_MARK", mark, MAX_PATH) >= MAX_PATH) mark[0] = 0;
    } else if (reason == DLL_PROCESS_DETACH && mark[0] != 0) {
        HANDLE file = CreateFileW(mark, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
    return TRUE;
}

__declspec(dllexport) int tolk_detach_probe(void) { return 1; }
