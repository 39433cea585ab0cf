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
#include <span>
#include <string>
#include <string_view>

#include "ipc/window.hpp"

namespace tolk::ipc {

// The device families that have a backend.
enum class Family { guitar_body, receiver };

// What the real device commands do. The dispatcher decides the mode (inline,
// task, thread); these bodies only do the work. A body that throws is
// answered with failure "command <name> failed: <what>" (and reported on
// standard error); the exception goes no further.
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

    // Additions to the command table's bodies, with do-nothing defaults.
    // Asks the family's running monitor to send its drives-seen report
    // (what it saw while the device was not there) and to send it again
    // whenever it changes, until the device is found; returns at once.
    virtual void monitor_report(Family /*family*/) {}
    // What support is told about a family: the identity code of the device
    // last seen, and the firmware version that the vendor library read from
    // the image stored in the program (empty where nothing is known yet).
    struct Facts {
        std::string last_identity;
        std::string firmware_version;
    };
    virtual Facts facts(Family /*family*/) { return {}; }
    // Where the vendor library file is written and loaded from, or why that
    // is not known; empty: not known.
    virtual std::string library_file() { return {}; }
    // True while a flash of either family runs: a window host then asks
    // before it closes, and an interruption waits for the flash's end.
    virtual bool flash_running() { return false; }
    // The program is about to end while a flash runs (`reason`: "closed",
    // "interrupted", "session ended"): the flash is recorded as cut off, so
    // that the next start can say so. Returns once that is written.
    virtual void flash_abandoned(std::string_view /*reason*/) {}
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

// Where a command runs. inline_call: on the dispatching (main) thread,
// answered before dispatch() returns. task: as a new task of the task pool,
// answered when its body ends. thread: inline, but its body starts a new
// detached thread (DeviceCommands::monitor_start) and it answers at once.
enum class Mode { inline_call, task, thread };

// What a command does. The seven stub families share three behaviours.
enum class Behaviour {
    page_log,          // rslog: checks `content`, drops it
    upgrade_stub,      // takes and releases the window, in a task
    monitor_stub,      // takes and releases the window
    prepare_stub,      // nothing
    firmware_upgrade,  // DeviceCommands::firmware_upgrade
    monitor_start,     // DeviceCommands::monitor_start
    monitor_stop,      // DeviceCommands::monitor_stop
    prepare_update,    // DeviceCommands::prepare_update
    monitor_report,    // DeviceCommands::monitor_report (an addition)
    support_details,   // the dispatcher's SupportDetails; answers a string (an addition)
};

struct Command {
    std::string_view name;
    Mode mode;
    Behaviour behaviour;
    Family family = Family::guitar_body;  // only for the device behaviours
    bool takes_window = true;             // needs Invocation::window
};

// The 32 commands, in the order in which names are compared.
std::span<const Command> command_table();

// The commands added to the table, compared after the 32:
//   guitar_korvel_monitor_report, guitar_korvel_dongle_monitor_report
//     inline; ask the family's monitor for its drives-seen report
//     (event "<platform>:drives_seen"); answer null.
//   support_details {platform, status, failure}
//     inline; answers the details for support as a JSON string, the only
//     command that answers data.
std::span<const Command> added_commands();

// Builds the support text from the page's arguments (an object); throws
// std::exception with the reason when it cannot. Runs on the main thread.
using SupportDetails = std::function<std::string(const Json& arguments)>;

// The answer texts of failures (the value is a JSON string).
std::string command_not_found_text(std::string_view name);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

class TaskPool;

class Dispatcher {
public:
    // Without `support`, support_details is answered with a failure.
    Dispatcher(DeviceCommands& devices, TaskPool& tasks, SupportDetails support = {});
    // Matches the name byte for byte against the table and runs the command
    // in its mode. Never throws; every invocation is answered exactly once
    // (a task's answer may come after dispatch() returned).
    void dispatch(Invocation invocation);

private:
    DeviceCommands& devices_;
    TaskPool& tasks_;
    SupportDetails support_;
};

}  // namespace tolk::ipc
