#include "app/device_commands.hpp"

#include "common/app_id.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "resources/resources.hpp"

namespace tolk::app {

// The log target of what the OS layer reports about the drives.
constexpr std::string_view kDrivesLogTarget = "ui::utils::drives";
constexpr std::string_view kFlashGuardLogTarget = "ui::flash_journal";

std::shared_ptr<platform::DriveArrivals> watch_drive_arrivals() {
    Result<std::unique_ptr<platform::DriveArrivals>> arrivals = platform::watch_drive_arrivals();
    if (!arrivals) {
        log::error(kDrivesLogTarget, "Drive arrivals are not watched: {}", arrivals.error().message);
        return nullptr;
    }
    return std::move(arrivals).value();
}

devices::BackendSetup product_setup() {
    devices::BackendSetup setup;
    setup.drives = platform::make_drives();
    setup.library_files = platform::make_library_files();
    setup.stored_library = resources::stored_library();
    setup.body_firmware = resources::guitar_body_firmware();
    setup.receiver_firmware = resources::receiver_firmware();
    return setup;
}

namespace {

// The flash journal beside the log and the locks between programs, in the
// program's state folder (<state>/com.tolk.ui). Without that folder the
// flashes go on with this process's own guard only.
void add_flash_guard(devices::BackendSetup& setup) {
    Result<std::filesystem::path> state = platform::user_state_folder();
    if (!state) {
        log::error(kFlashGuardLogTarget, "No flash journal and no lock between programs: {}", state.error().message);
        return;
    }
    const std::filesystem::path folder = *state / std::string(kAppId);
    setup.flash_journal = folder / "flash-journal.json";
    setup.device_locks = platform::make_device_locks(folder / "locks");
}

}  // namespace

// The monitors keep the product intervals (600 ms between scans unless a
// drive arrives, 300 ms while an update runs).
devices::BackendSetup device_commands_setup() {
    devices::BackendSetup setup = product_setup();
    setup.drive_arrivals = watch_drive_arrivals();
    setup.usb_preparation = platform::make_usb_preparation();
    setup.usb = devices::make_libusb_hotplug();
    // Each flash keeps the system awake (logind's inhibitor lock, Windows's
    // power request) from its start to its outcome.
    setup.hold_awake = platform::hold_awake;
    // Off by default: devices in update mode are reached as drives, and a
    // libusb that supports hot-plug would take the monitor away from them.
    setup.hotplug_enabled = TOLK_LIBUSB_HOTPLUG != 0;
    add_flash_guard(setup);
    return setup;
}

// The one device backend of the process.
std::unique_ptr<ipc::DeviceCommands> make_device_commands() {
    return std::make_unique<devices::Backend>(device_commands_setup());
}

}  // namespace tolk::app
