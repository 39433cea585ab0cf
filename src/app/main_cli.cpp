// tolk-updater-cli: the updater from a terminal or a script.
//   tolk-updater-cli list | update body|receiver [--drive E] [--wait S] | watch body|receiver [--drive E]
//   | help [COMMAND]; common: --json --quiet --log FILE --log-level LEVEL --version --help
// The same device backend as the window and the browser host, reached
// through the same dispatcher (src/cli/session.hpp). Results on standard
// output; the log and notices on standard error. Exit statuses in
// src/cli/options.hpp and the README.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/device_commands.hpp"
#include "cli/drive_view.hpp"
#include "cli/options.hpp"
#include "cli/output.hpp"
#include "cli/session.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/task_pool.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"

namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// --log-level, else TOLK_LOG, else errors only; always on standard error,
// whose colour follows NO_COLOR.
void install_log(const tolk::cli::Options& options) {
    std::optional<std::string> filter = options.log_level ? options.log_level : environment("TOLK_LOG");
    if (!filter || filter->find_first_not_of(" \t") == std::string::npos) filter = "error";
    const auto settings = tolk::log::settings_from(filter, environment("NO_COLOR"));
    for (const auto& warning : settings.warnings) std::fprintf(stderr, "%s\n", warning.c_str());
    tolk::log::install(settings.config, tolk::log::make_stderr_sink(false));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tolk;
    if (auto secured = platform::secure_startup(); !secured) {
        std::fprintf(stderr, "tolk-updater-cli cannot start: %s\n", secured.error().message.c_str());
        return cli::exit_status::kFailed;
    }
    const cli::Parsed parsed = cli::parse_options(argc, argv, TOLK_VERSION);
    if (const auto* finished = std::get_if<cli::Finished>(&parsed)) {
        std::fputs(finished->text.c_str(), finished->status == 0 ? stdout : stderr);
        return finished->status;
    }
    const cli::Options& options = std::get<cli::Options>(parsed);
    install_log(options);

    // Before any other thread: the signals are then blocked in all of them.
    auto queue = std::make_shared<cli::HeardQueue>();
    auto interruptions = platform::watch_interruptions(
        [queue](platform::Interruption request) {
            queue->push(cli::Heard{.kind = cli::Heard::Kind::interrupted, .name = {}, .payload = nullptr, .interruption = request});
        });
    if (!interruptions) {
        std::fprintf(stderr, "tolk-updater-cli cannot start: %s\n", interruptions.error().message.c_str());
        return cli::exit_status::kFailed;
    }

    // The guitar body's preparation on Windows needs an elevated process;
    // the window relaunches itself elevated, a console program says so.
    if (options.command != cli::Command::list && options.family == ipc::Family::guitar_body &&
        platform::usb_preparation_needs_elevation()) {
        std::fputs("Updating a guitar body needs administrator rights: run it from an administrator console.\n",
                   stderr);
        return cli::exit_status::kNeedsAdministrator;
    }

    const platform::ConsoleOutput console = platform::standard_output_console();
    const bool colour = console.takes_colour && !environment("NO_COLOR").value_or("").size();
    std::unique_ptr<cli::Output> output = cli::make_output(
        {.json = options.json,
         .quiet = options.quiet,
         .terminal = console.terminal,
         // Asked again at every redraw: the line follows a resized terminal.
         .columns = [] { return platform::standard_output_console().columns; },
         .colour = colour,
         .stamped = false,
         .wall_clock = nullptr},
        stdout, stderr);
    if (options.log_file) {
        // Appended to, never truncated; kept open to the end.
        std::FILE* log_file = std::fopen(options.log_file->c_str(), "a");
        if (log_file == nullptr) {
            std::fprintf(stderr, "tolk-updater-cli cannot open the log file %s: %s\n", options.log_file->c_str(),
                         std::strerror(errno));
            return cli::exit_status::kFailed;
        }
        output = cli::both_outputs(
            std::move(output),
            cli::make_output({.json = false, .quiet = false, .terminal = false, .columns = nullptr, .colour = false,
                              .stamped = true, .wall_clock = nullptr},
                             log_file, log_file));
    }

    devices::BackendSetup setup = app::device_commands_setup();
    auto drives = std::make_shared<cli::DriveView>(std::move(setup.drives), options.drive);
    setup.drives = drives;
    std::shared_ptr<platform::LibraryFiles> library_files = setup.library_files;
    devices::Backend backend(std::move(setup));
    ipc::TaskPool tasks;
    ipc::Dispatcher dispatcher(backend, tasks);

    cli::Session session(
        {.dispatcher = dispatcher,
         .backend = backend,
         .drives = *drives,
         .library_files = library_files,
         .queue = queue,
         .output = *output},
        options);
    // No destructors: a task worker or monitor thread may still be inside
    // the library after a second interruption.
    platform::end_process(session.run());
}
