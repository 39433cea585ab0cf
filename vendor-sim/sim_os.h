/*
 * The few operating-system services the simulator and jlsim need; one
 * implementation per system (os_posix.c, os_win32.c), chosen by the build.
 */
#ifndef TOLK_VENDOR_SIM_SIM_OS_H
#define TOLK_VENDOR_SIM_SIM_OS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* The folder standing for drive `letter`: "<drive root>/X" on POSIX, "X:" on
 * Windows. Returns 0, or -1 when it does not fit or the letter is not A-Z. */
int sim_os_drive_folder(char letter, char* out, size_t size);

/* Where the drives live, for messages: the drive root, or "drive letters". */
int sim_os_drive_root(char* out, size_t size);

int sim_os_drive_present(char letter);
int sim_os_file_exists(const char* path);

/* Makes drive `letter` present (the root owner-only, then the folder).
 * Returns 0, or -1 with a message in `error`. */
int sim_os_make_drive(char letter, char* error, size_t error_size);

/* Takes drive `letter` away where the system allows it (POSIX: removes its
 * now empty folder). Returns 0, or -1 with a message in `error`. */
int sim_os_remove_drive(char letter, char* error, size_t error_size);

/* Opens a file for writing from scratch; never writes through a symbolic
 * link. */
FILE* sim_os_open_write(const char* path);

/* Moves `from` over `to`, replacing it in one step. */
int sim_os_replace_file(const char* from, const char* to);

void sim_os_sleep_ms(uint32_t ms);

/* Runs `work(arg)` on a new thread and waits for it to end; runs it on the
 * calling thread when no thread can be started. */
void sim_os_run_on_worker(void (*work)(void*), void* arg);

#endif
