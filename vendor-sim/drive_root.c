/*
 * Works out where simulated drives live and the folder for each drive letter, picking the root in
 * the order that drive_root.h describes.
 */
#include "drive_root.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int fitted(int written, size_t size)
{
    /* snprintf returns the length it wanted to write, so a result equal to or above `size` means
       the text was cut and counts as not fitting. */
    return (written < 0 || (size_t)written >= size) ? -1 : written;
}

int tolk_drive_root(char* out, size_t size)
{
    const char* drives = getenv("TOLK_DRIVES");
    if (drives != NULL && drives[0] != '\0') return fitted(snprintf(out, size, "%s", drives), size);
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime != NULL && runtime[0] != '\0') {
        return fitted(snprintf(out, size, "%s/tolk-drives", runtime), size);
    }
    return fitted(snprintf(out, size, "/tmp/tolk-drives-%lu", (unsigned long)getuid()), size);
}

int tolk_drive_folder(char letter, char* out, size_t size)
{
    if (letter < 'A' || letter > 'Z') return -1;
    int root = tolk_drive_root(out, size);
    /* The length check leaves room for '/', the letter and the terminator. For example, a root of
       20 characters in a 23-byte buffer gives 20 + 3 = 23, which fits, and the function returns
       22. */
    if (root < 0 || (size_t)root + 3 > size) return -1;
    out[root] = '/';
    out[root + 1] = letter;
    out[root + 2] = '\0';
    return root + 2;
}
