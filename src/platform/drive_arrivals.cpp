// The count of drive arrivals that the OS watches report and waiters wait on.
#include "platform/platform.hpp"

namespace tolk::platform {

std::uint64_t DriveArrivals::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

std::uint64_t DriveArrivals::wait(std::uint64_t seen, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return count_ != seen; });
    return count_;
}

void DriveArrivals::arrived() {
    {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    changed_.notify_all();
}

}  // namespace tolk::platform
