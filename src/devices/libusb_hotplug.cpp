// The hot-plug calls on libusb-1.0.
#include <libusb.h>

#include <string>

#include "devices/usb_hotplug.hpp"

namespace tolk::devices {
namespace {

// Builds the error text from the failing call's name and libusb's description of the code.
Error libusb_failure(const char* call, int code) {
    return Error{std::string(call) + " failed: " + libusb_strerror(code)};
}

class LibusbSession final : public UsbHotplugSession {
public:
    explicit LibusbSession(libusb_context* context) : context_(context) {}
    ~LibusbSession() override {
        // Deregisters only when registration succeeded, since handle_ is meaningful only then, and
        // before libusb_exit ends the context this session owns.
        if (registered_) libusb_hotplug_deregister_callback(context_, handle_);
        libusb_exit(context_);
    }

    Result<void> register_callback(UsbHotplugHandler handler) override {
        // The handler is stored before registering because LIBUSB_HOTPLUG_ENUMERATE can call
        // on_event for devices already attached before registration returns.
        handler_ = std::move(handler);
        // Vendor, product and class match anything, so every arrival and departure reaches
        // on_event and the handler does the filtering. `this` goes in as user data, so the session
        // must stay alive while it is registered.
        const int code = libusb_hotplug_register_callback(
            context_,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                              LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, &LibusbSession::on_event, this, &handle_);
        if (code != LIBUSB_SUCCESS) return libusb_failure("libusb_hotplug_register_callback", code);
        registered_ = true;
        return success();
    }

    Result<void> handle_events(std::chrono::milliseconds timeout) override {
        // Splits the timeout into whole seconds and leftover microseconds for timeval: 1500 ms
        // gives 1 s and 500000 µs.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
        timeval wait{};
        wait.tv_sec = static_cast<decltype(wait.tv_sec)>(seconds.count());
        wait.tv_usec = static_cast<decltype(wait.tv_usec)>(
            std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds).count());
        // Callbacks run on this thread inside this call; with no completion flag it returns after
        // one round of events or the timeout.
        const int code = libusb_handle_events_timeout_completed(context_, &wait, nullptr);
        if (code != LIBUSB_SUCCESS) return libusb_failure("libusb_handle_events_timeout_completed", code);
        return success();
    }

private:
    // A C callback: nothing may escape it. Always answers 0 (stay registered).
    static int LIBUSB_CALL on_event(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                                    void* user_data) noexcept {
        auto* self = static_cast<LibusbSession*>(user_data);
        try {
            libusb_device_descriptor descriptor{};
            const int code = libusb_get_device_descriptor(device, &descriptor);
            // A descriptor that cannot be read still reaches the handler, as an error in ids, so
            // the change itself is not lost.
            const Result<UsbDeviceIds> ids =
                code == LIBUSB_SUCCESS
                    ? Result<UsbDeviceIds>(UsbDeviceIds{descriptor.idVendor, descriptor.idProduct})
                    : Result<UsbDeviceIds>(libusb_failure("libusb_get_device_descriptor", code));
            const UsbChange change =
                event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? UsbChange::arrived : UsbChange::left;
            if (self->handler_) self->handler_(change, ids);
        } catch (...) {
            // The handler reports its own failures; nothing may unwind into libusb.
        }
        return 0;
    }

    libusb_context* context_;
    libusb_hotplug_callback_handle handle_{};
    bool registered_ = false;
    UsbHotplugHandler handler_;
};

class LibusbHotplugApi final : public UsbHotplugApi {
public:
    bool has_hotplug() override { return libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0; }

    Result<std::unique_ptr<UsbHotplugSession>> open() override {
        libusb_context* context = nullptr;
        const int code = libusb_init(&context);
        if (code != LIBUSB_SUCCESS) return libusb_failure("libusb_init", code);
        // Each session gets its own context from libusb_init, which the session's destructor ends.
        return std::unique_ptr<UsbHotplugSession>(std::make_unique<LibusbSession>(context));
    }
};

}  // namespace

std::unique_ptr<UsbHotplugApi> make_libusb_hotplug() { return std::make_unique<LibusbHotplugApi>(); }

}  // namespace tolk::devices
