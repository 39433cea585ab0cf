/*
 * Parses and checks the update-file format. Its header is fixed and little-endian: magic, format
 * version, header size, target count, zero-padded target and version texts, payload length and
 * payload CRC-32, with the payload right after the header. ufw_parse keeps a pointer to the
 * caller's bytes instead of copying the payload. Because of that, ufw_payload and
 * ufw_payload_intact read the memory as it is when they are called.
 */
#include "ufw.h"

#include <string.h>

/* Little-endian: the bytes 0x34 0x12 give 0x1234. */
static uint16_t read_u16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

static uint32_t read_u32(const uint8_t* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static int all_zero(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) return 0;
    }
    return 1;
}

/* A zero-padded text field: 1 to size-1 characters, then only zeros. */
static int read_text_field(const uint8_t* field, size_t size, char* out)
{
    size_t n = 0;
    while (n < size && field[n] != 0) ++n;
    /* Refuses an empty text, a text that fills the whole field with no terminator, and any
       non-zero byte after the terminator. So "AB\0\0" is read as "AB", and "AB\0C" is refused. */
    if (n == 0 || n == size || !all_zero(field + n, size - n)) return 0;
    memcpy(out, field, n);
    out[n] = '\0';
    return 1;
}

int ufw_parse(const uint8_t* image, uint32_t length, ufw_image* out)
{
    /* The output is zeroed first, so a refused image leaves no stale values behind. */
    memset(out, 0, sizeof *out);
    if (image == NULL || length < UFW_HEADER_SIZE) return 0;
    if (memcmp(image, UFW_MAGIC, 8) != 0) return 0;
    if (read_u16(image + 8) != UFW_FORMAT_VERSION) return 0;
    if (read_u16(image + 10) != UFW_HEADER_SIZE) return 0;
    /* Bytes 13 to 15 and 248 to 255 are reserved and must be zero. */
    if (!all_zero(image + 13, 3) || !all_zero(image + 248, 8)) return 0;

    uint32_t count = image[12];
    if (count < 1 || count > UFW_MAX_TARGETS) return 0;
    /* Slots past the target count must be all zeros, so a count of 1 with text in slot 2 is
       refused. */
    for (uint32_t i = 0; i < UFW_MAX_TARGETS; ++i) {
        const uint8_t* field = image + 16 + i * UFW_TARGET_FIELD;
        if (i < count) {
            if (!read_text_field(field, UFW_TARGET_FIELD, out->targets[i])) return 0;
        } else if (!all_zero(field, UFW_TARGET_FIELD)) {
            return 0;
        }
    }
    if (!read_text_field(image + 208, UFW_VERSION_FIELD, out->version)) return 0;

    uint32_t payload_length = read_u32(image + 240);
    /* The payload must fill the rest of the file exactly, so trailing bytes or a short file are
       refused. */
    if (payload_length != length - UFW_HEADER_SIZE) return 0;

    out->header = image;
    out->length = length;
    out->target_count = count;
    out->payload_length = payload_length;
    out->payload_crc32 = read_u32(image + 244);
    return 1;
}

const uint8_t* ufw_payload(const ufw_image* image) { return image->header + UFW_HEADER_SIZE; }

int ufw_payload_intact(const ufw_image* image)
{
    return ufw_crc32(ufw_payload(image), image->payload_length) == image->payload_crc32;
}

int ufw_targets(const ufw_image* image, const char* identity)
{
    for (uint32_t i = 0; i < image->target_count; ++i) {
        if (strcmp(image->targets[i], identity) == 0) return 1;
    }
    return 0;
}

uint32_t ufw_crc32(const uint8_t* data, size_t length)
{
    /* Table built per call: 2 kB of work, and no shared state between threads. */
    uint32_t table[256];
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        /* Builds the byte-wise table for the standard reflected CRC-32: each entry is its index
           shifted through eight bits. */
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    uint32_t crc = 0xFFFFFFFFu;
    /* Processes one byte at a time, low bits first, and the result is inverted at the end. */
    for (size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

uint16_t ufw_crc16_ccitt(const uint8_t* data, size_t length)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        /* Each byte enters the top of the register, is shifted out most-significant bit first, and
           the polynomial is XORed in whenever bit 15 was set. */
        crc = (uint16_t)(crc ^ (data[i] << 8));
        for (int k = 0; k < 8; ++k) {
            uint32_t shifted = (uint32_t)crc << 1;
            crc = (uint16_t)((crc & 0x8000u) ? shifted ^ 0x1021u : shifted);
        }
    }
    return crc;
}
