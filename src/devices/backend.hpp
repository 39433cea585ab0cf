// The device backend: the guitar body and the wireless receiver, each with its
// library accessor and release, identification, update procedure, progress
// callback and monitor; one implementation for both families, driven by
// FamilyParams.
//
// Threads: firmware_upgrade() runs on the caller's thread (a task-pool worker)
// and blocks for the whole flashing; monitor_start() starts one detached
// thread per call; monitor_stop() and prepare_update() run inline. All of
// them share the two FamilyStates, whose locks are fine-grained and never
// nested (see family.hpp). No exception leaves a command, a thread or the
// library's progress callback.
//
// The product makes one Backend for the process; tests make a fresh one per
// test. Monitor threads keep the backend's state alive until they end, so a
// Backend may be destroyed while they run (its destructor asks every polling
// monitor to stop).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devices/family.hpp"
#include "devices/flash_journal.hpp"
#include "devices/usb_hotplug.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/platform.hpp"

namespace tolk::devices {

struct MonitorTiming {
    // Between two scans; a drive arrival (BackendSetup::drive_arrivals)
    // during a scan or the wait after it starts the next scan at once.
    std::chrono::milliseconds pass_interval{600};
    std::chrono::milliseconds paused_interval{300};  // between two looks while `updating`
    std::chrono::milliseconds usb_event_wait{60000}; // libusb's default wait per handling call
    // How long a library preparation waits for the other family's released
    // library to be unloaded (a scan still inside a query ends within
    // milliseconds; an update holds it for the whole flash). A monitor whose
    // preparation still finds it loaded skips that pass and tries again; an
    // update then does not begin (no event, no flag changed, one log line).
    std::chrono::milliseconds library_handover_wait{2000};
    // A flash whose library has reported no progress for this long is
    // recorded as "not responding" and the page is told (flash_notice).
    std::chrono::milliseconds flash_silence_limit{std::chrono::minutes(5)};
};

// Starts `body` on a new detached thread. Throws std::system_error when the
// system refuses to create it, as std::thread does.
using ThreadStarter = std::function<void(std::function<void()> body)>;

struct BackendSetup {
    std::shared_ptr<platform::Drives> drives;
    std::shared_ptr<platform::LibraryFiles> library_files;
    std::span<const std::byte> stored_library;     // written to the temporary library file
    std::span<const std::byte> body_firmware;      // handed to JL_loadUfwData from memory
    std::span<const std::byte> receiver_firmware;
    std::function<void()> usb_preparation;         // the body's prepare command; may be empty
    // Wakes a polling monitor between two scans when a drive arrives; null:
    // scans only pass_interval apart.
    std::shared_ptr<platform::DriveArrivals> drive_arrivals;
    std::shared_ptr<UsbHotplugApi> usb;            // null: the monitors only poll
    bool hotplug_enabled = false;                  // take the hot-plug path where libusb supports it
    MonitorTiming timing;
    ThreadStarter start_thread;                    // empty: std::thread, detached
    // Held for each flash from its start to its outcome: keeps the system
    // awake and asks a shutdown to wait (platform::hold_awake); empty:
    // nothing is held.
    std::function<Result<std::unique_ptr<platform::AwakeHold>>(std::string_view reason)> hold_awake;
    // A paused monitor's wait between two looks at its flags while
    // `updating` is set (tests count these passes); empty: a plain sleep.
    std::function<void(std::chrono::milliseconds)> paused_wait;
    // The flash journal's file (flash_journal.hpp); empty: no journal.
    std::filesystem::path flash_journal;
    // Locks that other programs see: one flash per device ("flash-E") and
    // turns at the journal; null: only this process's own guard.
    std::shared_ptr<platform::DeviceLocks> device_locks;
    // Process ids for the journal; null: the system's.
    std::shared_ptr<platform::Processes> processes;
};

// A device in update mode on one drive, as the library reports it.
struct DeviceSeen {
    char drive = 'A';
    std::string identity;           // the identity code the device reports
    std::optional<Family> family;   // the family whose codes hold it; none: neither
    // The journal's last flash of this device when it did not finish.
    std::optional<FlashEntry> last_flash;
};

class Core;

class Backend final : public ipc::DeviceCommands {
public:
    explicit Backend(BackendSetup setup);
    ~Backend() override;
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // The device commands.
    void firmware_upgrade(Family family, ipc::Window window) override;
    // On failure to create the thread: "failed to spawn thread" on standard
    // error and the process ends with status 101.
    void monitor_start(Family family, ipc::Window window) override;
    void monitor_stop(Family family) override;
    void prepare_update() override;
    void monitor_report(Family family) override;
    Facts facts(Family family) override;
    // The library files' own answer: asking never makes a second folder.
    std::string library_file() override;
    bool flash_running() override;
    void flash_abandoned(std::string_view reason) override;

    // The library accessor: the family's instance, prepared on first use.
    Result<std::shared_ptr<JlLibrary>> library(Family family);
    // The library release: empties the slot; the library is unloaded and its
    // file deleted once no scan or update uses it any more.
    void release_library(Family family);
    // The family's identification: the first drive letter whose device reports
    // one of the family's identity codes, or none.
    Result<std::optional<char>> identify(Family family);
    // Every drive that holds a device in update mode, in drive order, with
    // its identity code, asked through `family`'s library (the query does
    // not depend on the family's image).
    Result<std::vector<DeviceSeen>> devices_in_update_mode(Family family);

    FamilyState& state(Family family);

    // Released library instances that a scan or update still holds (loaded).
    int released_libraries_loaded() const;

    // Monitor threads of this backend that have not ended yet.
    int running_monitors() const;
    // Waits until every monitor thread of this backend has ended: none holds
    // anything of the backend any more, so destroying the Backend then
    // unloads its libraries at once, on the destroying thread.
    bool wait_until_monitors_end(std::chrono::milliseconds timeout) const;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace tolk::devices
