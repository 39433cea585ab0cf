/*
 * Holds the fixed parameter table of the two families and the locked send of WindowSlot.
 * family_params indexes the table with family_index, so the order of the entries must match that
 * function.
 */
#include "devices/family.hpp"

namespace tolk::devices {
namespace {

constexpr std::array<std::string_view, 5> kBodyIdentityCodes = {
    "R73_9E16_245K", "R75_2BC8_245K", "R75_W382_245K", "R75_68B2_245K", "R75_69C7_245K"};
constexpr std::array<std::string_view, 1> kReceiverIdentityCodes = {"KRW_7QM42_318F"};

// Entry 0 must be guitar_body and entry 1 the receiver, matching family_index. Each entry's
// `other` names the opposite entry, and each entry's event names share its platform_key as their
// prefix.
constexpr std::array<FamilyParams, 2> kFamilies = {{
    {
        .family = Family::guitar_body,
        .other = Family::receiver,
        .platform_key = "guitar_korvel",
        .status_event = "guitar_korvel:status",
        .progress_event = "guitar_korvel:update_progress",
        .drives_seen_event = "guitar_korvel:drives_seen",
        .flash_notice_event = "guitar_korvel:flash_notice",
        .identity_codes = kBodyIdentityCodes,
        .log_preparation_codes = true,
        .firmware_log_target = "ui::guitar_korvel::firmware",
        .device_log_target = "ui::guitar_korvel::device",
    },
    {
        .family = Family::receiver,
        .other = Family::guitar_body,
        .platform_key = "guitar_korvel_dongle",
        .status_event = "guitar_korvel_dongle:status",
        .progress_event = "guitar_korvel_dongle:update_progress",
        .drives_seen_event = "guitar_korvel_dongle:drives_seen",
        .flash_notice_event = "guitar_korvel_dongle:flash_notice",
        .identity_codes = kReceiverIdentityCodes,
        .log_preparation_codes = false,
        .firmware_log_target = "ui::guitar_korvel_dongle::firmware",
        .device_log_target = "ui::guitar_korvel_dongle::device",
    },
}};

}  // namespace

const FamilyParams& family_params(Family family) { return kFamilies[family_index(family)]; }

void WindowSlot::store(ipc::Window window) {
    std::lock_guard lock(mutex_);
    // The store takes the same mutex as emit, so a send that is in progress finishes with the old
    // window before it is replaced.
    window_ = std::move(window);
}

// The mutex is held for the whole send, so sends through one slot never overlap. The error comes
// back when the slot is empty or holds a window that tests false.
Result<void> WindowSlot::emit(std::string_view name, const ipc::Json& payload) {
    std::lock_guard lock(mutex_);
    if (!window_ || !*window_) return Error{"no window to send the event to"};
    return (*window_)->emit(name, payload);
}

}  // namespace tolk::devices
