// tolk-updater: the window program. Installs the logger (standard output and
// the rotating log file of log/log_file.hpp), builds the command
// dispatcher, then opens the window on the page and runs its event loop.
// It ends inside the loop when the window closes (status 0); a window that
// cannot be opened is a start-up failure: a report on standard error, the
// window host tells the person where standard error reaches nobody, and the
// status is 101. While a flash runs, a close is asked of the page first, and
// an interruption (SIGINT, SIGTERM, SIGHUP; Ctrl+C of a console) ends the
// program once the flash has ended (shell/closing.hpp). The end after an
// interruption comes from the watch's thread, not the window's: it is
// platform::end_process (output flushed, no other clean-up), the same end as
// a close's, which needs nothing of the window's thread.
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "app/device_commands.hpp"
#include "app/program_end.hpp"
#include "app/support_details.hpp"
#include "assets/assets.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/task_pool.hpp"
#include "log/log.hpp"
#include "log/log_file.hpp"
#include "platform/platform.hpp"
#include "shell/window_host.hpp"

namespace {

constexpr int kStartupFailureStatus = 101;

}  // namespace

int main() {
    if (auto secured = tolk::platform::secure_startup(); !secured) {
        fmt::print(stderr, "Error: running the application failed: {}\n", secured.error().message);
        return kStartupFailureStatus;
    }
    tolk::log::install_from_environment();
    // Where there is no console, the log file is all that support gets.
    tolk::log::add_program_log_file(tolk::platform::user_state_folder());

    tolk::shell::WindowSettings settings;
    // Before any other thread: the signals are then blocked in all of them.
    auto interruptions = tolk::app::watch_program_interruptions(settings.host_events, "shell");
    if (!interruptions) {
        fmt::print(stderr, "Error: running the application failed: {}\n", interruptions.error().message);
        return kStartupFailureStatus;
    }

    auto devices = tolk::app::make_device_commands();
    settings.flash = tolk::app::flash_guard(*devices);
    interruptions->handling->set_flash(settings.flash);
    tolk::ipc::TaskPool tasks;
    tolk::ipc::Dispatcher dispatcher(*devices, tasks, tolk::app::make_support_details(*devices));

    settings.assets = tolk::assets::page_table();
    settings.icon_png = tolk::shell::application_icon_png();

    auto ran = tolk::shell::run_window(
        settings, [&dispatcher](tolk::ipc::Invocation invocation) { dispatcher.dispatch(std::move(invocation)); });
    if (!ran) {
        fmt::print(stderr, "Error: running the application failed: {}\n", ran.error().message);
        std::fflush(nullptr);
        tolk::shell::tell_start_failure(ran.error());
        return kStartupFailureStatus;
    }
    return 0;
}
