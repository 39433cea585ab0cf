#include "app/device_commands.hpp"

namespace tolk::app {
namespace {

// Placeholder until the device backend is wired: every body does nothing.
class NoDevices final : public ipc::DeviceCommands {
public:
    void firmware_upgrade(ipc::Family, ipc::Window) override {}
    void monitor_start(ipc::Family, ipc::Window) override {}
    void monitor_stop(ipc::Family) override {}
    void prepare_update() override {}
};

}  // namespace

std::unique_ptr<ipc::DeviceCommands> make_device_commands() { return std::make_unique<NoDevices>(); }

}  // namespace tolk::app
