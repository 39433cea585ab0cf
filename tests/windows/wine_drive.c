/* A helper of the window test, run under Wine: a drive that arrives and
 * leaves while programs run, as a USB stick's would.
 *
 *   wine_drive.exe add LETTER UNIX_FOLDER   a removable drive LETTER: on the folder
 *   wine_drive.exe remove LETTER            the drive goes
 *
 * A link in the prefix's dosdevices folder is read only when Wine's server
 * starts, so a running program would never see it. Wine's mount manager
 * (mountmgr.sys) defines drives while Wine runs: winecfg asks it with its
 * IOCTL_MOUNTMGR_DEFINE_UNIX_DRIVE, a Wine extension (include/ddk/mountmgr.h
 * of Wine), and so does this helper. Every process then sees the letter in
 * GetLogicalDrives (the window program's monitor looks there on every pass).
 * Status 0 when the manager took the request. */
#include <windows.h>
#include <winioctl.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* Wine's own definitions (include/ddk/mountmgr.h, Wine 1.7 and later); the
 * mingw-w64 header has an older layout of the structure. */
#define WINE_MOUNTMGR_CONTROL_TYPE ((ULONG)'m')
#define WINE_IOCTL_DEFINE_UNIX_DRIVE \
    CTL_CODE(WINE_MOUNTMGR_CONTROL_TYPE, 32, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)

struct wine_unix_drive {
    ULONG size;
    ULONG type; /* a DRIVE_* of GetDriveType; DRIVE_NO_ROOT_DIR removes the drive */
    ULONG fs_type;
    DWORD serial;
    ULONGLONG unix_dev;
    WCHAR letter; /* lower case */
    USHORT mount_point_offset; /* the Linux folder, a NUL-terminated byte string after the structure */
    USHORT device_offset;
    USHORT label_offset;
};

static int usage(void)
{
    fputs("usage: wine_drive.exe add LETTER UNIX_FOLDER | remove LETTER\n", stderr);
    return 2;
}

int main(int argc, char** argv)
{
    if (argc < 3 || strlen(argv[2]) != 1) return usage();
    const char letter = argv[2][0];
    if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) return usage();
    const int add = strcmp(argv[1], "add") == 0 && argc == 4;
    if (!add && !(strcmp(argv[1], "remove") == 0 && argc == 3)) return usage();

    union {
        struct wine_unix_drive drive;
        char bytes[sizeof(struct wine_unix_drive) + MAX_PATH];
    } request;
    memset(&request, 0, sizeof request);
    size_t size = sizeof request.drive;
    request.drive.letter = (WCHAR)(letter | 0x20);
    request.drive.type = DRIVE_NO_ROOT_DIR;
    if (add) {
        const size_t folder = strlen(argv[3]) + 1;
        if (folder > MAX_PATH) {
            fputs("wine_drive: the folder's path is too long\n", stderr);
            return 1;
        }
        memcpy(request.bytes + size, argv[3], folder);
        request.drive.mount_point_offset = (USHORT)size;
        request.drive.type = DRIVE_REMOVABLE;
        size += folder;
    }
    request.drive.size = (ULONG)size;

    HANDLE manager = CreateFileW(L"\\\\.\\MountPointManager", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    if (manager == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "wine_drive: the mount manager cannot be opened (error %lu)\n", GetLastError());
        return 1;
    }
    DWORD returned = 0;
    const BOOL done =
        DeviceIoControl(manager, WINE_IOCTL_DEFINE_UNIX_DRIVE, &request, (DWORD)size, NULL, 0, &returned, NULL);
    const DWORD error = GetLastError();
    CloseHandle(manager);
    if (!done) {
        fprintf(stderr, "wine_drive: the mount manager refused %s %c: (error %lu)\n", argv[1], letter, error);
        return 1;
    }
    printf("%c: %s\n", letter, add ? "added" : "removed");
    return 0;
}
