// A program that ends the way the window program ends (closing the window,
// the end after the elevated relaunch): it loads the detach probe, writes a
// line to standard output and the log, and ends through
// platform::win32::end_process_now with the status given as its argument,
// while another thread is still running.
#include <windows.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "log/log.hpp"
#include "log/log_file.hpp"
#include "platform/win32/win32.hpp"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    if (LoadLibraryExW(L"detach_probe.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR) == nullptr) return 3;
    tolk::log::install_from_environment();
    tolk::log::add_program_log_file(std::filesystem::path(argv[2]));
    std::thread([] {
        for (;;) Sleep(10);
    }).detach();
    fmt::print("the last line before the end\n");
    tolk::log::error("ending_program", "the last log line before the end");
    tolk::platform::win32::end_process_now(std::atoi(argv[1]));
}
