#include "cli/drive_view.hpp"

namespace tolk::cli {
namespace {

std::uint32_t bit(char drive) { return std::uint32_t{1} << (drive - 'A'); }

}  // namespace

DriveView::DriveView(std::shared_ptr<platform::Drives> drives, std::optional<char> only)
    : drives_(std::move(drives)), allowed_(only ? bit(*only) : ~std::uint32_t{0}) {}

std::uint32_t DriveView::mask() {
    const std::uint32_t present = drives_->mask();
    std::lock_guard lock(mutex_);
    hidden_ &= present;  // a hidden drive seen gone is visible again when it comes back
    return present & allowed_ & ~hidden_;
}

void DriveView::hide_until_gone(char drive) {
    std::lock_guard lock(mutex_);
    hidden_ |= bit(drive);
}

}  // namespace tolk::cli
