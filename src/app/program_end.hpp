// How the window programs and the browser host end (shell/closing.hpp):
// the flash guard over the device backend, and the answer to the system's
// interruptions.
#pragma once

#include <memory>

#include "common/result.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/platform.hpp"
#include "shell/closing.hpp"

namespace tolk::app {

// Whether `devices` flashes, and its record of a flash cut off (logged).
// `devices` must outlive the guard.
shell::FlashGuard flash_guard(ipc::DeviceCommands& devices);

struct ProgramInterruptions {
    std::unique_ptr<platform::InterruptionWatch> watch;
    std::shared_ptr<shell::InterruptionHandling> handling;
};

// Starts the watch of interruptions (SIGINT, SIGTERM, SIGHUP; on Windows
// Ctrl+C, Ctrl+Break and the console's close): call before any other
// thread starts. Until InterruptionHandling::set_flash no flash runs, and
// an interruption ends the program at once. The notices go to standard
// error; `page` gets window:ending_after_flash. The program ends through
// platform::end_process, from the watch's thread or the one that waits for
// the flash (standard streams flushed; no other clean-up, as when the
// window closes).
Result<ProgramInterruptions> watch_program_interruptions(std::shared_ptr<const shell::HostEvents> page,
                                                         std::string_view log_target);

}  // namespace tolk::app
