// The two device families with a backend (guitar body, wireless receiver):
// their fixed parameters and their shared run-time state.
//
// Both families run the same code; everything that differs between them is in
// FamilyParams. Everything that a family's monitor, update, progress callback
// and library accessor share is in its FamilyState.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>

#include "devices/jl_library.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/window.hpp"

namespace tolk::devices {

using ipc::Family;

// The DeviceState texts, the payload of every StatusEvent.
namespace device_state {
inline constexpr std::string_view kNotConnected = "NOT CONNECTED";
inline constexpr std::string_view kConnected = "CONNECTED";
inline constexpr std::string_view kUpdating = "UPDATING";
inline constexpr std::string_view kUpdated = "UPDATED";
inline constexpr std::string_view kFailedDeviceConnected = "FAILED_DEVICE_CONNECTED";
inline constexpr std::string_view kFailedDeviceDisconnected = "FAILED_DEVICE_DISCONNECTED";
}  // namespace device_state

// USB IDs of a device in update mode, matched on the hot-plug path.
inline constexpr std::uint16_t kUpdateModeVendorId = 0x4C4A;
inline constexpr std::uint16_t kUpdateModeProductId = 0x2342;

struct FamilyParams {
    Family family;
    Family other;                       // stopped and released when this family's monitor starts
    std::string_view platform_key;      // guitar_korvel, guitar_korvel_dongle
    std::string_view status_event;      // <platform>:status
    std::string_view progress_event;    // <platform>:update_progress
    std::string_view drives_seen_event; // <platform>:drives_seen (an addition; see DrivesSeen)
    std::string_view flash_notice_event; // <platform>:flash_notice: busy, interrupted, not responding
    std::span<const std::string_view> identity_codes;
    bool log_preparation_codes;         // log non-zero codes of the three preparation calls
    std::string_view firmware_log_target;  // library, identification, update
    std::string_view device_log_target;    // monitor
};

// The table of the two families, indexed by Family.
const FamilyParams& family_params(Family family);

inline std::size_t family_index(Family family) { return family == Family::guitar_body ? 0 : 1; }

// A boolean behind its own reader-writer lock, held for one read or write.
class Flag {
public:
    bool get() const {
        std::shared_lock lock(mutex_);
        return value_;
    }
    void set(bool value) {
        std::unique_lock lock(mutex_);
        value_ = value;
    }
    // Sets the value unless `busy` is true, reading `busy` under this flag's
    // write lock: a writer that sets `busy` before it writes this flag is
    // never overwritten by this call (a monitor start clearing `updating`
    // while its family's update runs).
    void set_unless(bool value, const std::atomic<bool>& busy) {
        std::unique_lock lock(mutex_);
        if (!busy.load()) value_ = value;
    }

private:
    mutable std::shared_mutex mutex_;
    bool value_ = false;
};

// An optional window behind its own mutex; sends hold the mutex for the send.
class WindowSlot {
public:
    void store(ipc::Window window);
    // Sends one event through the window in the slot; an error when the slot
    // is empty or the window cannot deliver it.
    Result<void> emit(std::string_view name, const ipc::Json& payload);

private:
    std::mutex mutex_;
    std::optional<ipc::Window> window_;
};

// What happens when a released instance is finally unloaded: its file is
// deleted (an error line under `log_target` if that fails) and the handover
// learns that one released instance fewer is loaded.
struct UnloadAction;

// A loaded library and the file it was loaded from.
struct LoadedLibrary {
    std::shared_ptr<JlLibrary> instance;
    std::filesystem::path path;
    std::shared_ptr<UnloadAction> on_unload;
};

// Lifetime of a library instance: the slot holds one reference and every scan
// or update holds another for as long as it calls into the instance. A
// release empties the slot at once; the library is unloaded, and only then
// its file deleted, when the last holder lets go, never under a running call
// (a loaded file can be neither deleted nor replaced on Windows). A new
// preparation of either family waits, bounded, until no released instance is
// loaded any more, so that at most one library is loaded from the shared file
// once a handover is over.
struct LibrarySlot {
    std::mutex mutex;  // held over a whole preparation or release
    std::optional<LoadedLibrary> loaded;
};

struct FamilyState {
    explicit FamilyState(const FamilyParams& family_params) : params(family_params) {}
    FamilyState(const FamilyState&) = delete;
    FamilyState& operator=(const FamilyState&) = delete;

    const FamilyParams& params;

    Flag stop;
    Flag updating;
    Flag reannounce;
    Flag failed;

    std::mutex progress_mutex;
    std::uint32_t progress = 0;  // guarded by progress_mutex
    // The first progress event of the current attempt that could not be sent;
    // guarded by progress_mutex. The callback cannot stop the library, so the
    // update logs it when the library returns; the device's outcome still
    // decides `failed`.
    std::optional<Error> progress_send_error;
    // For the flash's watch (firmware.cpp), guarded by progress_mutex: when
    // the library last reported (or the attempt began), whether the watch
    // has found it silent, and whether the flash has ended. The progress
    // callback wakes the watch at each new tenth and when a silent library
    // speaks again.
    std::condition_variable progress_changed;
    std::chrono::steady_clock::time_point progress_time{};
    bool flash_silent = false;
    bool flash_ended = false;
    // The drive of the flash that runs (for flash_abandoned's log line).
    std::atomic<char> flash_drive{'A'};

    // The page asked for the monitor's drives-seen report (monitor_report);
    // cleared by a monitor start and when the device is found.
    Flag report_drives;

    // What support is told (DeviceCommands::Facts); guarded by facts_mutex.
    std::mutex facts_mutex;
    std::string last_identity;     // the identity code of the family's device last found
    std::string firmware_version;  // the version text the library read from the stored image

    WindowSlot update_window;
    WindowSlot monitor_window;
    LibrarySlot library;

    // True while an update of this family runs; a second one is refused, and
    // a monitor start leaves `updating` alone. Set before the update writes
    // `updating`; cleared by a scope guard on every way out of the update,
    // after its last write of `updating` and under update_status_mutex,
    // together with `update_status`.
    std::atomic<bool> update_running{false};

    // The last status the running update sent, and the lock it is sent under:
    // a page that opens during the flash is told UPDATING under the same lock,
    // so that it can never hear that after the update's own last status.
    std::mutex update_status_mutex;
    std::string_view update_status;  // guarded by update_status_mutex; empty outside an update and before its first
};

}  // namespace tolk::devices
