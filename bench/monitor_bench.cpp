// The monitor's cost: CPU time of an idle monitor with 26 drives present
// (none of them a device), and the delay from plugging a device to
// "CONNECTED". Runs the real POSIX layer and the stored simulated library
// with the product's intervals (600 ms between scans), side by side in one
// run: first with scans alone (the monitor as it was before drive arrivals
// woke it), then with the product's setup, whose watch of the drive root
// wakes the monitor when a drive arrives.
//
// A plug is what jlsim does: the drive's folder appears, then the device's
// descriptor is written beside and moved into it. An unplug removes both.
//
//   tolk_bench_monitor [idle seconds, default 12] [plugs, default 20]
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "app/device_commands.hpp"
#include "devices/backend.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace tolk;

class TimingWindow final : public ipc::EventTarget {
public:
    Result<void> emit(std::string_view, const ipc::Json& payload) override {
        std::lock_guard lock(mutex_);
        last_ = payload.get<std::string>();
        at_ = Clock::now();
        ++count_;
        changed_.notify_all();
        return success();
    }
    // Waits for the event after `seen` events; its arrival time and payload.
    std::pair<Clock::time_point, std::string> wait_after(int seen) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return count_ > seen; });
        return {at_, last_};
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string last_;
    Clock::time_point at_;
    int count_ = 0;
};

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

struct Figures {
    double idle_core_percent = 0;
    double mean_ms = 0;
    double max_ms = 0;
};

// One monitor on a fresh drive root: its idle cost, then `plugs` plugs.
Figures measure(const char* name, bool woken, int idle_seconds, int plugs) {
    static const std::filesystem::path temporary = std::filesystem::temp_directory_path();  // before TMPDIR is set
    const auto folder = temporary / ("tolk-bench-" + std::to_string(std::random_device{}()));
    const auto drives = folder / "drives";
    std::filesystem::create_directories(folder / "tmp");
    for (char letter = 'A'; letter <= 'Z'; ++letter) std::filesystem::create_directories(drives / std::string(1, letter));
    ::setenv("TOLK_DRIVES", drives.c_str(), 1);
    ::setenv("TMPDIR", (folder / "tmp").c_str(), 1);

    devices::BackendSetup setup = app::product_setup();
    if (woken) setup.drive_arrivals = app::watch_drive_arrivals();  // as the programs have it
    auto backend = std::make_unique<devices::Backend>(std::move(setup));
    auto window = std::make_shared<TimingWindow>();
    backend->monitor_start(devices::Family::guitar_body, window);

    std::this_thread::sleep_for(1s);  // the first scan prepares the library
    const double cpu_before = cpu_seconds();
    const auto wall_before = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double cpu = cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    Figures figures;
    figures.idle_core_percent = cpu / wall * 100;
    std::printf("%s: idle monitor, 26 drives: %.1f ms CPU over %.1f s -> %.0f ms CPU per minute (%.3f %% of one core)\n",
                name, cpu * 1000, wall, cpu / wall * 60 * 1000, figures.idle_core_percent);

    const auto drive = drives / "E";
    std::filesystem::remove(drive);
    std::this_thread::sleep_for(700ms);  // a scan without E
    std::mt19937 random(7);
    std::vector<double> delays;
    for (int plug = 0; plug < plugs; ++plug) {
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 600));
        const int seen = window->count();
        const auto plugged = Clock::now();
        std::filesystem::create_directory(drive);
        std::ofstream(drive / "jlsim-device.txt.new") << "identity=R73_9E16_245K\n";
        std::filesystem::rename(drive / "jlsim-device.txt.new", drive / "jlsim-device.txt");
        const auto [arrived, state] = window->wait_after(seen);
        delays.push_back(std::chrono::duration<double, std::milli>(arrived - plugged).count());
        std::filesystem::remove_all(drive);
        window->wait_after(seen + 1);  // NOT CONNECTED
    }
    double total = 0;
    for (double delay : delays) {
        total += delay;
        figures.max_ms = std::max(figures.max_ms, delay);
    }
    figures.mean_ms = total / static_cast<double>(delays.size());
    std::printf("%s: plug to CONNECTED over %zu plugs: mean %.0f ms, max %.0f ms\n", name, delays.size(),
                figures.mean_ms, figures.max_ms);

    backend->monitor_stop(devices::Family::guitar_body);
    backend->wait_until_monitors_end(5s);
    backend.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 12;
    const int plugs = argc > 2 ? std::atoi(argv[2]) : 20;

    const Figures scans = measure("scans 600 ms apart only", false, idle_seconds, plugs);
    const Figures woken = measure("woken by drive arrivals", true, idle_seconds, plugs);

    const bool met = woken.mean_ms <= 50 && woken.max_ms <= 100 && woken.idle_core_percent <= 0.1;
    std::printf("plug to CONNECTED, mean / max: %.0f / %.0f ms -> %.0f / %.0f ms; idle: %.3f %% -> %.3f %% of one core\n",
                scans.mean_ms, scans.max_ms, woken.mean_ms, woken.max_ms, scans.idle_core_percent,
                woken.idle_core_percent);
    std::printf("goal (mean <= 50 ms, max <= 100 ms, idle <= 0.1 %% of one core): %s\n", met ? "met" : "NOT met");
    return 0;
}
