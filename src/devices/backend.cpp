/*
 * Backend is a thin front over one shared Core: each command picks the family's FamilyState
 * through the core and forwards to the core's procedure of the same name. The Core constructor
 * first fills in any empty setup hooks, then builds the flash journal and the two family states.
 * Because the Backend only holds a shared_ptr to the Core, monitor threads that hold their own
 * reference can outlive the Backend, and its destructor merely raises both families' stop flags.
 */
#include "devices/backend.hpp"

#include <thread>

#include "devices/core.hpp"

namespace tolk::devices {

// Empty hooks get their defaults before the journal is built, because the journal is handed
// setup_.processes and would otherwise get a null one.
Core::Core(BackendSetup setup) : setup_(std::move(setup)) {
    if (!setup_.start_thread) {
        // A std::thread that cannot be created throws std::system_error, which keeps the contract
        // stated for ThreadStarter.
        setup_.start_thread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
    }
    if (!setup_.paused_wait) setup_.paused_wait = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
    if (!setup_.processes) setup_.processes = platform::make_processes();
    journal_ = std::make_shared<FlashJournal>(setup_.flash_journal, setup_.device_locks, setup_.processes);
    // Each state is stored at family_index of its family, so the guitar body goes to slot 0 and
    // the receiver to slot 1.
    states_[family_index(Family::guitar_body)] = std::make_unique<FamilyState>(family_params(Family::guitar_body));
    states_[family_index(Family::receiver)] = std::make_unique<FamilyState>(family_params(Family::receiver));
}

Backend::Backend(BackendSetup setup) : core_(std::make_shared<Core>(std::move(setup))) {}

// Nothing is joined or waited for here, so a caller that wants the libraries unloaded on this
// thread must call wait_until_monitors_end first.
Backend::~Backend() {
    // Polling monitors end at their next pass; they keep the core alive until then.
    core_->state(Family::guitar_body).stop.set(true);
    core_->state(Family::receiver).stop.set(true);
}

void Backend::firmware_upgrade(Family family, ipc::Window window) {
    core_->firmware_upgrade(core_->state(family), std::move(window));
}

void Backend::monitor_start(Family family, ipc::Window window) {
    core_->monitor_start(core_->state(family), std::move(window));
}

// Only the flag is set; the monitor sees it at its next look and nothing waits for it to end.
void Backend::monitor_stop(Family family) { core_->state(family).stop.set(true); }

void Backend::prepare_update() { core_->prepare_update(); }

void Backend::monitor_report(Family family) { core_->monitor_report(core_->state(family)); }

ipc::DeviceCommands::Facts Backend::facts(Family family) { return core_->facts(core_->state(family)); }

Result<std::shared_ptr<JlLibrary>> Backend::library(Family family) { return core_->library(core_->state(family)); }

void Backend::release_library(Family family) { core_->release_library(core_->state(family)); }

Result<std::optional<char>> Backend::identify(Family family) { return core_->identify(core_->state(family)); }

Result<std::vector<DeviceSeen>> Backend::devices_in_update_mode(Family family) {
    return core_->devices_in_update_mode(core_->state(family));
}

std::string Backend::library_file() { return core_->library_file(); }

// Two unlocked atomic reads, so the answer can already be out of date when it is returned.
bool Backend::flash_running() {
    return core_->state(Family::guitar_body).update_running.load() ||
           core_->state(Family::receiver).update_running.load();
}

void Backend::flash_abandoned(std::string_view reason) { core_->flash_abandoned(reason); }

FamilyState& Backend::state(Family family) { return core_->state(family); }

int Backend::released_libraries_loaded() const { return core_->released_libraries_loaded(); }

int Backend::running_monitors() const { return core_->running_monitors(); }

bool Backend::wait_until_monitors_end(std::chrono::milliseconds timeout) const {
    return core_->wait_until_monitors_end(timeout);
}

}  // namespace tolk::devices
