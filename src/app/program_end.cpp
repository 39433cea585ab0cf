/*
 * Connects the device backend and the system's interruptions to the shell's closing rules.
 * flash_guard lets the shell ask whether a flash runs and have a cut-off flash recorded.
 * watch_program_interruptions builds one shared InterruptionHandling, which ends through
 * platform::end_process and prints notices on standard error, and then starts the watch that turns
 * each heard interruption into an exit status for it.
 */
#include "app/program_end.hpp"

#include <cstdio>
#include <string>

#include "log/log.hpp"

namespace tolk::app {

shell::FlashGuard flash_guard(ipc::DeviceCommands& devices) {
    return {
        .running = [&devices] { return devices.flash_running(); },
        .abandoned =
            [&devices](std::string_view reason) {
                // This warning always goes to the "shell" target, whatever log_target the
                // interruption watch was given.
                log::warn("shell", "the running flash is recorded as cut off ({})", reason);
                devices.flash_abandoned(reason);
            },
    };
}

Result<ProgramInterruptions> watch_program_interruptions(std::shared_ptr<const shell::HostEvents> page,
                                                         std::string_view log_target) {
    auto handling = std::make_shared<shell::InterruptionHandling>(shell::InterruptionHandling::Settings{
        .page = std::move(page),
        .end = [](int status) { platform::end_process(status); },
        .notice =
            [](std::string_view line) {
                // %.*s prints exactly line.size() bytes, because a string_view need not end in a
                // null; the flush shows the notice at once.
                std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
                std::fflush(stderr);
            },
        .log_target = log_target,
    });
    // The callback keeps its own copy of the shared_ptr, so the handling stays alive as long as
    // the watch can call it.
    auto watch = platform::watch_interruptions(
        [handling](platform::Interruption request) { handling->heard(platform::interruption_status(request)); });
    if (!watch) return watch.error();
    return ProgramInterruptions{std::move(*watch), std::move(handling)};
}

}  // namespace tolk::app
