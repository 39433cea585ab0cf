/*
 * A simulated device in update mode: a descriptor file in its drive's folder
 * (see README.md for the text format). The simulator reads it; jlsim writes
 * it.
 */
#ifndef TOLK_VENDOR_SIM_DEVICE_H
#define TOLK_VENDOR_SIM_DEVICE_H

#include <stddef.h>
#include <stdint.h>

#define SIM_DEVICE_FILE "jlsim-device.txt"
#define SIM_FIRMWARE_FILE "firmware.bin"
#define SIM_DEFAULT_DURATION_MS 1500u
#define SIM_MAX_IDENTITY 63
#define SIM_MAX_SUFFIX 32

typedef enum { SIM_SUCCEED, SIM_FAIL, SIM_STALL } sim_outcome;

typedef struct {
    char identity[SIM_MAX_IDENTITY + 1];
    uint8_t suffix[SIM_MAX_SUFFIX]; /* raw bytes reported after the identity */
    size_t suffix_length;
    sim_outcome outcome;
    uint32_t end_percent; /* where a failing or stalling flash ends */
    int32_t fail_code;
    uint32_t duration_ms; /* of a whole flash from 0 to 100 % */
    int pause;            /* progress holds at pause_at for pause_ms, then goes on */
    uint32_t pause_at;
    uint32_t pause_ms;
    int stay;             /* stays in update mode after a successful flash */
} sim_device;

void sim_device_defaults(sim_device* device);

/* Parses a descriptor's text. Returns 0, or -1 with a message in `error`. */
int sim_device_parse(const char* text, sim_device* device, char* error, size_t error_size);

/* Writes the descriptor text; returns its length or -1 when it does not fit. */
int sim_device_format(const sim_device* device, char* out, size_t size);

/* Builds the path of `name` in the folder of drive `letter`. */
int sim_drive_file(char letter, const char* name, char* out, size_t size);

/* Reads the device on drive `letter`. Returns 0; -1 when there is none or its
 * descriptor is unreadable or invalid (`error` says which, may be null). */
int sim_device_read(char letter, sim_device* device, char* error, size_t error_size);

/* Puts the device on drive `letter` (which must be present), replacing the
 * descriptor in one step. Returns 0 or -1. */
int sim_device_write(char letter, const sim_device* device);

/* Takes the device out of update mode. Returns 0 (also when there was none). */
int sim_device_remove(char letter);

int sim_device_present(char letter);

#endif
