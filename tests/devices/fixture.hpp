// A fresh backend over the fakes, with its own temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <thread>

#include "devices/backend.hpp"
#include "support/fake_window.hpp"
#include "support/latch.hpp"
#include "fakes.hpp"

namespace tolk::testing {

using namespace std::chrono_literals;

// The platform keys of the two families, as their event names carry them.
inline constexpr std::string_view kBody = "guitar_korvel";
inline constexpr std::string_view kReceiver = "guitar_korvel_dongle";
using devices::Family;

// Stops every polling monitor of `backend`. A monitor clears its own `stop`
// when its thread starts, so a thread that starts after a stop keeps running:
// stop again until every thread has ended.
inline bool stop_all_monitors(devices::Backend& backend) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
        for (Family family : {Family::guitar_body, Family::receiver}) backend.monitor_stop(family);
        if (backend.wait_until_monitors_end(20ms)) return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// Holds a library call open until the test lets it go.
// A test that fails before opening it still lets the held call go.
class Gate {
public:
    ~Gate() { open(); }
    void enter() {
        auto state = state_;  // the gate may go while this call waits
        state->enter();
    }
    void wait_entered() { state_->entered.wait(); }
    void open() { state_->open(); }

    // A hook that holds the first call and lets every later one through. It
    // owns what it uses: monitor threads go on scanning after the test's
    // locals are gone, until the fixture stops them.
    std::function<void()> hold_first_call() const {
        return [state = state_, first = std::make_shared<std::atomic<bool>>(true)] {
            if (first->exchange(false)) state->enter();
        };
    }

private:
    // Shared with the held calls: a test that fails destroys the gate
    // (opening it) while a held call still waits.
    struct State {
        std::atomic<bool> opened{false};
        Latch entered{1};
        std::promise<void> promise;
        std::shared_future<void> open_future = promise.get_future().share();

        void enter() {
            entered.count_down();
            open_future.wait();
        }
        void open() {
            if (!opened.exchange(true)) promise.set_value();
        }
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class DevicesTest : public ::testing::Test {
protected:
    DevicesTest() { FakeJl::current().reset(); }
    ~DevicesTest() override {
        if (backend_) {
            EXPECT_TRUE(stop_all_monitors(*backend_)) << "a monitor thread did not end";
            backend_.reset();
        }
        // The fake library is one per process: an instance unloaded later
        // would be counted against the next test.
        EXPECT_EQ(FakeJl::current().loaded_modules(), 0) << "a library outlived its backend";
        FakeJl::current().reset();
    }

    // Short intervals so that the monitor tests run quickly.
    devices::Backend& backend(devices::MonitorTiming timing = {.pass_interval = 5ms,
                                                               .paused_interval = 2ms,
                                                               .usb_event_wait = 5ms,
                                                               .library_handover_wait = 500ms}) {
        if (!backend_) {
            devices::BackendSetup setup;
            setup.drives = std::make_shared<FakeDrives>();
            setup.library_files = files_;
            setup.stored_library = data_.library;
            setup.body_firmware = data_.body_firmware;
            setup.receiver_firmware = data_.receiver_firmware;
            setup.timing = timing;
            setup.drive_arrivals = arrivals_;
            setup.usb = usb_;
            setup.hotplug_enabled = hotplug_enabled_;
            setup.start_thread = start_thread_;
            setup.flash_journal = journal_file_;
            setup.device_locks = locks_;
            setup.processes = processes_;
            setup.hold_awake = hold_awake_;
            setup.paused_wait = [passes = paused_passes_](std::chrono::milliseconds wait) {
                ++*passes;
                std::this_thread::sleep_for(wait);
            };
            backend_ = std::make_unique<devices::Backend>(std::move(setup));
        }
        return *backend_;
    }

    FakeJl& jl() { return FakeJl::current(); }
    // The guitar body on E and the receiver on F; the body's update runs and
    // is held inside JL_upgradeDevice until `flashing` opens.
    void hold_a_body_flash(Gate& flashing, std::future<void>& update) {
        jl().plug('E', "R75_W382_245K");
        jl().plug('F', "KRW_7QM42_318F");
        jl().script_upgrades({{{0, 100}, 0}});
        jl().on_upgrade([&flashing] { flashing.enter(); });
        update = std::async(std::launch::async,
                            [this] { backend().firmware_upgrade(Family::guitar_body, make_fake_window()); });
        flashing.wait_entered();
    }
    // Counts `began` down when the next scan begins (reads the drive mask).
    void on_next_scan(Latch& began) {
        jl().on_mask([once = std::make_shared<std::atomic<bool>>(true), &began] {
            if (once->exchange(false)) began.count_down();
        });
    }
    // Passes that a monitor spent paused (its family `updating`), of all monitors.
    int paused_passes() const { return paused_passes_->load(); }
    // Before backend(): the rules of `system` for the library file.
    void use_file_system(FileSystem system) { files_ = std::make_shared<FakeLibraryFiles>(folder_.path(), system); }
    std::filesystem::path library_file() const { return folder_.path() / "tmp.dll"; }

    TempFolder folder_;
    StoredData data_;
    std::shared_ptr<FakeLibraryFiles> files_ = std::make_shared<FakeLibraryFiles>(folder_.path());
    std::shared_ptr<platform::DriveArrivals> arrivals_;  // null: no drive-arrival reports
    std::shared_ptr<devices::UsbHotplugApi> usb_;
    bool hotplug_enabled_ = false;
    devices::ThreadStarter start_thread_;  // empty: the backend's own threads
    std::unique_ptr<devices::Backend> backend_;
    std::shared_ptr<std::atomic<int>> paused_passes_ = std::make_shared<std::atomic<int>>(0);
    // The flash guard's parts; set before backend(). Empty: no journal.
    std::filesystem::path journal_file_;
    std::shared_ptr<FakeDeviceLocks> locks_;  // null: no lock between programs
    std::shared_ptr<FakeProcesses> processes_ = std::make_shared<FakeProcesses>();
    std::function<Result<std::unique_ptr<platform::AwakeHold>>(std::string_view)> hold_awake_;
};

// Waits for `done` with a deadline, so that a regression fails instead of hanging.
template <class Condition>
bool eventually(Condition done, std::chrono::milliseconds deadline = 10s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline RecordedEvent status(std::string_view platform, std::string_view state) {
    return {std::string(platform) + ":status", ipc::Json(std::string(state))};
}
inline RecordedEvent progress(std::string_view platform, std::uint32_t percent) {
    return {std::string(platform) + ":update_progress", ipc::Json(percent)};
}

}  // namespace tolk::testing
