/*
 * The JL firmware-upgrade library's exports, as our simulator implements them.
 *
 * Every export has C linkage and the platform's own calling convention (the
 * Windows x64 convention in the Windows DLL) and returns a signed 32-bit
 * result: 0 is success, anything else a failure code (JL_SIM_ERR_* below, or
 * the code a simulated device was told to fail with).
 *
 * Integer types, fixed here so that callers can declare matching function
 * pointer types:
 *   - sizes of text buffers are `int32_t` (the program passes 28);
 *   - the image length is `uint32_t`;
 *   - the drive letter is a `char` holding an ASCII upper-case letter;
 *   - the second argument of JL_upgradeDevice is an `int32_t`, the third a
 *     `uint8_t`;
 *   - the progress callback takes one `uint32_t` percentage and returns
 *     nothing.
 *
 * Calls: JL_loadUfwData keeps a pointer to the image (it is not copied: the
 * image must stay valid while the library is loaded). It must not run at the
 * same time as JL_upgradeDevice; JL_queryDevicePidVid may run concurrently
 * with anything.
 */
#ifndef TOLK_VENDOR_SIM_JL_SIM_H
#define TOLK_VENDOR_SIM_JL_SIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exported when building the library; plain declarations for its users. */
#if !defined(JL_SIM_BUILDING)
#define JL_SIM_API
#elif defined(_WIN32)
#define JL_SIM_API __declspec(dllexport)
#else
#define JL_SIM_API __attribute__((visibility("default")))
#endif

/* Failure codes of the simulator itself. A simulated device's own failure
 * code (its `fail-code`) can be any other non-zero value. */
enum {
    JL_SIM_OK = 0,
    JL_SIM_ERR_ARGUMENT = 1,      /* null pointer, bad letter, bad size, bad mode */
    JL_SIM_ERR_IMAGE = 2,         /* the image is not a valid update file */
    JL_SIM_ERR_NO_IMAGE = 3,      /* no image has been loaded */
    JL_SIM_ERR_NO_DEVICE = 4,     /* no device in update mode on that drive */
    JL_SIM_ERR_WRONG_TARGET = 5,  /* the image does not target the device */
    JL_SIM_ERR_CRC = 6,           /* the payload does not match its CRC-32 */
    JL_SIM_ERR_BUFFER = 7,        /* a text does not fit the caller's buffer */
    JL_SIM_ERR_IO = 8,            /* the device's storage could not be written */
    JL_SIM_ERR_VERIFY = 9         /* read-back after flashing differs */
};

/* The failure code of a device told to fail without a code of its own. */
#define JL_SIM_DEFAULT_FAIL_CODE 16

typedef void (*jl_progress_fn)(uint32_t percent);

typedef int32_t (*jl_load_ufw_data_fn)(const uint8_t* image, uint32_t length);
typedef int32_t (*jl_get_ufw_crc_fn)(uint16_t* header_crc16, uint32_t* payload_crc32);
typedef int32_t (*jl_get_ufw_pid_vid_fn)(char* pid, int32_t pid_size, char* vid, int32_t vid_size);
typedef int32_t (*jl_query_device_pid_vid_fn)(char drive_letter, char* pid, int32_t pid_size,
                                              char* vid, int32_t vid_size);
typedef int32_t (*jl_upgrade_device_fn)(char drive_letter, int32_t mode, uint8_t flags,
                                        jl_progress_fn progress);

/* Validates an update file (header and payload CRC-32) and keeps a pointer to
 * it for later upgrades. A refused image leaves no image loaded. */
JL_SIM_API int32_t JL_loadUfwData(const uint8_t* image, uint32_t length);

/* The loaded image's check values: a CRC-16/CCITT-FALSE computed over its
 * header, and the payload CRC-32 that the header records. */
JL_SIM_API int32_t JL_getUfwCrc(uint16_t* header_crc16, uint32_t* payload_crc32);

/* The loaded image's first target identity code (`pid`) and its firmware
 * version text (`vid`), each zero-terminated within its buffer. */
JL_SIM_API int32_t JL_getUfwPidVid(char* pid, int32_t pid_size, char* vid, int32_t vid_size);

/* 0 only when the drive holds a device in update mode: then `pid` holds its
 * identity code and `vid` its vendor code "4C4A", each zero-terminated; no
 * byte is written beyond the given sizes. */
JL_SIM_API int32_t JL_queryDevicePidVid(char drive_letter, char* pid, int32_t pid_size, char* vid,
                                        int32_t vid_size);

/* Flashes the loaded image onto the device of `drive_letter`, blocking until
 * it ends, and reports each step's percentage through `progress` (which may
 * be null) from a worker thread of the library, joined before returning.
 * `mode` must be 0 (whole image). `flags` bit 0 asks for a read-back check
 * of the written firmware; other bits must be 0. */
JL_SIM_API int32_t JL_upgradeDevice(char drive_letter, int32_t mode, uint8_t flags,
                                    jl_progress_fn progress);

#ifdef __cplusplus
}
#endif

#endif
