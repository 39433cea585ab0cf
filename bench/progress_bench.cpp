// The progress path: how many progress callbacks per second reach a window
// without loss, and the delay from a callback's call to its event.
//
// A stand-in library calls the progress callback as fast as it can from its
// own thread (as a real library may); the window records every event and the
// time it arrived.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "devices/backend.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tolk;

constexpr std::uint32_t kCalls = 1'000'000;

// Written by the library's worker thread, one slot per call, and read in main after the update
// returns; entry i is paired with the window's i-th arrival, which holds only if events arrive in
// call order.
std::vector<Clock::time_point> call_times(kCalls);

extern "C" {
static std::int32_t load_ufw_data(const std::uint8_t*, std::uint32_t) { return 0; }
static std::int32_t get_ufw_crc(std::uint16_t*, std::uint32_t*) { return 0; }
// Writes nothing into either buffer and reports success.
static std::int32_t get_ufw_pid_vid(char*, std::int32_t, char*, std::int32_t) { return 0; }
// Only drive E answers, the one drive OneDrive reports; any other letter fails with 1.
static std::int32_t query_device_pid_vid(char letter, char* first, std::int32_t, char*, std::int32_t) {
    if (letter != 'E') return 1;
    std::snprintf(first, 28, "R75_W382_245K");
    return 0;
}
// Calls the callback from a thread of its own, not the caller's.
static std::int32_t upgrade_device(char, std::int32_t, std::uint8_t, devices::JlProgressCallback progress) {
    std::thread worker([progress] {
        for (std::uint32_t index = 0; index < kCalls; ++index) {
            call_times[index] = Clock::now();
            // Values cycle 0 to 99 (call 150 sends 50), except the last call, which sends 100
            // instead of 99.
            progress(index == kCalls - 1 ? 100 : index % 100);
        }
    });
    // Joining keeps the library call from returning before the last callback has run.
    worker.join();
    return 0;
}
}

class StandInModule final : public platform::Module {
public:
    Result<void*> symbol(const char* name) override {
        const std::string_view wanted(name);
        if (wanted == "JL_loadUfwData") return reinterpret_cast<void*>(&load_ufw_data);
        if (wanted == "JL_getUfwCrc") return reinterpret_cast<void*>(&get_ufw_crc);
        if (wanted == "JL_getUfwPidVid") return reinterpret_cast<void*>(&get_ufw_pid_vid);
        if (wanted == "JL_queryDevicePidVid") return reinterpret_cast<void*>(&query_device_pid_vid);
        if (wanted == "JL_upgradeDevice") return reinterpret_cast<void*>(&upgrade_device);
        return Error{"undefined"};
    }
};

class StandInFiles final : public platform::LibraryFiles {
public:
    Result<std::filesystem::path> temporary_library_path() override { return std::filesystem::path("tmp.dll"); }
    Result<std::unique_ptr<platform::Module>> write_and_load(const std::filesystem::path&,
                                                             std::span<const std::byte>) override {
        return std::unique_ptr<platform::Module>(std::make_unique<StandInModule>());
    }
    Result<void> remove(const std::filesystem::path&) override { return success(); }
};

class OneDrive final : public platform::Drives {
public:
    // Bit 4 ('E' - 'A'), so the mask is 16 and drive E is the only drive present.
    std::uint32_t mask() override { return 1u << ('E' - 'A'); }
};

class RecordingWindow final : public ipc::EventTarget {
public:
    // Reserving a million slots up front keeps push_back from reallocating while callbacks are
    // timed.
    RecordingWindow() { arrivals.reserve(kCalls); values.reserve(kCalls); }
    Result<void> emit(std::string_view name, const ipc::Json& payload) override {
        // The time is taken before the name check, so filtering is not counted as delay.
        const auto now = Clock::now();
        if (name.ends_with(":update_progress")) {
            arrivals.push_back(now);
            values.push_back(payload.get<std::uint32_t>());
        }
        return success();
    }
    std::vector<Clock::time_point> arrivals;
    std::vector<std::uint32_t> values;
};

}  // namespace

int main() {
    devices::BackendSetup setup;
    setup.drives = std::make_shared<OneDrive>();
    setup.library_files = std::make_shared<StandInFiles>();
    devices::Backend backend(std::move(setup));
    auto window = std::make_shared<RecordingWindow>();

    const auto start = Clock::now();
    backend.firmware_upgrade(devices::Family::guitar_body, window);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    // Lossless means exactly kCalls events, each carrying the value its call sent, in the same
    // order.
    bool lossless = window->values.size() == kCalls;
    for (std::uint32_t index = 0; lossless && index < kCalls; ++index) {
        lossless = window->values[index] == (index == kCalls - 1 ? 100 : index % 100);
    }
    std::vector<double> delays;
    delays.reserve(kCalls);
    // Only as many delays as arrivals are formed, so a short run never reads past the events
    // received.
    for (std::size_t index = 0; index < window->arrivals.size(); ++index) {
        delays.push_back(std::chrono::duration<double, std::micro>(window->arrivals[index] - call_times[index]).count());
    }
    std::sort(delays.begin(), delays.end());
    // Picks the sorted delay at index share × (n − 1), truncated: with 1,000,000 delays, 0.99
    // gives index 989,999, and 1.0 gives the last, the maximum; no delays gives 0.
    auto at = [&](double share) { return delays.empty() ? 0.0 : delays[static_cast<std::size_t>(share * static_cast<double>(delays.size() - 1))]; };

    std::printf("progress callbacks:       %u from the library's own thread\n", kCalls);
    std::printf("events reaching window:   %zu, in order and unchanged: %s\n", window->values.size(),
                lossless ? "yes" : "NO");
    // Divides by the time of the whole firmware_upgrade call, not just the callback loop.
    std::printf("throughput:               %.0f callbacks/s (whole update incl. preparation)\n", static_cast<double>(kCalls) / seconds);
    std::printf("callback-to-event delay:  median %.2f us, p99 %.2f us, max %.2f us\n", at(0.5), at(0.99), at(1.0));
    // Exits with 1 on any lost or altered event, so a script can tell.
    return lossless ? 0 : 1;
}
