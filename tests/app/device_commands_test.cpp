// The setup of the programs' device backend: each flash takes this OS's
// awake hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <filesystem>

#include "app/device_commands.hpp"
#include "platform/temp_folder.hpp"

namespace tolk::app {
namespace {

// The hold is the system's: here asked on a system bus that does not exist
// (DBUS_SYSTEM_BUS_ADDRESS), it answers as logind's inhibitor lock does.
TEST(DeviceCommandsSetup, EachFlashHoldsTheSystemAwake)
{
    platform_testing::TempFolder temp;
    platform_testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (temp.path() / "bus").string());
    devices::BackendSetup setup = device_commands_setup();
    ASSERT_TRUE(setup.hold_awake);
    Result<std::unique_ptr<platform::AwakeHold>> hold = setup.hold_awake("A firmware update is running");
    ASSERT_FALSE(hold);
    EXPECT_THAT(hold.error().message, ::testing::StartsWith("no system bus: "));
}

}  // namespace
}  // namespace tolk::app
