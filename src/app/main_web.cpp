// tolk-updater-web [--port N]: the updater's backend and page served over
// HTTP on 127.0.0.1 for a browser. Prints the address to open,
// "http://127.0.0.1:PORT/?token=TOKEN", alone on the last line of standard
// error once it listens (no option or port 0: a free port); TOKEN is a fresh
// secret of this launch that every request must carry. Start-up failures end it with status 101; closing the page's window
// ends it with status 0. While a flash runs, a close is asked of the page
// first, and SIGINT, SIGTERM and SIGHUP end it once the flash has ended
// (shell/closing.hpp).
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/device_commands.hpp"
#include "app/program_end.hpp"
#include "app/support_details.hpp"
#include "assets/assets.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/task_pool.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "shell/http/host.hpp"

namespace {

constexpr int kStartupFailed = 101;

std::optional<int> parse_port(int argc, char** argv) {
    if (argc == 1) return 0;
    std::string_view value;
    const std::string_view option = argc >= 2 ? argv[1] : "";
    if (argc == 3 && option == "--port") {
        value = argv[2];
    } else if (argc == 2 && option.starts_with("--port=")) {
        value = option.substr(7);
    } else {
        return std::nullopt;
    }
    int port = -1;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (error != std::errc{} || end != value.data() + value.size() || port < 0 || port > 65535) {
        return std::nullopt;
    }
    return port;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto secured = tolk::platform::secure_startup(); !secured) {
        std::fprintf(stderr, "running the browser host failed: %s\n", secured.error().message.c_str());
        return kStartupFailed;
    }
    tolk::log::install_from_environment();

    const auto port = parse_port(argc, argv);
    if (!port) {
        std::fprintf(stderr, "usage: tolk-updater-web [--port N]\n");
        return kStartupFailed;
    }

    // Before any other thread: the signals are then blocked in all of them.
    const auto page = std::make_shared<tolk::shell::HostEvents>();
    auto interruptions = tolk::app::watch_program_interruptions(page, "web");
    if (!interruptions) {
        std::fprintf(stderr, "running the browser host failed: %s\n", interruptions.error().message.c_str());
        return kStartupFailed;
    }

    auto devices = tolk::app::make_device_commands();
    const tolk::shell::FlashGuard flash = tolk::app::flash_guard(*devices);
    interruptions->handling->set_flash(flash);
    tolk::ipc::TaskPool tasks;
    std::optional<tolk::shell::http::Host> host;
    // The token never goes into the details for support.
    tolk::ipc::Dispatcher dispatcher(*devices, tasks, tolk::app::make_support_details(*devices, [&host] {
        return host ? std::vector<std::string>{host->token().text()} : std::vector<std::string>{};
    }));

    try {
        host.emplace(tolk::shell::http::HostSettings{
        .dispatch = [&dispatcher](tolk::ipc::Invocation invocation) { dispatcher.dispatch(std::move(invocation)); },
        .assets = tolk::assets::page_table(),
        .close_window =
            [&flash, &page](bool confirmed) {
                // Closing the window ends the program at once: no clean-up,
                // running updates and monitors end with the process. During
                // a flash the page asks the person first.
                if (tolk::shell::close_now(flash, *page, confirmed, "web")) tolk::platform::end_process(0);
            },
        .open_link = [](const std::string& url) { return tolk::platform::open_link(url); },
        });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "running the browser host failed: %s\n", error.what());
        return kStartupFailed;
    }

    page->connect(host->window());

    const auto bound = host->bind(*port);
    if (!bound) {
        std::fprintf(stderr, "running the browser host failed: %s\n", bound.error().message.c_str());
        return kStartupFailed;
    }
    std::fprintf(stderr, "%s\n", host->address().c_str());
    std::fflush(stderr);
    host->serve();
    return 0;
}
