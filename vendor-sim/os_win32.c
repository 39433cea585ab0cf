/*
 * Provides the Windows form of the simulator's system services. Drives are real drive letters,
 * read from the logical-drive bit mask, so jlsim can only check that a drive exists: it cannot
 * create one or take one away. Work runs on a Win32 thread that is waited for before returning.
 */
#include "sim_os.h"

#include <stdio.h>
#include <windows.h>

/* On Windows a simulated device sits on a real drive: "X:". */
int sim_os_drive_folder(char letter, char* out, size_t size)
{
    /* Needs three bytes: the letter, ':' and the terminator. */
    if (letter < 'A' || letter > 'Z' || size < 3) return -1;
    out[0] = letter;
    out[1] = ':';
    out[2] = '\0';
    return 0;
}

int sim_os_drive_root(char* out, size_t size)
{
    /* There is no root folder on Windows, so this fixed text stands in for a path in messages. */
    int written = snprintf(out, size, "drive letters");
    return written < 0 || (size_t)written >= size ? -1 : 0;
}

int sim_os_drive_present(char letter)
{
    if (letter < 'A' || letter > 'Z') return 0;
    /* Bit 0 of the mask is A, so for 'C' the mask is shifted by 2 and its low bit is tested. */
    return (GetLogicalDrives() >> (letter - 'A')) & 1u;
}

int sim_os_file_exists(const char* path)
{
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

int sim_os_make_drive(char letter, char* error, size_t error_size)
{
    /* Succeeds only when the drive already exists; otherwise the error explains that a real drive
       is needed. */
    if (sim_os_drive_present(letter)) return 0;
    snprintf(error, error_size, "drive %c: does not exist (on Windows a device needs a real drive)",
             letter);
    return -1;
}

int sim_os_remove_drive(char letter, char* error, size_t error_size)
{
    (void)letter;
    (void)error;
    (void)error_size;
    return 0; /* a real drive stays; only the device's files go */
}

FILE* sim_os_open_write(const char* path) { return fopen(path, "wb"); }

int sim_os_replace_file(const char* from, const char* to)
{
    /* MOVEFILE_REPLACE_EXISTING lets the move overwrite an existing `to`, as rename does on POSIX. */
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) ? 0 : -1;
}

void sim_os_sleep_ms(uint32_t ms) { Sleep(ms); }

struct worker {
    void (*work)(void*);
    void* arg;
};

static DWORD WINAPI run_worker(LPVOID context)
{
    struct worker* worker = context;
    worker->work(worker->arg);
    return 0;
}

void sim_os_run_on_worker(void (*work)(void*), void* arg)
{
    struct worker worker = {work, arg};
    /* `worker` stays valid on this stack because the wait below does not return until the thread
       has ended. */
    HANDLE thread = CreateThread(NULL, 0, run_worker, &worker, 0, NULL);
    if (thread == NULL) {
        /* As on POSIX, the work runs on the calling thread when no thread can be created. */
        work(arg);
        return;
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}
