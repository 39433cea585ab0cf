/*
 * Our update-file format for firmware images (written by
 * tools/make-firmware.mjs, read here). All numbers little-endian.
 *
 *   offset size
 *        0    8  magic "TOLK-UFW"
 *        8    2  format version, 1
 *       10    2  header size, 256
 *       12    1  number of target identity codes, 1 to 8
 *       13    3  zero
 *       16  192  8 target identity codes, 24 bytes each: 1 to 23 characters,
 *                zero-padded; unused entries all zero
 *      208   32  firmware version text, 1 to 31 characters, zero-padded
 *      240    4  payload length in bytes; header size + payload length is
 *                the file's length
 *      244    4  CRC-32 (IEEE 802.3, as zlib) of the payload
 *      248    8  zero
 *      256       payload
 */
#ifndef TOLK_VENDOR_SIM_UFW_H
#define TOLK_VENDOR_SIM_UFW_H

#include <stddef.h>
#include <stdint.h>

#define UFW_MAGIC "TOLK-UFW"
#define UFW_FORMAT_VERSION 1
#define UFW_HEADER_SIZE 256
#define UFW_MAX_TARGETS 8
#define UFW_TARGET_FIELD 24
#define UFW_VERSION_FIELD 32

typedef struct {
    const uint8_t* header; /* the image itself; the payload follows the header */
    uint32_t length;
    uint32_t target_count;
    char targets[UFW_MAX_TARGETS][UFW_TARGET_FIELD];
    char version[UFW_VERSION_FIELD];
    uint32_t payload_length;
    uint32_t payload_crc32;
} ufw_image;

/* Checks the header's structure; fills `out`. Does not look at the payload. */
int ufw_parse(const uint8_t* image, uint32_t length, ufw_image* out);

/* Whether the payload still matches the header's CRC-32. */
int ufw_payload_intact(const ufw_image* image);

/* Whether `identity` is one of the image's target codes. */
int ufw_targets(const ufw_image* image, const char* identity);

const uint8_t* ufw_payload(const ufw_image* image);

uint32_t ufw_crc32(const uint8_t* data, size_t length);
uint16_t ufw_crc16_ccitt(const uint8_t* data, size_t length);

#endif
