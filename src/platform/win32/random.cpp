/*
 * Fills the caller's buffer with bytes from the system-preferred random generator and reports a
 * failing status as an error.
 */
#include <windows.h>
#include <bcrypt.h>

#include "platform/platform.hpp"

namespace tolk::platform {

Result<void> fill_random(std::span<std::uint8_t> bytes) {
    const NTSTATUS status = BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // Negative NTSTATUS values mean failure; zero and positive ones count as success.
    if (status < 0) return Error{"BCryptGenRandom failed with status " + std::to_string(status)};
    return success();
}

}  // namespace tolk::platform
