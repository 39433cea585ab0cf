// The backend's view of a window: something events can be sent through.
//
// A host (the WebKitGTK window, the HTTP browser host, a test) gives every
// command call the window that made it. Commands keep copies of it (the
// update and monitor window slots) and send StatusEvent / ProgressEvent
// through it. Sending always reaches every window of the application; the
// handle only says through which host.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace tolk::ipc {

using Json = nlohmann::json;

class EventTarget {
public:
    virtual ~EventTarget() = default;

    // Delivers `payload` as event `name` to every window. Thread-safe: called
    // from monitor threads, task workers and library callbacks. An error means
    // the event could not be delivered (host gone, bad event name).
    virtual Result<void> emit(std::string_view name, const Json& payload) = 0;
};

using Window = std::shared_ptr<EventTarget>;

// Event names keep to letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);

inline constexpr std::string_view kInvalidEventNameMessage =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

}  // namespace tolk::ipc
