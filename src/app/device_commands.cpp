#include "app/device_commands.hpp"

#include "log/log.hpp"
#include "platform/platform.hpp"
#include "resources/resources.hpp"

namespace tolk::app {

// The log target of what the OS layer reports about the drives.
constexpr std::string_view kDrivesLogTarget = "ui::utils::drives";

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
    return setup;
}

// The one device backend of the process.
std::unique_ptr<ipc::DeviceCommands> make_device_commands() {
    return std::make_unique<devices::Backend>(device_commands_setup());
}

}  // namespace tolk::app
