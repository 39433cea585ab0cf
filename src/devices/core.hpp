// The backend's shared state and procedures (internal to tolk_devices).
#pragma once

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "devices/backend.hpp"
#include "devices/family.hpp"

namespace tolk::devices {

class Core : public std::enable_shared_from_this<Core> {
public:
    explicit Core(BackendSetup setup);

    FamilyState& state(Family family) { return *states_[family_index(family)]; }
    FamilyState& other(const FamilyState& family) { return state(family.params.other); }

    // firmware.cpp
    Result<std::shared_ptr<JlLibrary>> library(FamilyState& family);
    void release_library(FamilyState& family);
    Result<std::optional<char>> identify(FamilyState& family);
    void firmware_upgrade(FamilyState& family, ipc::Window window);

    // monitor.cpp
    void monitor_start(FamilyState& family, ipc::Window window);
    void prepare_update();

    int running_monitors() const;
    bool wait_until_monitors_end(std::chrono::milliseconds timeout) const;

private:
    std::span<const std::byte> firmware_image(const FamilyState& family) const;
    Result<std::shared_ptr<JlLibrary>> prepare_library(FamilyState& family,
                                                       std::filesystem::path& path);
    void run_update(FamilyState& family, bool& began);
    void run_monitor(FamilyState& family, ipc::Window window);
    Result<void> run_polling(FamilyState& family, const ipc::Window& window);
    Result<void> run_hotplug(FamilyState& family);
    void monitor_thread_ended();

    BackendSetup setup_;
    std::array<std::unique_ptr<FamilyState>, 2> states_;

    mutable std::mutex monitors_mutex_;
    mutable std::condition_variable monitors_changed_;
    int running_monitors_ = 0;  // guarded by monitors_mutex_
};

}  // namespace tolk::devices
