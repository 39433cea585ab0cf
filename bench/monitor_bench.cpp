// The monitor's cost: CPU time of an idle monitor with 26 drives present
// (none of them a device), and the delay from plugging a device to
// "CONNECTED". Runs the real POSIX layer and the stored simulated library
// with the product's intervals (600 ms between scans).
//
//   tolk_bench_monitor [idle seconds, default 12] [plugs, default 8]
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

}  // namespace

int main(int argc, char** argv) {
    const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 12;
    const int plugs = argc > 2 ? std::atoi(argv[2]) : 8;

    const auto folder = std::filesystem::temp_directory_path() / ("tolk-bench-" + std::to_string(std::random_device{}()));
    const auto drives = folder / "drives";
    std::filesystem::create_directories(folder / "tmp");
    for (char letter = 'A'; letter <= 'Z'; ++letter) std::filesystem::create_directories(drives / std::string(1, letter));
    ::setenv("TOLK_DRIVES", drives.c_str(), 1);
    ::setenv("TMPDIR", (folder / "tmp").c_str(), 1);

    auto backend = std::make_unique<devices::Backend>(app::product_setup());
    auto window = std::make_shared<TimingWindow>();
    backend->monitor_start(devices::Family::guitar_body, window);

    std::this_thread::sleep_for(1s);  // the first scan prepares the library
    const double cpu_before = cpu_seconds();
    const auto wall_before = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double cpu = cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    std::printf("idle monitor, 26 drives: %.1f ms CPU over %.1f s -> %.0f ms CPU per minute (%.3f %% of one core)\n",
                cpu * 1000, wall, cpu / wall * 60 * 1000, cpu / wall * 100);

    const auto descriptor = drives / "E" / "jlsim-device.txt";
    std::mt19937 random(7);
    std::vector<double> delays;
    for (int plug = 0; plug < plugs; ++plug) {
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 600));
        const int seen = window->count();
        {
            std::ofstream(folder / "descriptor.tmp") << "identity=R73_9E16_245K\n";
            std::filesystem::rename(folder / "descriptor.tmp", descriptor);
        }
        const auto plugged = Clock::now();
        const auto [arrived, state] = window->wait_after(seen);
        delays.push_back(std::chrono::duration<double, std::milli>(arrived - plugged).count());
        std::filesystem::remove(descriptor);
        window->wait_after(seen + 1);  // NOT CONNECTED
    }
    double total = 0;
    double worst = 0;
    for (double delay : delays) {
        total += delay;
        worst = std::max(worst, delay);
    }
    std::printf("plug to CONNECTED over %zu plugs: mean %.0f ms, max %.0f ms (scans 600 ms apart)\n", delays.size(),
                total / static_cast<double>(delays.size()), worst);

    backend->monitor_stop(devices::Family::guitar_body);
    backend->wait_until_monitors_end(5s);
    backend.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
