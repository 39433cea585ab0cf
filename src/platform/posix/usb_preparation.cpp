// Linux keeps no usbflags registry: the guitar body needs no preparation.
#include "platform/platform.hpp"

namespace tolk::platform {

std::function<void()> make_usb_preparation()
{
    return [] {};
}

bool usb_preparation_needs_elevation() { return false; }

}  // namespace tolk::platform
