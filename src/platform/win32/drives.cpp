/*
 * Drive letters in use, as GetLogicalDrives reports them.
 */
#include <windows.h>

#include "platform/platform.hpp"

namespace tolk::platform {
namespace {

class LogicalDrives final : public Drives {
public:
    // Bit 0 stands for A:, bit 2 for C:, and so on; zero means the call failed.
    std::uint32_t mask() override { return GetLogicalDrives(); }
};

}  // namespace

std::unique_ptr<Drives> make_drives() { return std::make_unique<LogicalDrives>(); }

}  // namespace tolk::platform
