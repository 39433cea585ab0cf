/*
 * Reads, checks, writes and removes the text descriptor of a simulated device, a file kept in the
 * folder that sim_os gives for a drive letter. sim_device_parse starts from sim_device_defaults,
 * takes one key=value per line, then checks how the keys combine and sets the outcome.
 * sim_device_format writes a device back in the keys that parse reads. The file functions build
 * their paths through sim_drive_file, and sim_device_write stages its text beside the descriptor
 * before moving it in. Every function fails with -1, and parse failures put a message in the
 * caller's buffer when one is given.
 */
#include "device.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "jl_sim.h"
#include "sim_os.h"

void sim_device_defaults(sim_device* device)
{
    /* Zeroing leaves an empty identity, no suffix, no pause and stay 0, which format writes as
       "leave". */
    memset(device, 0, sizeof *device);
    device->outcome = SIM_SUCCEED;
    device->fail_code = JL_SIM_DEFAULT_FAIL_CODE;
    device->duration_ms = SIM_DEFAULT_DURATION_MS;
}

/* The leading-digit check is needed because strtoull would take leading spaces, a sign or an empty
   string; "-1" would otherwise wrap to a huge value. "050" gives 50, "12a" stops at 'a' and fails,
   and "101" against max 100 fails. */
static int parse_u32(const char* text, uint32_t max, uint32_t* out)
{
    if (text[0] < '0' || text[0] > '9') return -1;
    char* end = NULL;
    errno = 0;
    unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value > max) return -1;
    *out = (uint32_t)value;
    return 0;
}

/* Zero and out-of-range values are refused; "-5" is accepted. The empty-string check is needed
   because strtoll leaves end on the terminator, so the end test alone would pass. */
static int parse_i32_nonzero(const char* text, int32_t* out)
{
    char* end = NULL;
    errno = 0;
    long long value = strtoll(text, &end, 10);
    if (text[0] == '\0' || errno != 0 || *end != '\0' || value == 0 || value < INT32_MIN ||
        value > INT32_MAX) {
        return -1;
    }
    *out = (int32_t)value;
    return 0;
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Two digits per byte, high digit first: "0aFF" gives {0x0A, 0xFF} with length 2, and "" gives
   length 0. An odd count or more than SIM_MAX_SUFFIX bytes fails, and length is set only on
   success. */
static int parse_hex(const char* text, uint8_t* out, size_t* length)
{
    size_t n = strlen(text);
    if (n % 2 != 0 || n / 2 > SIM_MAX_SUFFIX) return -1;
    for (size_t i = 0; i < n / 2; ++i) {
        int high = hex_digit(text[2 * i]);
        int low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return -1;
        out[i] = (uint8_t)(high * 16 + low);
    }
    *length = n / 2;
    return 0;
}

static int valid_identity(const char* text)
{
    size_t n = strlen(text);
    if (n == 0 || n > SIM_MAX_IDENTITY) return 0;
    for (size_t i = 0; i < n; ++i) {
        /* This refuses spaces, control characters and bytes above '~' whether char is signed (they
           compare below ' ') or unsigned. */
        if (text[i] <= ' ' || text[i] > '~') return 0;
    }
    return 1;
}

/* The do/while lets FAIL stand as the single statement of an unbraced if. */
#define FAIL(...)                                                  \
    do {                                                           \
        if (error != NULL) snprintf(error, error_size, __VA_ARGS__); \
        return -1;                                                 \
    } while (0)

int sim_device_parse(const char* text, sim_device* device, char* error, size_t error_size)
{
    /* Absent keys keep their defaults. A failed parse can leave the device partly filled. */
    sim_device_defaults(device);
    int have_fail = 0;
    int have_stall = 0;
    int have_code = 0;
    int have_pause_at = 0;
    int have_pause_ms = 0;
    char line[256];
    const char* next = text;
    /* Blank and comment lines are counted too, so a message's number matches the line in the text. */
    int number = 0;
    while (*next != '\0') {
        ++number;
        size_t n = strcspn(next, "\n");
        /* 256 characters or more cannot fit together with the terminating NUL. */
        if (n >= sizeof line) FAIL("line %d is too long", number);
        memcpy(line, next, n);
        line[n] = '\0';
        /* This steps past the newline only when there is one, so a last line without '\n' ends the
           loop on the NUL. A CR left before the newline is stripped next, so CRLF text parses too. */
        next += n + (next[n] == '\n');
        if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
        if (n == 0 || line[0] == '#') continue;

        /* The split is at the first '=', so a value may hold '='. Keys are not trimmed: "identity
           =x" gives the unknown key "identity ". */
        char* equals = strchr(line, '=');
        if (equals == NULL) FAIL("line %d has no '='", number);
        *equals = '\0';
        const char* key = line;
        const char* value = equals + 1;
        if (strcmp(key, "identity") == 0) {
            if (!valid_identity(value)) FAIL("invalid identity");
            /* valid_identity has capped the length at SIM_MAX_IDENTITY, which fits the array with
               its NUL. */
            strcpy(device->identity, value);
        } else if (strcmp(key, "suffix-hex") == 0) {
            if (parse_hex(value, device->suffix, &device->suffix_length) != 0) {
                FAIL("suffix-hex must be pairs of hex digits, at most %d bytes", SIM_MAX_SUFFIX);
            }
        } else if (strcmp(key, "fail-at") == 0) {
            /* fail-at and stall-at both write end_percent. A repeated key simply overwrites the
               earlier one. */
            if (parse_u32(value, 100, &device->end_percent) != 0) FAIL("fail-at must be 0 to 100");
            have_fail = 1;
        } else if (strcmp(key, "fail-code") == 0) {
            if (parse_i32_nonzero(value, &device->fail_code) != 0) {
                FAIL("fail-code must be a non-zero 32-bit integer");
            }
            have_code = 1;
        } else if (strcmp(key, "stall-at") == 0) {
            if (parse_u32(value, 99, &device->end_percent) != 0) FAIL("stall-at must be 0 to 99");
            have_stall = 1;
        } else if (strcmp(key, "duration-ms") == 0) {
            if (parse_u32(value, 600000, &device->duration_ms) != 0) {
                FAIL("duration-ms must be 0 to 600000");
            }
        } else if (strcmp(key, "pause-at") == 0) {
            if (parse_u32(value, 99, &device->pause_at) != 0) FAIL("pause-at must be 0 to 99");
            have_pause_at = 1;
        } else if (strcmp(key, "pause-ms") == 0) {
            if (parse_u32(value, 600000, &device->pause_ms) != 0) FAIL("pause-ms must be 0 to 600000");
            have_pause_ms = 1;
        } else if (strcmp(key, "after-success") == 0) {
            if (strcmp(value, "leave") == 0) {
                device->stay = 0;
            } else if (strcmp(value, "stay") == 0) {
                device->stay = 1;
            } else {
                FAIL("after-success must be leave or stay");
            }
        } else {
            FAIL("unknown key '%s'", key);
        }
    }
    /* The combinations are checked only after every line is read, since the keys may come in any
       order. */
    if (device->identity[0] == '\0') FAIL("no identity");
    if (have_fail && have_stall) FAIL("fail-at and stall-at exclude each other");
    if (have_code && !have_fail) FAIL("fail-code needs fail-at");
    if (have_pause_at != have_pause_ms) FAIL("pause-at and pause-ms go together");
    /* pause is set only when both pause keys came, which the preceding check guarantees. */
    device->pause = have_pause_at;
    device->outcome = have_fail ? SIM_FAIL : have_stall ? SIM_STALL : SIM_SUCCEED;
    return 0;
}

#undef FAIL

int sim_device_format(const sim_device* device, char* out, size_t size)
{
    char suffix[2 * SIM_MAX_SUFFIX + 1] = "";
    /* Each byte becomes two upper-case digits: {0x0A, 0xFF} gives "0AFF". The width of 3 leaves
       room for the NUL that the next byte overwrites. */
    for (size_t i = 0; i < device->suffix_length && i < SIM_MAX_SUFFIX; ++i) {
        snprintf(suffix + 2 * i, 3, "%02X", device->suffix[i]);
    }
    char ending[96] = "";
    if (device->outcome == SIM_FAIL) {
        /* fail-code is written only alongside fail-at, because parse refuses it alone. */
        snprintf(ending, sizeof ending, "fail-at=%u\nfail-code=%d\n", (unsigned)device->end_percent,
                 (int)device->fail_code);
    } else if (device->outcome == SIM_STALL) {
        snprintf(ending, sizeof ending, "stall-at=%u\n", (unsigned)device->end_percent);
    }
    if (device->pause) {
        size_t used = strlen(ending);
        snprintf(ending + used, sizeof ending - used, "pause-at=%u\npause-ms=%u\n", (unsigned)device->pause_at,
                 (unsigned)device->pause_ms);
    }
    int written = snprintf(out, size,
                           "# A simulated device in update mode (see vendor-sim/README.md).\n"
                           "identity=%s\n%s%s%s%sduration-ms=%u\nafter-success=%s\n",
                           device->identity, device->suffix_length > 0 ? "suffix-hex=" : "", suffix,
                           device->suffix_length > 0 ? "\n" : "", ending,
                           (unsigned)device->duration_ms, device->stay ? "stay" : "leave");
    /* The length excludes the NUL. Truncation gives -1 rather than a cut-off descriptor. */
    return written < 0 || (size_t)written >= size ? -1 : written;
}

int sim_drive_file(char letter, const char* name, char* out, size_t size)
{
    if (sim_os_drive_folder(letter, out, size) != 0) return -1;
    size_t used = strlen(out);
    int written = snprintf(out + used, size - used, "/%s", name);
    /* The check is against the space left after the folder, so the path fails if "/name" does not
       fit whole. */
    return written < 0 || (size_t)written >= size - used ? -1 : 0;
}

int sim_device_present(char letter)
{
    char path[4096];
    return sim_drive_file(letter, SIM_DEVICE_FILE, path, sizeof path) == 0 && sim_os_file_exists(path);
}

/* An fopen failure returns with error still empty, which tells "no device" apart from an invalid
   descriptor. */
int sim_device_read(char letter, sim_device* device, char* error, size_t error_size)
{
    char path[4096];
    if (error != NULL && error_size > 0) error[0] = '\0';
    if (sim_drive_file(letter, SIM_DEVICE_FILE, path, sizeof path) != 0) return -1;
    FILE* file = fopen(path, "rb");
    if (file == NULL) return -1;
    char text[4096];
    size_t n = fread(text, 1, sizeof text - 1, file);
    /* If fread filled the buffer without reaching the end, more bytes remain and the text is
       refused. */
    int too_long = !feof(file);
    fclose(file);
    if (too_long) {
        if (error != NULL) snprintf(error, error_size, "descriptor is too long");
        return -1;
    }
    text[n] = '\0';
    /* An embedded NUL would make parse stop early, silently dropping the lines after it. */
    if (strlen(text) != n) {
        if (error != NULL) snprintf(error, error_size, "descriptor holds a zero byte");
        return -1;
    }
    return sim_device_parse(text, device, error, error_size);
}

int sim_device_write(char letter, const sim_device* device)
{
    char path[4096];
    char staging[4096];
    char text[1024];
    int length = sim_device_format(device, text, sizeof text);
    if (length < 0 || sim_drive_file(letter, SIM_DEVICE_FILE, path, sizeof path) != 0 ||
        sim_drive_file(letter, SIM_DEVICE_FILE ".new", staging, sizeof staging) != 0) {
        return -1;
    }
    /* Written aside and moved in, so a query never sees half a descriptor. */
    FILE* file = sim_os_open_write(staging);
    if (file == NULL) return -1;
    int written = fwrite(text, 1, (size_t)length, file) == (size_t)length;
    /* The staging file is removed when closing, writing or the replace fails, so no ".new" is left
       behind. */
    if (fclose(file) != 0 || !written || sim_os_replace_file(staging, path) != 0) {
        remove(staging);
        return -1;
    }
    return 0;
}

int sim_device_remove(char letter)
{
    char path[4096];
    if (sim_drive_file(letter, SIM_DEVICE_FILE, path, sizeof path) != 0) return -1;
    /* A failed remove counts only if the file is still there, so a missing descriptor returns 0. */
    if (remove(path) != 0 && sim_os_file_exists(path)) return -1;
    return 0;
}
