// The few libusb calls of the monitor's hot-plug path, behind an interface so
// that the path can run against a fake in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/result.hpp"

namespace tolk::devices {

struct UsbDeviceIds {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
};

enum class UsbChange { arrived, left };

// Called for every hot-plug notification, with the device's IDs or the error
// of reading its descriptor. Runs inside handle_events() (and inside
// register_callback() for the devices already attached).
using UsbHotplugHandler = std::function<void(UsbChange, const Result<UsbDeviceIds>&)>;

// One libusb context of its own.
class UsbHotplugSession {
public:
    virtual ~UsbHotplugSession() = default;
    // Registers one callback for arrival and departure, with no vendor,
    // product or class filter, reporting the devices already attached as
    // arrivals during the call.
    virtual Result<void> register_callback(UsbHotplugHandler handler) = 0;
    // Handles pending events, waiting at most `timeout` for one.
    virtual Result<void> handle_events(std::chrono::milliseconds timeout) = 0;
};

class UsbHotplugApi {
public:
    virtual ~UsbHotplugApi() = default;
    // libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG).
    virtual bool has_hotplug() = 0;
    // A new context (libusb_init), not libusb's default one.
    virtual Result<std::unique_ptr<UsbHotplugSession>> open() = 0;
};

// The implementation on libusb-1.0.
std::unique_ptr<UsbHotplugApi> make_libusb_hotplug();

}  // namespace tolk::devices
