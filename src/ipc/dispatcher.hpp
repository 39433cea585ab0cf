// The command dispatcher: the backend's side of the page's command bridge.
//
// A host hands every call to dispatch() on its main thread, in arrival order,
// together with the calling window and a one-shot responder. The dispatcher
// does not know which host delivered the call. Every call is answered exactly
// once: success with a JSON value (null for every command) or failure with a
// JSON string.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ipc/window.hpp"

namespace tolk::ipc {

// The device families that have a backend.
enum class Family { guitar_body, receiver };

// What the real device commands do. The dispatcher decides the mode (inline,
// task, thread); these bodies only do the work.
class DeviceCommands {
public:
    virtual ~DeviceCommands() = default;
    // Runs on a task-pool worker; returns when the update has ended.
    virtual void firmware_upgrade(Family family, Window window) = 0;
    // Starts the family's monitor on a new detached thread and returns at once.
    virtual void monitor_start(Family family, Window window) = 0;
    // Sets the family's stop flag; returns at once.
    virtual void monitor_stop(Family family) = 0;
    // The guitar body's preparation (usbflags on Windows); inline, may end
    // the process.
    virtual void prepare_update() = 0;
};

// Answers one call exactly once. Copies share the same call; the first answer
// wins and later ones are ignored. A responder destroyed unanswered answers
// failure "command was dropped" so that no page promise is left hanging.
class Responder {
public:
    using Send = std::function<void(bool ok, const Json& value)>;
    explicit Responder(Send send);

    void resolve(const Json& value) const;
    void reject(const Json& value) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct Invocation {
    std::string name;
    Json arguments = Json::object();
    std::optional<Window> window;  // empty: the host could not supply it
    Responder responder;
};

class TaskPool;

class Dispatcher {
public:
    Dispatcher(DeviceCommands& devices, TaskPool& tasks);
    void dispatch(Invocation invocation);

private:
    DeviceCommands& devices_;
    TaskPool& tasks_;
};

}  // namespace tolk::ipc
