// Data stored in the program's read-only memory, for the whole run.
#pragma once

#include <cstddef>
#include <span>

namespace tolk::resources {

// The vendor firmware-upgrade library file, 640,032 bytes, written out byte
// for byte before it is loaded.
std::span<const std::byte> stored_library();

// The guitar body's firmware image, 482,176 bytes, in the library's
// update-file format.
std::span<const std::byte> guitar_body_firmware();

// The wireless receiver's firmware image, 961,024 bytes, in the same format.
std::span<const std::byte> receiver_firmware();

}  // namespace tolk::resources
