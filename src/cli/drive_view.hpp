// The drives as the command line lets the backend see them: only the drive
// of --drive when it is given, and never a drive whose device has been
// flashed and is still plugged in (a device that stays in update mode after
// its update, or after a failure). Such a drive comes back into view once it
// has been seen gone: a new plug on the same letter is a new device.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/platform.hpp"

namespace tolk::cli {

class DriveView final : public platform::Drives {
public:
    DriveView(std::shared_ptr<platform::Drives> drives, std::optional<char> only);

    std::uint32_t mask() override;
    // Hides `drive` until a look at the drives finds it gone.
    void hide_until_gone(char drive);

private:
    std::shared_ptr<platform::Drives> drives_;
    std::uint32_t allowed_;
    std::mutex mutex_;
    std::uint32_t hidden_ = 0;  // guarded by mutex_
};

}  // namespace tolk::cli
