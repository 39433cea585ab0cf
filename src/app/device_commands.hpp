// Builds the backend of the device commands (updates, monitors, the guitar
// body's preparation) for this program.
#pragma once

#include <memory>

#include "devices/backend.hpp"
#include "ipc/dispatcher.hpp"

namespace tolk::app {

// This build's OS layer and the data stored in the program: what every
// backend of the program (and its benchmarks) starts from.
devices::BackendSetup product_setup();

// The OS's watch of drive arrivals, which wakes the polling monitors when a
// drive arrives. When the OS refuses it (Wine without a display has no
// window for it), an error line is logged and the answer is null: the
// monitors then scan on their interval alone.
std::shared_ptr<platform::DriveArrivals> watch_drive_arrivals();

// The setup of the one device backend of a program: the product setup, the
// watch of drive arrivals, the guitar body's preparation, libusb for the
// hot-plug path, the monitors' product intervals, and the awake hold that
// each flash takes (platform::hold_awake).
devices::BackendSetup device_commands_setup();

std::unique_ptr<ipc::DeviceCommands> make_device_commands();

}  // namespace tolk::app
