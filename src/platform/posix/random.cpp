/*
 * Fills a span with bytes from getrandom, calling again until every byte is filled because a call
 * may return fewer; EINTR is retried, and any other failure returns an error.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.hpp"

namespace tolk::platform {

Result<void> fill_random(std::span<std::uint8_t> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Error{std::string("getrandom failed: ") + std::strerror(errno)};
        }
        filled += static_cast<std::size_t>(got);
    }
    return success();
}

}  // namespace tolk::platform
