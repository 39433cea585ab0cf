// The device monitor: its start, the polling loop and the libusb hot-plug
// path, for both families.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "devices/core.hpp"
#include "log/log.hpp"

namespace tolk::devices {
namespace {

Result<void> send_monitor_status(const ipc::Window& window, const FamilyState& family,
                                 std::string_view device_state) {
    if (!window) return Error{"no window to send the event to"};
    return window->emit(family.params.status_event, ipc::Json(std::string(device_state)));
}

}  // namespace

void Core::monitor_start(FamilyState& family, ipc::Window window) {
    monitors_->started();
    // Numbered here, on the dispatcher's thread, in the order the page
    // opened its pages: the threads may run their start in another order.
    std::uint64_t start = 0;
    {
        std::lock_guard lock(starts_mutex_);
        start = ++starts_;
        latest_start_[family_index(family.params.family)] = start;
    }
    try {
        setup_.start_thread([self = shared_from_this(), monitors = monitors_, &family, window = std::move(window),
                             start]() mutable {
            self->run_monitor(family, std::move(window), start);
            // The thread holds nothing of the backend once its end is told:
            // the last holder of the Core (the library slots) may be the
            // caller that waited for that end.
            self.reset();
            monitors->ended();
        });
    } catch (...) {
        // The system refused a thread: a fatal failure of the command.
        std::fputs("failed to spawn thread\n", stderr);
        std::fflush(stderr);
        std::_Exit(101);
    }
}

bool Core::take_over(FamilyState& family, std::uint64_t start) {
    // Runs one step unless a later start of the other family has been made.
    auto unless_superseded = [&](auto step) {
        std::lock_guard lock(starts_mutex_);
        if (latest_start_[family_index(family.params.other)] > start) return false;
        step();
        return true;
    };
    FamilyState& other_family = other(family);
    if (!unless_superseded([&] { other_family.stop.set(true); })) return false;
    release_library(other_family);
    return unless_superseded([&] {
        family.stop.set(false);
        family.report_drives.set(false);  // a new page asks afresh
        // An update of this family that is running keeps its `updating`:
        // the device is being flashed, and no scan may ask it meanwhile.
        family.updating.set_unless(false, family.update_running);
        family.reannounce.set(false);
    });
}

void Core::run_monitor(FamilyState& family, ipc::Window window, std::uint64_t start) {
    try {
        if (!take_over(family, start)) return;  // overtaken: nothing was sent
        // `failed` keeps its value: the last update's outcome survives a reopened page.
        family.monitor_window.store(window);

        Result<void> ended = tell_running_update(family, window);
        if (!ended) {
            // The page cannot be reached: nothing to monitor for.
        } else if (setup_.hotplug_enabled && setup_.usb && setup_.usb->has_hotplug()) {
            ended = run_hotplug(family);
        } else {
            log::debug(family.params.device_log_target, "libusb hotplug api unsupported");
            ended = run_polling(family, window);
        }
        if (!ended) log::error(family.params.device_log_target, "Device monitor stopped: {}", ended.error().message);
    } catch (const std::exception& failure) {
        log::error(family.params.device_log_target, "Device monitor stopped: {}", failure.what());
    } catch (...) {
        log::error(family.params.device_log_target, "Device monitor stopped: unknown failure");
    }
}

// A page that opens while its family's device is being flashed (the page
// loaded again, or a new web view after the browser ended) hears that the
// flash runs and how far it is; the update's own events carry it on from
// there, and the paused scans send nothing until the flash has ended.
Result<void> Core::tell_running_update(FamilyState& family, const ipc::Window& window) {
    std::lock_guard lock(family.update_status_mutex);
    if (!family.update_running.load() || family.update_status != device_state::kUpdating) return success();
    if (Result<void> sent = send_monitor_status(window, family, device_state::kUpdating); !sent) return sent;
    std::uint32_t progress = 0;
    {
        std::lock_guard progress_lock(family.progress_mutex);
        progress = family.progress;
    }
    return window->emit(family.params.progress_event, ipc::Json(progress));
}

ipc::Json DrivesSeen::payload() const {
    ipc::Json letters = ipc::Json::array();
    for (int index = 0; index < 26; ++index) {
        if ((new_drives & (std::uint32_t{1} << index)) != 0) letters.push_back(std::string(1, static_cast<char>('A' + index)));
    }
    return ipc::Json{{"new_drives", std::move(letters)}, {"other_device", other_device}};
}

void Core::monitor_report(FamilyState& family) { family.report_drives.set(true); }

ipc::DeviceCommands::Facts Core::facts(FamilyState& family) {
    std::lock_guard lock(family.facts_mutex);
    return {family.last_identity, family.firmware_version};
}

Result<void> Core::run_polling(FamilyState& family, const ipc::Window& window) {
    std::optional<char> previous;  // the letter found by the last scan
    // What the scans saw while the device was not there; looked at afresh
    // once it has been found. `sent` is the report last sent on request.
    std::optional<DrivesSeen> seen;
    std::optional<DrivesSeen> sent;
    for (;;) {
        if (family.stop.get()) return success();
        if (family.updating.get()) {
            setup_.paused_wait(setup_.timing.paused_interval);
            continue;
        }
        // Arrivals from here on, the scan's own time included, cut the wait after it short.
        const std::uint64_t arrivals_seen = setup_.drive_arrivals ? setup_.drive_arrivals->count() : 0;
        bool seen_before = previous.has_value();
        const bool reannounced = family.reannounce.get();
        if (reannounced) {
            // The update has ended: take the device as new.
            family.reannounce.set(false);
            seen_before = false;
        }
        Result<Scan> found = scan(family, &family.stop);
        if (!found) return found.error();
        if (found->outcome == LibraryAccess::Outcome::stopped) return success();
        if (found->outcome == LibraryAccess::Outcome::waiting) {
            // The other family's released library is still in use (its
            // update is flashing): no scan this pass, nothing forgotten.
            if (reannounced) family.reannounce.set(true);
            std::this_thread::sleep_for(setup_.timing.pass_interval);
            continue;
        }
        previous = found->letter;
        if (previous) {
            seen.reset();
            sent.reset();
            family.report_drives.set(false);
        } else {
            if (!seen) seen.emplace().begin(found->present);
            seen->add(*found);
        }

        std::string_view event;
        if (seen_before && !previous) {
            event = family.failed.get() ? device_state::kFailedDeviceDisconnected : device_state::kNotConnected;
        } else if (!seen_before && previous) {
            event = family.failed.get() ? device_state::kFailedDeviceConnected : device_state::kConnected;
            // A flash of this very device that did not finish (in this
            // program or an earlier one): the page hears why, and the
            // device counts as failed until a new flash supersedes it.
            if (std::optional<FlashEntry> cut = unfinished_flash(family, *previous, found->identity)) {
                const std::string cause = cut->outcome == flash_outcome::kNotResponding ? "not responding" : cut->cause;
                ipc::Json notice{{"kind", "interrupted"}, {"drive", std::string(1, *previous)},
                                 {"percent", cut->percent}, {"cause", cause}};
                if (Result<void> told = window->emit(family.params.flash_notice_event, notice); !told) {
                    return Error{"cannot send the interrupted flash: " + told.error().message};
                }
                event = device_state::kFailedDeviceConnected;
            }
        }
        if (!event.empty()) {
            if (Result<void> sent_status = send_monitor_status(window, family, event); !sent_status) {
                return Error{"cannot send " + std::string(event) + ": " + sent_status.error().message};
            }
        }
        if (seen && seen != sent && family.report_drives.get()) {
            if (Result<void> reported = window->emit(family.params.drives_seen_event, seen->payload()); !reported) {
                return Error{"cannot send the drives seen: " + reported.error().message};
            }
            sent = seen;
        }
        if (setup_.drive_arrivals) {
            setup_.drive_arrivals->wait(arrivals_seen, setup_.timing.pass_interval);
        } else {
            std::this_thread::sleep_for(setup_.timing.pass_interval);
        }
    }
}

Result<void> Core::run_hotplug(FamilyState& family) {
    Result<std::unique_ptr<UsbHotplugSession>> session = setup_.usb->open();
    if (!session) return session.error();

    // Events go to the window in the monitor window slot. A send failure ends
    // the thread once libusb has returned from the callback.
    std::optional<Error> send_failure;
    auto handler = [&family, &send_failure](UsbChange change, const Result<UsbDeviceIds>& ids) {
        if (!ids || ids->vendor != kUpdateModeVendorId || ids->product != kUpdateModeProductId) return;
        const std::string_view event =
            change == UsbChange::arrived ? device_state::kConnected : device_state::kNotConnected;
        Result<void> sent = family.monitor_window.emit(family.params.status_event, ipc::Json(std::string(event)));
        if (!sent && !send_failure) send_failure = Error{"cannot send " + std::string(event) + ": " + sent.error().message};
    };
    if (Result<void> registered = session.value()->register_callback(handler); !registered) {
        return registered.error();
    }
    // Reads no flag: runs for the rest of the process unless libusb fails.
    for (;;) {
        if (send_failure) return *send_failure;
        if (Result<void> handled = session.value()->handle_events(setup_.timing.usb_event_wait); !handled) {
            return handled.error();
        }
    }
}

void Core::prepare_update() {
    if (setup_.usb_preparation) setup_.usb_preparation();
}

std::string Core::library_file() {
    Result<std::filesystem::path> file = setup_.library_files->temporary_library_path();
    if (!file) return "unknown: " + file.error().message;
    const auto path = file->u8string();
    return std::string(path.begin(), path.end());
}

int Core::running_monitors() const {
    std::lock_guard lock(monitors_->mutex);
    return monitors_->count;
}

bool Core::wait_until_monitors_end(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(monitors_->mutex);
    return monitors_->changed.wait_for(lock, timeout, [this] { return monitors_->count == 0; });
}

}  // namespace tolk::devices
