/*
 * The JL firmware-upgrade library, simulated: devices in update mode are
 * descriptor files on drives (device.h), firmware images are in our update
 * file format (ufw.h).
 *
 * Build variants for tests (compile definitions):
 *   JL_SIM_WITHOUT_CRC      - JL_getUfwCrc is not exported;
 *   JL_SIM_FAILING_PREPARE  - JL_loadUfwData, JL_getUfwCrc and JL_getUfwPidVid
 *                             return -1 (the image is still validated and
 *                             kept, so that upgrades work as usual).
 */
#include "jl_sim.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "device.h"
#include "sim_os.h"
#include "ufw.h"

#if defined(JL_SIM_FAILING_PREPARE)
#define PREPARE_RESULT(code) ((void)(code), -1)
#else
#define PREPARE_RESULT(code) (code)
#endif

/* The second text of a device query: the maker's vendor code. */
#define SIM_VENDOR_CODE "4C4A"

/* Percentage between two progress reports. */
#define SIM_STEP_PERCENT 2u

/* The loaded image: written by JL_loadUfwData only. */
static ufw_image loaded_image;
static int image_loaded;

static int copy_text(char* out, int32_t size, const void* bytes, size_t length)
{
    if ((size_t)size < length + 1) return JL_SIM_ERR_BUFFER;
    memcpy(out, bytes, length);
    out[length] = '\0';
    return JL_SIM_OK;
}

static int valid_letter(char letter) { return letter >= 'A' && letter <= 'Z'; }

JL_SIM_API int32_t JL_loadUfwData(const uint8_t* image, uint32_t length)
{
    image_loaded = 0;
    ufw_image parsed;
    if (image == NULL) return PREPARE_RESULT(JL_SIM_ERR_ARGUMENT);
    if (!ufw_parse(image, length, &parsed)) return PREPARE_RESULT(JL_SIM_ERR_IMAGE);
    if (!ufw_payload_intact(&parsed)) return PREPARE_RESULT(JL_SIM_ERR_CRC);
    loaded_image = parsed;
    image_loaded = 1;
    return PREPARE_RESULT(JL_SIM_OK);
}

#if !defined(JL_SIM_WITHOUT_CRC)
JL_SIM_API int32_t JL_getUfwCrc(uint16_t* header_crc16, uint32_t* payload_crc32)
{
    if (header_crc16 == NULL || payload_crc32 == NULL) return PREPARE_RESULT(JL_SIM_ERR_ARGUMENT);
    if (!image_loaded) return PREPARE_RESULT(JL_SIM_ERR_NO_IMAGE);
    *header_crc16 = ufw_crc16_ccitt(loaded_image.header, UFW_HEADER_SIZE);
    *payload_crc32 = loaded_image.payload_crc32;
    return PREPARE_RESULT(JL_SIM_OK);
}
#endif

JL_SIM_API int32_t JL_getUfwPidVid(char* pid, int32_t pid_size, char* vid, int32_t vid_size)
{
    if (pid == NULL || vid == NULL || pid_size <= 0 || vid_size <= 0) {
        return PREPARE_RESULT(JL_SIM_ERR_ARGUMENT);
    }
    if (!image_loaded) return PREPARE_RESULT(JL_SIM_ERR_NO_IMAGE);
    const char* target = loaded_image.targets[0];
    const char* version = loaded_image.version;
    if ((size_t)pid_size < strlen(target) + 1 || (size_t)vid_size < strlen(version) + 1) {
        return PREPARE_RESULT(JL_SIM_ERR_BUFFER);
    }
    copy_text(pid, pid_size, target, strlen(target));
    copy_text(vid, vid_size, version, strlen(version));
    return PREPARE_RESULT(JL_SIM_OK);
}

JL_SIM_API int32_t JL_queryDevicePidVid(char drive_letter, char* pid, int32_t pid_size, char* vid,
                                        int32_t vid_size)
{
    if (!valid_letter(drive_letter) || pid == NULL || vid == NULL || pid_size <= 0 || vid_size <= 0) {
        return JL_SIM_ERR_ARGUMENT;
    }
    sim_device device;
    if (sim_device_read(drive_letter, &device, NULL, 0) != 0) return JL_SIM_ERR_NO_DEVICE;

    uint8_t reported[SIM_MAX_IDENTITY + SIM_MAX_SUFFIX];
    size_t identity_length = strlen(device.identity);
    memcpy(reported, device.identity, identity_length);
    memcpy(reported + identity_length, device.suffix, device.suffix_length);
    size_t length = identity_length + device.suffix_length;
    if ((size_t)pid_size < length + 1 || (size_t)vid_size < sizeof SIM_VENDOR_CODE) {
        return JL_SIM_ERR_BUFFER;
    }
    copy_text(pid, pid_size, reported, length);
    copy_text(vid, vid_size, SIM_VENDOR_CODE, strlen(SIM_VENDOR_CODE));
    return JL_SIM_OK;
}

typedef struct {
    char letter;
    sim_device device;
    const uint8_t* payload;
    uint32_t payload_length;
    jl_progress_fn progress;
    int verify;
    int32_t result;
} flash_job;

static void report(const flash_job* job, uint32_t percent)
{
    if (job->progress != NULL) job->progress(percent);
}

static size_t bytes_at(const flash_job* job, uint32_t percent)
{
    return (size_t)((uint64_t)job->payload_length * percent / 100u);
}

static int firmware_matches(const flash_job* job, const char* path)
{
    FILE* file = fopen(path, "rb");
    if (file == NULL) return 0;
    uint8_t chunk[4096];
    size_t offset = 0;
    int same = 1;
    size_t n;
    while (same && (n = fread(chunk, 1, sizeof chunk, file)) > 0) {
        same = offset + n <= job->payload_length && memcmp(chunk, job->payload + offset, n) == 0;
        offset += n;
    }
    fclose(file);
    return same && offset == job->payload_length;
}

/* Holds the progress where it is for `ms`, as a device that is slow to
 * answer; 0 when the device is unplugged meanwhile (looked at every 100 ms). */
static int hold(const flash_job* job, uint32_t ms)
{
    for (uint32_t waited = 0; waited < ms;) {
        uint32_t slice = ms - waited < 100u ? ms - waited : 100u;
        sim_os_sleep_ms(slice);
        waited += slice;
        if (!sim_device_present(job->letter)) return 0;
    }
    return 1;
}

/* Writes the payload in steps of SIM_STEP_PERCENT (a step ends at the
 * device's pause-at, where the progress holds for pause-ms), spread over the device's
 * flash time, reporting each step after its bytes are written. */
static void flash(void* context)
{
    flash_job* job = context;
    const sim_device* device = &job->device;
    char path[4096];
    if (sim_drive_file(job->letter, SIM_FIRMWARE_FILE, path, sizeof path) != 0) {
        job->result = JL_SIM_ERR_IO;
        return;
    }
    FILE* file = sim_os_open_write(path);
    if (file == NULL) {
        job->result = JL_SIM_ERR_IO;
        return;
    }
    uint32_t end = device->outcome == SIM_SUCCEED ? 100u : device->end_percent;
    uint32_t percent = 0;
    int32_t result = JL_SIM_OK;
    report(job, 0);
    int pausing = device->pause && device->pause_at < end;
    while (percent < end) {
        if (pausing && percent == device->pause_at) {
            pausing = 0;
            if (!hold(job, device->pause_ms)) {
                result = JL_SIM_ERR_NO_DEVICE; /* unplugged while progress held */
                break;
            }
        }
        uint32_t next = percent + SIM_STEP_PERCENT < end ? percent + SIM_STEP_PERCENT : end;
        if (pausing && percent < device->pause_at && next > device->pause_at) next = device->pause_at;
        sim_os_sleep_ms(device->duration_ms * (next - percent) / 100u);
        if (!sim_device_present(job->letter)) {
            result = JL_SIM_ERR_NO_DEVICE; /* unplugged during the flash */
            break;
        }
        size_t from = bytes_at(job, percent);
        size_t to = bytes_at(job, next);
        if (fwrite(job->payload + from, 1, to - from, file) != to - from || fflush(file) != 0) {
            result = JL_SIM_ERR_IO;
            break;
        }
        percent = next;
        report(job, percent);
    }
    if (fclose(file) != 0 && result == JL_SIM_OK) result = JL_SIM_ERR_IO;

    if (result == JL_SIM_OK && device->outcome == SIM_FAIL) result = device->fail_code;
    if (result == JL_SIM_OK && device->outcome == SIM_SUCCEED) {
        if (job->verify && !firmware_matches(job, path)) {
            result = JL_SIM_ERR_VERIFY;
        } else if (!device->stay) {
            sim_device_remove(job->letter); /* the device restarts with its new firmware */
        }
    }
    job->result = result;
}

JL_SIM_API int32_t JL_upgradeDevice(char drive_letter, int32_t mode, uint8_t flags,
                                    jl_progress_fn progress)
{
    if (!valid_letter(drive_letter) || mode != 0 || (flags & ~1u) != 0) return JL_SIM_ERR_ARGUMENT;
    if (!image_loaded) return JL_SIM_ERR_NO_IMAGE;

    flash_job job;
    memset(&job, 0, sizeof job);
    if (sim_device_read(drive_letter, &job.device, NULL, 0) != 0) return JL_SIM_ERR_NO_DEVICE;
    if (!ufw_targets(&loaded_image, job.device.identity)) return JL_SIM_ERR_WRONG_TARGET;
    /* The image is the caller's memory: check it as it is now. */
    if (!ufw_payload_intact(&loaded_image)) return JL_SIM_ERR_CRC;

    job.letter = drive_letter;
    job.payload = ufw_payload(&loaded_image);
    job.payload_length = loaded_image.payload_length;
    job.progress = progress;
    job.verify = flags & 1u;
    sim_os_run_on_worker(flash, &job);
    return job.result;
}
