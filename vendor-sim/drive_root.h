/*
 * Where simulated drives live on systems without drive letters: drive letter
 * X is the folder "X" under the drive root. The updater, the simulator and
 * jlsim all use this one rule:
 *
 *   1. the environment variable TOLK_DRIVES, when set and not empty;
 *   2. else $XDG_RUNTIME_DIR/tolk-drives, when XDG_RUNTIME_DIR is set and not
 *      empty;
 *   3. else /tmp/tolk-drives-<uid>.
 */
#ifndef TOLK_VENDOR_SIM_DRIVE_ROOT_H
#define TOLK_VENDOR_SIM_DRIVE_ROOT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the drive root, zero-terminated, into `out`. Returns its length, or
 * -1 when it does not fit. */
int tolk_drive_root(char* out, size_t size);

/* Writes the folder of drive `letter` ('A' to 'Z'), zero-terminated. Returns
 * its length, or -1 for another letter or when it does not fit. */
int tolk_drive_folder(char letter, char* out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
