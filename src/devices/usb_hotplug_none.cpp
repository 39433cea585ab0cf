// Builds without libusb: no hot-plug support, so the monitors poll (as they
// do on Windows, where libusb reports no hot-plug support either).
#include "devices/usb_hotplug.hpp"

namespace tolk::devices {
namespace {

class NoHotplug final : public UsbHotplugApi {
public:
    bool has_hotplug() override { return false; }
    Result<std::unique_ptr<UsbHotplugSession>> open() override { return Error{"built without libusb"}; }
};

}  // namespace

std::unique_ptr<UsbHotplugApi> make_libusb_hotplug() { return std::make_unique<NoHotplug>(); }

}  // namespace tolk::devices
