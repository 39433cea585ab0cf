// Drives on Linux: drive letter X is present when the folder "X" exists under
// the drive root (the same rule as the simulated library and jlsim).
#include <sys/stat.h>

#include <string>

#include "platform/platform.hpp"
#include "vendor-sim/drive_root.h"

namespace tolk::platform {
namespace {

class FolderDrives final : public Drives {
public:
    std::uint32_t mask() override
    {
        std::uint32_t present = 0;
        for (int index = 0; index < 26; ++index) {
            char folder[4096];
            if (tolk_drive_folder(static_cast<char>('A' + index), folder, sizeof folder) < 0) continue;
            struct stat info {};
            if (::stat(folder, &info) == 0 && S_ISDIR(info.st_mode)) present |= 1u << index;
        }
        return present;
    }
};

}  // namespace

std::unique_ptr<Drives> make_drives() { return std::make_unique<FolderDrives>(); }

}  // namespace tolk::platform
