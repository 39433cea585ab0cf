// Installs the logger from the environment, as the program does at start-up,
// and writes one event per level under the program's targets (one of them
// from another thread).
#include <thread>

#include "log/log.hpp"

int main() {
    using tolk::log::Level;
    tolk::log::install_from_environment();
    tolk::log::error("ui::guitar_korvel::firmware", "probe {}", "error");
    tolk::log::write(Level::warn, "ui::utils::registry::windows_impl", "probe warn");
    std::thread([] { tolk::log::write(Level::info, "gtk", "probe info"); }).join();
    tolk::log::write(Level::debug, "ui::guitar_korvel_dongle::firmware", "probe debug");
    tolk::log::write(Level::trace, "probe", "probe trace");
    return 0;
}
