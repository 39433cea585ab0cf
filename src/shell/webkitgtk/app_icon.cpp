#include <cstdint>

#include "shell/webkitgtk/window_host.hpp"

// TOLK_HAS_APP_ICON is set by the build when resources/icons/app-icon-32.png
// exists; the file is then embedded as tolk_app_icon_png .. _end.
#if TOLK_HAS_APP_ICON
extern "C" const std::uint8_t tolk_app_icon_png[];
extern "C" const std::uint8_t tolk_app_icon_png_end[];
#endif

namespace tolk::shell {

std::span<const std::uint8_t> application_icon_png() {
#if TOLK_HAS_APP_ICON
    return {tolk_app_icon_png, tolk_app_icon_png_end};
#else
    return {};
#endif
}

}  // namespace tolk::shell
