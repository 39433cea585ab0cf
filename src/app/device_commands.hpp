// Builds the backend of the device commands (updates, monitors, the guitar
// body's preparation) for this program.
#pragma once

#include <memory>

#include "devices/backend.hpp"
#include "ipc/dispatcher.hpp"

namespace tolk::app {

// This build's OS layer and the data stored in the program: what every
// backend of the program (and its benchmarks) starts from. It starts the
// watch of drive arrivals; when the OS refuses it, an error line is logged
// and the monitors scan on their interval alone.
devices::BackendSetup product_setup();

std::unique_ptr<ipc::DeviceCommands> make_device_commands();

}  // namespace tolk::app
