/* Provides the POSIX form of the simulator's system services, and this define comes first so that
   the system headers declare calls such as nanosleep and fdopen. Drives are folders under the root
   chosen by tolk_drive_root. A drive counts as present when its folder is a directory. The worker
   runs the job on a pthread and joins it before returning. */
#define _POSIX_C_SOURCE 200809L
#include "sim_os.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "drive_root.h"

int sim_os_drive_folder(char letter, char* out, size_t size)
{
    return tolk_drive_folder(letter, out, size) < 0 ? -1 : 0;
}

int sim_os_drive_root(char* out, size_t size) { return tolk_drive_root(out, size) < 0 ? -1 : 0; }

static int is_directory(const char* path)
{
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

int sim_os_drive_present(char letter)
{
    char folder[4096];
    return sim_os_drive_folder(letter, folder, sizeof folder) == 0 && is_directory(folder);
}

int sim_os_file_exists(const char* path)
{
    struct stat info;
    return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

/* mkdir -p for the root's parents, then the root itself owner-only. */
static int make_folders(char* path)
{
    /* Starts after the first character so a leading '/' is never cut to an empty path. Each '/' is
       set to '\0' for the mkdir and then put back, so `path` must be writable. */
    for (char* p = path + 1; *p != '\0'; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        /* EEXIST is accepted, so folders that already exist, including shared ones such as /tmp,
           do not stop the walk. */
        int failed = mkdir(path, 0700) != 0 && errno != EEXIST;
        *p = '/';
        if (failed) return -1;
    }
    return mkdir(path, 0700) != 0 && errno != EEXIST ? -1 : 0;
}

int sim_os_make_drive(char letter, char* error, size_t error_size)
{
    char root[4096];
    char folder[4096];
    if (sim_os_drive_root(root, sizeof root) != 0 ||
        sim_os_drive_folder(letter, folder, sizeof folder) != 0) {
        snprintf(error, error_size, "drive root path is too long");
        return -1;
    }
    if (make_folders(root) != 0) {
        snprintf(error, error_size, "cannot create %s: %s", root, strerror(errno));
        return -1;
    }
    /* The default root may sit in a shared /tmp: use it only when it is our
     * own real folder, not one that someone else planted. */
    struct stat info;
    /* lstat does not follow a symbolic link, so a link at the root's path fails the S_ISDIR test. */
    if (lstat(root, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        snprintf(error, error_size, "%s is not a folder of this user", root);
        return -1;
    }
    /* mkdir also reports EEXIST when a file has that name. The is_directory check that follows
       catches that case. */
    if (mkdir(folder, 0755) != 0 && errno != EEXIST) {
        snprintf(error, error_size, "cannot create %s: %s", folder, strerror(errno));
        return -1;
    }
    if (!is_directory(folder)) {
        snprintf(error, error_size, "%s is not a folder", folder);
        return -1;
    }
    return 0;
}

int sim_os_remove_drive(char letter, char* error, size_t error_size)
{
    char folder[4096];
    if (sim_os_drive_folder(letter, folder, sizeof folder) != 0) {
        snprintf(error, error_size, "drive root path is too long");
        return -1;
    }
    /* rmdir fails on a folder that still holds files, so unplug must remove the device's files
       first. ENOENT means the drive is already gone and counts as success. */
    if (rmdir(folder) != 0 && errno != ENOENT) {
        snprintf(error, error_size, "cannot remove %s: %s", folder, strerror(errno));
        return -1;
    }
    return 0;
}

FILE* sim_os_open_write(const char* path)
{
    /* O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_TRUNC
       starts an existing file from empty. */
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return NULL;
    FILE* file = fdopen(fd, "wb");
    /* If fdopen fails, the descriptor is closed here, because no FILE owns it yet. */
    if (file == NULL) close(fd);
    return file;
}

int sim_os_replace_file(const char* from, const char* to) { return rename(from, to) == 0 ? 0 : -1; }

void sim_os_sleep_ms(uint32_t ms)
{
    /* Splits the milliseconds into seconds and nanoseconds, so 1500 ms becomes {1, 500000000}. */
    struct timespec wait = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    /* After an interrupting signal, nanosleep has stored the remaining time in `wait`, so the loop
       sleeps only for what is left. */
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

struct worker {
    void (*work)(void*);
    void* arg;
};

static void* run_worker(void* context)
{
    struct worker* worker = context;
    worker->work(worker->arg);
    return NULL;
}

void sim_os_run_on_worker(void (*work)(void*), void* arg)
{
    /* The record can live on this stack frame because the thread is joined before the function
       returns. */
    struct worker worker = {work, arg};
    pthread_t thread;
    if (pthread_create(&thread, NULL, run_worker, &worker) != 0) {
        /* If no thread can be created, the work still runs once, on the calling thread, so callers
           always get their result. */
        work(arg);
        return;
    }
    pthread_join(thread, NULL);
}
