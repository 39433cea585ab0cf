// The command table and the dispatcher. Failure answers are JSON strings:
//   command {name} not found
//   invalid args `{key}` for command `{name}`: {reason}
// The reasons for `rslog` follow the shape "invalid type: integer `5`,
// expected a string" (the type found, its value where it is a scalar, and
// what was expected); a missing window gives the key `window`.
#include "ipc/dispatcher.hpp"

#include <array>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "ipc/task_pool.hpp"

namespace tolk::ipc {
namespace {

using enum Mode;
using enum Behaviour;

constexpr Command device(std::string_view name, Mode mode, Behaviour behaviour, Family family) {
    return {name, mode, behaviour, family, true};
}
constexpr Command stub(std::string_view name, Behaviour behaviour) {
    return {name, behaviour == upgrade_stub ? task : inline_call, behaviour, Family::guitar_body,
            behaviour != prepare_stub};
}

constexpr Family kBody = Family::guitar_body;
constexpr Family kReceiver = Family::receiver;

constexpr std::array<Command, 32> kCommands{{
    {"rslog", inline_call, page_log, kBody, false},
    stub("fenwa_pad_firmware_upgrade", upgrade_stub),
    stub("fenwa_pad_monitor_start", monitor_stub),
    stub("fenwa_pad_monitor_stop", monitor_stub),
    stub("dovra_firmware_upgrade", upgrade_stub),
    stub("dovra_monitor_start", monitor_stub),
    stub("dovra_monitor_stop", monitor_stub),
    device("guitar_korvel_firmware_upgrade", task, firmware_upgrade, kBody),
    device("guitar_korvel_monitor_start", thread, monitor_start, kBody),
    device("guitar_korvel_monitor_stop", inline_call, monitor_stop, kBody),
    {"guitar_korvel_prepare_update", inline_call, prepare_update, kBody, false},
    device("guitar_korvel_dongle_firmware_upgrade", task, firmware_upgrade, kReceiver),
    device("guitar_korvel_dongle_monitor_start", thread, monitor_start, kReceiver),
    device("guitar_korvel_dongle_monitor_stop", inline_call, monitor_stop, kReceiver),
    stub("guitar_multi_prepare_update", prepare_stub),
    stub("guitar_multi_firmware_upgrade", upgrade_stub),
    stub("guitar_multi_monitor_start", monitor_stub),
    stub("guitar_multi_monitor_stop", monitor_stub),
    stub("guitar_xbox_prepare_update", prepare_stub),
    stub("guitar_xbox_firmware_upgrade", upgrade_stub),
    stub("guitar_xbox_monitor_start", monitor_stub),
    stub("guitar_xbox_monitor_stop", monitor_stub),
    stub("guitar_xbox_dongle_firmware_upgrade", upgrade_stub),
    stub("guitar_xbox_dongle_monitor_start", monitor_stub),
    stub("guitar_xbox_dongle_monitor_stop", monitor_stub),
    stub("guitar_ps_prepare_update", prepare_stub),
    stub("guitar_ps_firmware_upgrade", upgrade_stub),
    stub("guitar_ps_monitor_start", monitor_stub),
    stub("guitar_ps_monitor_stop", monitor_stub),
    stub("guitar_ps_dongle_firmware_upgrade", upgrade_stub),
    stub("guitar_ps_dongle_monitor_start", monitor_stub),
    stub("guitar_ps_dongle_monitor_stop", monitor_stub),
}};

// Added to the table, compared after the 32 (see added_commands()).
constexpr std::array<Command, 3> kAddedCommands{{
    device("guitar_korvel_monitor_report", inline_call, monitor_report, kBody),
    device("guitar_korvel_dongle_monitor_report", inline_call, monitor_report, kReceiver),
    {"support_details", inline_call, support_details, kBody, false},
}};

constexpr std::string_view kPageLogKey = "content";
constexpr std::string_view kDroppedText = "command was dropped";

const Command* find_command(std::string_view name) {
    for (const auto& command : kCommands) {
        if (command.name == name) return &command;
    }
    for (const auto& command : kAddedCommands) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

// Why `value` is not a string, naming the type found.
std::string not_a_string_reason(const Json& value) {
    switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("invalid type: integer `{}`, expected a string", value.dump());
    case Json::value_t::number_float:
        return fmt::format("invalid type: floating point `{}`, expected a string", value.dump());
    case Json::value_t::boolean: return fmt::format("invalid type: boolean `{}`, expected a string", value.dump());
    case Json::value_t::null: return "invalid type: null, expected a string";
    case Json::value_t::array: return "invalid type: sequence, expected a string";
    case Json::value_t::object: return "invalid type: map, expected a string";
    case Json::value_t::binary: return "invalid type: byte array, expected a string";
    default: return "invalid type, expected a string";
    }
}

// rslog: the text must be there and be a string; then it is dropped.
Result<void> check_page_log(const Command& command, const Json& arguments) {
    const auto found = arguments.is_object() ? arguments.find(kPageLogKey) : arguments.end();
    if (!arguments.is_object() || found == arguments.end()) {
        return Error{invalid_args_text(
            kPageLogKey, command.name, fmt::format("command {} missing required key {}", command.name, kPageLogKey))};
    }
    if (!found->is_string()) return Error{invalid_args_text(kPageLogKey, command.name, not_a_string_reason(*found))};
    return success();
}

// What a command's body needs besides the command itself.
struct BodyContext {
    DeviceCommands& devices;
    const SupportDetails& support;
    const Json& arguments;
};

// Runs the command's body and gives its answer (null but for
// support_details); the window (when the command takes one) is here.
Json run_body(const Command& command, const BodyContext& context, const std::optional<Window>& window) {
    switch (command.behaviour) {
    case firmware_upgrade: context.devices.firmware_upgrade(command.family, *window); break;
    case monitor_start: context.devices.monitor_start(command.family, *window); break;
    case monitor_stop: context.devices.monitor_stop(command.family); break;
    case prepare_update: context.devices.prepare_update(); break;
    case monitor_report: context.devices.monitor_report(command.family); break;
    case support_details:
        if (!context.support) throw std::runtime_error("no details are kept in this program");
        return Json(context.support(context.arguments));
    case page_log:
    case upgrade_stub:
    case monitor_stub:
    case prepare_stub: break;  // nothing to do: the window copy is released by the caller
    }
    return nullptr;
}

std::string failed_text(const Command& command, std::string_view what) {
    return fmt::format("command {} failed: {}", command.name, what);
}

// Runs the body and answers; an exception becomes a failure answer so that
// it crosses neither the bridge nor a thread.
void run_and_answer(const Command& command, const BodyContext& context, const std::optional<Window>& window,
                    const Responder& responder) {
    try {
        responder.resolve(run_body(command, context, window));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "command %.*s failed: %s\n", static_cast<int>(command.name.size()), command.name.data(),
                     error.what());
        responder.reject(failed_text(command, error.what()));
    } catch (...) {
        std::fprintf(stderr, "command %.*s failed with an unknown error\n", static_cast<int>(command.name.size()),
                     command.name.data());
        responder.reject(failed_text(command, "unknown error"));
    }
}

}  // namespace

std::span<const Command> command_table() { return kCommands; }

std::span<const Command> added_commands() { return kAddedCommands; }

std::string command_not_found_text(std::string_view name) { return fmt::format("command {} not found", name); }

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// --- Responder ---

struct Responder::State {
    std::mutex mutex;
    Send send;  // emptied by the first answer

    ~State() {
        // Nobody answered: tell the page rather than leave its promise hanging.
        if (send) deliver(std::move(send), false, Json(kDroppedText));
    }

    static void deliver(Send send, bool ok, const Json& value) {
        try {
            send(ok, value);
        } catch (...) {
            // The host could not deliver the answer; nothing else can be done.
        }
    }

    void answer(bool ok, const Json& value) {
        Send taken;
        {
            std::lock_guard lock(mutex);
            taken = std::move(send);
            send = nullptr;
        }
        if (taken) deliver(std::move(taken), ok, value);
    }
};

Responder::Responder(Send send) : state_(std::make_shared<State>()) { state_->send = std::move(send); }

void Responder::resolve(const Json& value) const {
    if (state_) state_->answer(true, value);
}

void Responder::reject(const Json& value) const {
    if (state_) state_->answer(false, value);
}

bool Responder::answered() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->send;
}

// --- Dispatcher ---

Dispatcher::Dispatcher(DeviceCommands& devices, TaskPool& tasks, SupportDetails support)
    : devices_(devices), tasks_(tasks), support_(std::move(support)) {}

void Dispatcher::dispatch(Invocation invocation) {
    const Command* command = find_command(invocation.name);
    if (!command) {
        invocation.responder.reject(command_not_found_text(invocation.name));
        return;
    }
    if (command->takes_window && !invocation.window) {
        invocation.responder.reject(
            invalid_args_text("window", command->name, "the calling window could not be supplied"));
        return;
    }
    if (command->behaviour == page_log) {
        const auto checked = check_page_log(*command, invocation.arguments);
        if (checked) {
            invocation.responder.resolve(nullptr);
        } else {
            invocation.responder.reject(checked.error().message);
        }
        return;
    }
    if (command->mode == task) {
        const Responder responder = invocation.responder;  // shares the call with the task's copy
        try {
            // Task commands read no arguments.
            tasks_.spawn([command, &devices = devices_, &support = support_, window = std::move(invocation.window),
                          task_responder = std::move(invocation.responder)] {
                const Json no_arguments = Json::object();
                run_and_answer(*command, BodyContext{devices, support, no_arguments}, window, task_responder);
            });
        } catch (const std::exception& error) {
            // No worker could be started: answer here, nothing propagates
            // into the host's callback.
            responder.reject(failed_text(*command, error.what()));
        }
        return;
    }
    run_and_answer(*command, BodyContext{devices_, support_, invocation.arguments}, invocation.window,
                   invocation.responder);
}

}  // namespace tolk::ipc
