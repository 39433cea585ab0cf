// What the flash guard costs a flash: a simulated 1.5 s flash (a stand-in
// library that reports 0 to 100 % in steps of 2, 30 ms apart, on the
// update's thread) timed from the update command's call to its return, with
// the guard (the lock between programs and the journal, both real, in a
// folder of the bench's own, and a stand-in awake hold) and without it (no
// journal, no locks, no hold), in turns.
//
//   tolk_bench_flash_guard [ROUNDS] [FOLDER]
//
// FOLDER (default: a new folder in the system's temporary folder) should be
// on the same kind of disk as the user's state folder for figures that mean
// something: the journal flushes every write to the disk.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "devices/backend.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tolk;

extern "C" {
static std::int32_t load_ufw_data(const std::uint8_t*, std::uint32_t) { return 0; }
static std::int32_t get_ufw_crc(std::uint16_t*, std::uint32_t*) { return 0; }
static std::int32_t get_ufw_pid_vid(char*, std::int32_t, char* second, std::int32_t) {
    std::snprintf(second, 28, "1.0.0");
    return 0;
}
static std::int32_t query_device_pid_vid(char letter, char* first, std::int32_t, char*, std::int32_t) {
    if (letter != 'E') return 1;
    std::snprintf(first, 28, "R75_W382_245K");
    return 0;
}
static std::int32_t upgrade_device(char, std::int32_t, std::uint8_t, devices::JlProgressCallback progress) {
    for (std::uint32_t percent = 0; percent <= 100; percent += 2) {
        progress(percent);
        if (percent < 100) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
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
    std::uint32_t mask() override { return 1u << ('E' - 'A'); }
};

class QuietWindow final : public ipc::EventTarget {
public:
    Result<void> emit(std::string_view, const ipc::Json&) override { return success(); }
};

class StandInHold final : public platform::AwakeHold {};

const std::vector<std::byte> kImage(1024, std::byte{0});

devices::BackendSetup setup(const std::filesystem::path* guard_folder) {
    devices::BackendSetup made;
    made.drives = std::make_shared<OneDrive>();
    made.library_files = std::make_shared<StandInFiles>();
    made.body_firmware = kImage;
    made.receiver_firmware = kImage;
    if (guard_folder != nullptr) {
        made.flash_journal = *guard_folder / "flash-journal.json";
        made.device_locks = platform::make_device_locks(*guard_folder / "locks");
        made.hold_awake = [](std::string_view) -> Result<std::unique_ptr<platform::AwakeHold>> {
            return std::unique_ptr<platform::AwakeHold>(std::make_unique<StandInHold>());
        };
    }
    return made;
}

double flash_ms(devices::Backend& backend) {
    const auto start = Clock::now();
    backend.firmware_upgrade(devices::Family::guitar_body, std::make_shared<QuietWindow>());
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    std::filesystem::path folder;
    bool own_folder = false;
    if (argc > 2) {
        folder = argv[2];
    } else {
        std::random_device random;
        folder = std::filesystem::temp_directory_path() / ("tolk-bench-guard-" + std::to_string(random()));
        own_folder = true;
    }
    std::filesystem::create_directories(folder);

    devices::Backend guarded(setup(&folder));
    devices::Backend bare(setup(nullptr));
    (void)flash_ms(guarded);  // first use: the library prepared, the journal made
    (void)flash_ms(bare);

    std::vector<double> with_guard;
    std::vector<double> without;
    std::printf("round  with guard (ms)  without (ms)\n");
    for (int round = 0; round < rounds; ++round) {
        // In turns, the order swapped every round.
        double a = 0;
        double b = 0;
        if (round % 2 == 0) {
            a = flash_ms(guarded);
            b = flash_ms(bare);
        } else {
            b = flash_ms(bare);
            a = flash_ms(guarded);
        }
        with_guard.push_back(a);
        without.push_back(b);
        std::printf("%5d  %15.2f  %12.2f\n", round + 1, a, b);
    }
    const double guarded_median = median(with_guard);
    const double bare_median = median(without);
    std::printf("median  with guard %.2f ms, without %.2f ms: the guard costs %.2f ms (%.2f %%)\n", guarded_median,
                bare_median, guarded_median - bare_median, 100.0 * (guarded_median - bare_median) / bare_median);
    std::printf("journal and locks in %s\n", folder.string().c_str());
    if (own_folder) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    return 0;
}
