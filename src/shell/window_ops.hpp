// The window operations a page may ask its shell for, and the refusal of all
// others. Both hosts (the WebKitGTK window, the HTTP browser host) route the
// page's window requests through handle_window_operation().
//
// Operation names used by the page's bridge:
//   window.close [{confirmed: true}], window.start_dragging, window.toggle_maximize (refused),
//   shell.open {url}, app.name, app.version, app.shell_version,
//   window.<property> reads (scale_factor, inner_size, outer_size,
//   inner_position, outer_position, is_fullscreen, is_minimized, is_maximized,
//   is_focused, is_decorated, is_resizable, is_maximizable, is_minimizable,
//   is_closable, is_visible, title, current_monitor, primary_monitor,
//   available_monitors, theme), notification.request_permission ("denied"),
//   notification.is_permission_granted (false).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace tolk::shell {

using Json = nlohmann::json;

// What a host does for the permitted operations.
class WindowActions {
public:
    virtual ~WindowActions() = default;
    // Ends the process with status 0, unless a flash runs and the close is
    // not `confirmed` (shell/closing.hpp: the page is asked instead).
    virtual void close(bool confirmed) = 0;
    virtual void start_dragging() = 0;            // no-op where there is no window
    virtual Result<void> open_url(const std::string& url) = 0;  // system's default handler
    virtual Json property(std::string_view name) = 0;           // window.<property> reads
};

// Runs a permitted operation on `actions` and returns its JSON answer; any
// other operation is refused with an error naming it. An Error's message is
// what the page's promise is rejected with.
Result<Json> handle_window_operation(std::string_view operation, const Json& arguments,
                                     WindowActions& actions);

// Links the page may open: mailto:, tel:, http:// and https:// links.
bool is_openable_link(std::string_view url);

}  // namespace tolk::shell
