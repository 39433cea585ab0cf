/*
 * Hands out the three embedded files as read-only spans, each running from a start symbol to its
 * end symbol, so a span's size is the distance between the two.
 */
#include "resources/resources.hpp"

// Byte ranges placed in the program by the assembler (tolk_embed_file).
extern "C" {
// Each pair marks the first byte and one past the last byte of its file.
extern const std::byte tolk_stored_library[];
extern const std::byte tolk_stored_library_end[];
extern const std::byte tolk_guitar_body_firmware[];
extern const std::byte tolk_guitar_body_firmware_end[];
extern const std::byte tolk_receiver_firmware[];
extern const std::byte tolk_receiver_firmware_end[];
}

namespace tolk::resources {

std::span<const std::byte> stored_library()
{
    return {tolk_stored_library, tolk_stored_library_end};
}

std::span<const std::byte> guitar_body_firmware()
{
    return {tolk_guitar_body_firmware, tolk_guitar_body_firmware_end};
}

std::span<const std::byte> receiver_firmware()
{
    return {tolk_receiver_firmware, tolk_receiver_firmware_end};
}

}  // namespace tolk::resources
