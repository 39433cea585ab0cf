// The backend's shared state and procedures (internal to tolk_devices).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "devices/backend.hpp"
#include "devices/family.hpp"

namespace tolk::devices {

// Released library instances that are still loaded, shared with the
// instances' deleters (which may run after the Core has gone).
struct Handover {
    std::mutex mutex;
    std::condition_variable unloaded;
    int released_loaded = 0;  // guarded by mutex
};

// The monitor threads that have not ended, shared with the threads: a thread
// tells its end only after it has let go of the Core, so that whoever waited
// for the monitors to end and then destroys the Backend unloads its libraries
// on its own thread, at once (not later, on a thread that lingers).
struct RunningMonitors {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    int count = 0;  // guarded by mutex

    void started() {
        std::lock_guard lock(mutex);
        ++count;
    }
    void ended() {
        std::lock_guard lock(mutex);
        --count;
        changed.notify_all();
    }
};

// The accessor's answer.
struct LibraryAccess {
    enum class Outcome {
        ready,    // `instance` is the family's library
        stopped,  // the caller's `stop` is set: nothing was prepared
        waiting,  // the other family's released library is still loaded: try again later
    };
    Outcome outcome = Outcome::ready;
    std::shared_ptr<JlLibrary> instance;
};

// One identification: the letter found, or why the scan ended early. A scan
// that found nothing also tells what else it saw.
struct Scan {
    std::optional<char> letter;
    LibraryAccess::Outcome outcome = LibraryAccess::Outcome::ready;
    std::uint32_t present = 0;       // the drive mask the scan went through
    std::uint32_t other_device = 0;  // letters holding the other family's device in update mode
    std::string identity;            // the identity code of the device found
};

// What a polling monitor saw while its device was not there (since its
// start, or since the device was last found): drives that arrived and hold no
// device of the pair, and whether the other family's device was present in
// update mode. Sent on request as "<platform>:drives_seen" with the payload
// {"new_drives": ["G", ...], "other_device": bool}.
struct DrivesSeen {
    std::uint32_t baseline = 0;     // the drives present when the looking began
    std::uint32_t new_drives = 0;   // letters as a mask
    bool other_device = false;

    void begin(std::uint32_t present) { *this = DrivesSeen{present, 0, false}; }
    // Adds what one scan that found nothing saw.
    void add(const Scan& scan) {
        new_drives |= scan.present & ~baseline & ~scan.other_device;
        other_device = other_device || scan.other_device != 0;
    }
    ipc::Json payload() const;
    bool operator==(const DrivesSeen&) const = default;
};

class Core : public std::enable_shared_from_this<Core> {
public:
    explicit Core(BackendSetup setup);

    FamilyState& state(Family family) { return *states_[family_index(family)]; }
    FamilyState& other(const FamilyState& family) { return state(family.params.other); }

    // firmware.cpp
    // The accessor. With `stop`, a slot that is empty while `stop` is set is
    // not prepared (read under the slot's lock, which the release takes after
    // the other family's monitor start has set `stop`). While a released
    // library is still loaded it waits, up to library_handover_wait, without
    // the slot's lock, and reads `stop` again after every wait.
    Result<LibraryAccess> access_library(FamilyState& family, const Flag* stop = nullptr);
    Result<std::shared_ptr<JlLibrary>> library(FamilyState& family);
    void release_library(FamilyState& family);
    // The identification. It asks the accessor once, at the first present
    // letter, and queries every letter through that one instance; `held` is
    // an instance the caller holds already (the update's).
    Result<Scan> scan(FamilyState& family, const Flag* stop, std::shared_ptr<JlLibrary> held = nullptr);
    Result<std::optional<char>> identify(FamilyState& family);
    Result<std::vector<DeviceSeen>> devices_in_update_mode(FamilyState& family);
    void firmware_upgrade(FamilyState& family, ipc::Window window);
    int released_libraries_loaded() const;
    // Records the running flashes as cut off (the program ends).
    void flash_abandoned(std::string_view reason);

    // monitor.cpp
    void monitor_start(FamilyState& family, ipc::Window window);
    void prepare_update();
    void monitor_report(FamilyState& family);
    ipc::DeviceCommands::Facts facts(FamilyState& family);
    std::string library_file();

    int running_monitors() const;
    bool wait_until_monitors_end(std::chrono::milliseconds timeout) const;

private:
    std::span<const std::byte> firmware_image(const FamilyState& family) const;
    Result<LoadedLibrary> prepare_library(FamilyState& family);
    void run_update(FamilyState& family, bool& began);
    void run_monitor(FamilyState& family, ipc::Window window, std::uint64_t start);
    // The start steps of a monitor, numbered `start`: the other family's
    // `stop` set, its library released, this family's flags cleared. Both
    // families load the library from one file, so this comes before anything
    // else. The page opened last wins: a start that a later start of the
    // other family has overtaken (its release may have waited for a
    // preparation) neither stops that family nor revives its own; false then.
    bool take_over(FamilyState& family, std::uint64_t start);
    Result<void> tell_running_update(FamilyState& family, const ipc::Window& window);
    Result<void> run_polling(FamilyState& family, const ipc::Window& window);
    Result<void> run_hotplug(FamilyState& family);

    // The journal's last flash of the device on `drive` when it did not
    // finish (interrupted, not responding).
    std::optional<FlashEntry> unfinished_flash(const FamilyState& family, char drive, std::string_view identity);

    BackendSetup setup_;
    std::shared_ptr<FlashJournal> journal_;
    std::array<std::unique_ptr<FamilyState>, 2> states_;
    std::shared_ptr<Handover> handover_ = std::make_shared<Handover>();

    // The monitor starts, numbered in the order the page made them, and the
    // number of each family's latest start. The start steps that write flags
    // run under this lock, so that a later start's steps never come before
    // an earlier one's.
    std::mutex starts_mutex_;
    std::uint64_t starts_ = 0;                  // guarded by starts_mutex_
    std::array<std::uint64_t, 2> latest_start_{};  // guarded by starts_mutex_

    std::shared_ptr<RunningMonitors> monitors_ = std::make_shared<RunningMonitors>();
};

}  // namespace tolk::devices
