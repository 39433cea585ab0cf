// Builds the backend of the device commands (updates, monitors, the guitar
// body's preparation) for this program.
#pragma once

#include <memory>

#include "ipc/dispatcher.hpp"

namespace tolk::app {

std::unique_ptr<ipc::DeviceCommands> make_device_commands();

}  // namespace tolk::app
