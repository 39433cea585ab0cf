// Library accessor and release, identification, the update procedure and the
// progress callback, for both families.
#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <shared_mutex>
#include <string>

#include "devices/core.hpp"
#include "devices/library_text.hpp"
#include "log/log.hpp"

namespace tolk::devices {
namespace {

// The library's progress callback carries no context, so each family has its
// own C function bound to a process-wide target: the family whose
// JL_upgradeDevice call is running. The update points it at its FamilyState
// before the call and clears it when the call returns; clearing waits for a
// callback that is still sending, so that nothing is sent after the update's
// final status, even by a library that calls back late or from its own thread.
struct ProgressTarget {
    std::shared_mutex mutex;
    FamilyState* family = nullptr;  // guarded by mutex
};
std::array<ProgressTarget, 2> progress_targets;

// Sends p on unchanged (one event per call), then stores it as the progress.
// Nothing may unwind into the library: failures are kept for the update.
void deliver_progress(Family family, std::uint32_t percent) noexcept {
    try {
        ProgressTarget& target = progress_targets[family_index(family)];
        std::shared_lock running(target.mutex);
        FamilyState* state = target.family;
        if (state == nullptr) return;
        Result<void> sent = success();
        try {
            sent = state->update_window.emit(state->params.progress_event, ipc::Json(percent));
        } catch (const std::exception& failure) {
            sent = Error{failure.what()};
        }
        std::lock_guard lock(state->progress_mutex);
        state->progress = percent;
        if (!sent && !state->progress_send_error) state->progress_send_error = sent.error();
    } catch (...) {
    }
}

// Points the family's progress callback at `family` for the length of one
// JL_upgradeDevice call.
class ProgressTargetScope {
public:
    explicit ProgressTargetScope(FamilyState& family) : target_(progress_targets[family_index(family.params.family)]) {
        std::unique_lock lock(target_.mutex);
        target_.family = &family;
    }
    ~ProgressTargetScope() {
        std::unique_lock lock(target_.mutex);
        target_.family = nullptr;
    }
    ProgressTargetScope(const ProgressTargetScope&) = delete;
    ProgressTargetScope& operator=(const ProgressTargetScope&) = delete;

private:
    ProgressTarget& target_;
};

extern "C" {
static void body_progress(std::uint32_t percent) { deliver_progress(Family::guitar_body, percent); }
static void receiver_progress(std::uint32_t percent) { deliver_progress(Family::receiver, percent); }
}

JlProgressCallback progress_callback(Family family) {
    return family == Family::guitar_body ? &body_progress : &receiver_progress;
}

Result<void> send_status(FamilyState& family, std::string_view device_state) {
    return family.update_window.emit(family.params.status_event, ipc::Json(std::string(device_state)));
}

void log_preparation_code(const FamilyState& family, std::string_view call, std::int32_t code) {
    if (family.params.log_preparation_codes && code != 0) {
        log::error(family.params.firmware_log_target, "{} failed with code {}", call, code);
    }
}

// Ends an update that cannot go on: one error line with the cause, the page
// told where its window can still be reached, and, once the update had begun,
// `reannounce` then `updating` as at every update's end. `failed` changes only
// when `flash_failed` says what the device went through; an update that
// flashed nothing leaves it as it was. Throws nothing.
void stop_update(FamilyState& family, bool began, std::string_view cause,
                 std::optional<bool> flash_failed = std::nullopt) noexcept {
    try {
        log::error(family.params.firmware_log_target, "Firmware update stopped: {}", cause);
    } catch (...) {
    }
    try {
        (void)send_status(family, device_state::kFailedDeviceDisconnected);
    } catch (...) {
    }
    if (flash_failed) family.failed.set(*flash_failed);
    if (began) {
        family.reannounce.set(true);
        family.updating.set(false);
    }
}

}  // namespace

std::span<const std::byte> Core::firmware_image(const FamilyState& family) const {
    return family.params.family == Family::guitar_body ? setup_.body_firmware : setup_.receiver_firmware;
}

// Runs when a loaded instance has been unloaded. For a released instance:
// deletes its file and tells the handover.
struct UnloadAction {
    UnloadAction(std::shared_ptr<Handover> shared_handover, std::shared_ptr<platform::LibraryFiles> library_files,
                 std::filesystem::path file, std::string_view target)
        : handover(std::move(shared_handover)),
          files(std::move(library_files)),
          path(std::move(file)),
          log_target(target) {}

    void unloaded() noexcept {
        if (!released.load()) return;
        try {
            if (Result<void> removed = files->remove(path); !removed) {
                log::error(log_target, "Failed to remove temporary DLL file at {}: {}", path.string(),
                           removed.error().message);
            }
        } catch (...) {
        }
        std::lock_guard lock(handover->mutex);
        --handover->released_loaded;
        handover->unloaded.notify_all();
    }

    std::shared_ptr<Handover> handover;
    std::shared_ptr<platform::LibraryFiles> files;
    std::filesystem::path path;
    std::string_view log_target;
    std::atomic<bool> released{false};
};

namespace {
constexpr std::string_view kHandoverPending = "the other family's library is still in use";
}

Result<LibraryAccess> Core::access_library(FamilyState& family, const Flag* stop) {
    // Held over the whole preparation, so concurrent first uses wait for one.
    std::lock_guard lock(family.library.mutex);
    if (family.library.loaded) return LibraryAccess{LibraryAccess::Outcome::ready, family.library.loaded->instance};
    // The other family's monitor start sets `stop` before its release takes
    // this lock: a scan that finds the slot emptied prepares nothing.
    if (stop != nullptr && stop->get()) return LibraryAccess{LibraryAccess::Outcome::stopped, nullptr};
    {
        std::unique_lock handover(handover_->mutex);
        if (!handover_->unloaded.wait_for(handover, setup_.timing.library_handover_wait,
                                          [this] { return handover_->released_loaded == 0; })) {
            return LibraryAccess{LibraryAccess::Outcome::waiting, nullptr};
        }
    }
    // A failed preparation leaves the slot empty; the next use tries again.
    Result<LoadedLibrary> prepared = prepare_library(family);
    if (!prepared) return prepared.error();
    family.library.loaded = std::move(prepared.value());
    return LibraryAccess{LibraryAccess::Outcome::ready, family.library.loaded->instance};
}

Result<std::shared_ptr<JlLibrary>> Core::library(FamilyState& family) {
    Result<LibraryAccess> access = access_library(family);
    if (!access) return access.error();
    if (access->outcome != LibraryAccess::Outcome::ready) return Error{std::string(kHandoverPending)};
    return access->instance;
}

Result<LoadedLibrary> Core::prepare_library(FamilyState& family) {
    Result<std::filesystem::path> temporary = setup_.library_files->temporary_library_path();
    if (!temporary) return Error{"no temporary library file: " + temporary.error().message};
    const std::filesystem::path path = temporary.value();
    Result<std::unique_ptr<platform::Module>> module =
        setup_.library_files->write_and_load(path, setup_.stored_library);
    if (!module) {
        return Error{"cannot write and load the library file " + path.string() + ": " + module.error().message};
    }
    auto on_unload =
        std::make_shared<UnloadAction>(handover_, setup_.library_files, path, family.params.firmware_log_target);
    std::shared_ptr<JlLibrary> instance(new JlLibrary(std::move(module.value())), [on_unload](JlLibrary* library) {
        delete library;  // unloads
        on_unload->unloaded();
    });

    const std::span<const std::byte> image = firmware_image(family);
    Result<std::int32_t> loaded = instance->load_ufw_data(reinterpret_cast<const std::uint8_t*>(image.data()),
                                                          static_cast<std::uint32_t>(image.size()));
    if (!loaded) return loaded.error();
    log_preparation_code(family, "JL_loadUfwData", loaded.value());

    std::uint16_t crc16 = 0;
    std::uint32_t crc32 = 0;
    Result<std::int32_t> crc = instance->get_ufw_crc(&crc16, &crc32);
    if (!crc) return crc.error();
    log_preparation_code(family, "JL_getUfwCrc", crc.value());

    std::array<char, kJlTextSize> first{};
    std::array<char, kJlTextSize> second{};
    Result<std::int32_t> identities =
        instance->get_ufw_pid_vid(first.data(), kJlTextSize, second.data(), kJlTextSize);
    if (!identities) return identities.error();
    log_preparation_code(family, "JL_getUfwPidVid", identities.value());

    return LoadedLibrary{std::move(instance), path, std::move(on_unload)};
}

void Core::release_library(FamilyState& family) {
    std::lock_guard lock(family.library.mutex);
    if (!family.library.loaded) return;
    LoadedLibrary taken = std::move(*family.library.loaded);
    family.library.loaded.reset();
    {
        std::lock_guard handover(handover_->mutex);
        ++handover_->released_loaded;
    }
    taken.on_unload->released.store(true);
    // Unloads and deletes the file now, or when the last scan or update
    // still calling into the instance lets go of it.
    taken.instance.reset();
}

int Core::released_libraries_loaded() const {
    std::lock_guard lock(handover_->mutex);
    return handover_->released_loaded;
}

Result<Scan> Core::scan(FamilyState& family, const Flag* stop, std::shared_ptr<JlLibrary> held) {
    std::shared_ptr<JlLibrary> library = std::move(held);
    const std::uint32_t mask = setup_.drives->mask();
    for (int index = 0; index < 26; ++index) {
        if ((mask & (std::uint32_t{1} << index)) == 0) continue;
        const char letter = static_cast<char>('A' + index);
        if (!library) {
            Result<LibraryAccess> access = access_library(family, stop);
            if (!access) return access.error();
            if (access->outcome != LibraryAccess::Outcome::ready) return Scan{std::nullopt, access->outcome};
            library = std::move(access->instance);
        }
        std::array<char, kJlTextSize> first{};
        std::array<char, kJlTextSize> second{};
        Result<std::int32_t> code =
            library->query_device_pid_vid(letter, first.data(), kJlTextSize, second.data(), kJlTextSize);
        if (!code) return code.error();
        if (code.value() != 0) continue;
        const std::string identity = read_library_text(first);
        if (std::ranges::find(family.params.identity_codes, identity) != family.params.identity_codes.end()) {
            return Scan{letter};
        }
    }
    return Scan{};
}

Result<std::optional<char>> Core::identify(FamilyState& family) {
    Result<Scan> scanned = scan(family, nullptr);
    if (!scanned) return scanned.error();
    if (scanned->outcome != LibraryAccess::Outcome::ready) return Error{std::string(kHandoverPending)};
    return scanned->letter;
}

void Core::firmware_upgrade(FamilyState& family, ipc::Window window) {
    // Two flashes of one device at once can corrupt it: a second update of
    // the family while one runs is refused without any event.
    if (family.update_running.exchange(true)) return;
    // Cleared on every way out, so that no failure refuses the family's later updates.
    struct RunningFlag {
        std::atomic<bool>& running;
        ~RunningFlag() { running.store(false); }
    } running{family.update_running};
    bool began = false;
    try {
        family.update_window.store(std::move(window));
        run_update(family, began);
    } catch (const std::exception& failure) {
        stop_update(family, began, failure.what());
    } catch (...) {
        stop_update(family, began, "unknown failure");
    }
}

void Core::run_update(FamilyState& family, bool& began) {
    Result<std::shared_ptr<JlLibrary>> library = this->library(family);
    if (!library) return stop_update(family, began, library.error().message);
    // The identification queries through the instance this update holds.
    Result<Scan> found = scan(family, nullptr, library.value());
    if (!found) return stop_update(family, began, found.error().message);
    if (!found->letter) return;  // no device: no event, no flag changed
    const char drive = *found->letter;

    family.updating.set(true);
    began = true;
    if (Result<void> sent = send_status(family, device_state::kUpdating); !sent) {
        // Nothing was flashed: `failed` stays as it was.
        return stop_update(family, began, "cannot send UPDATING: " + sent.error().message);
    }

    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            std::lock_guard lock(family.progress_mutex);
            family.progress = 0;
            family.progress_send_error.reset();
        }
        Result<std::int32_t> code = [&] {
            ProgressTargetScope target(family);
            return library.value()->upgrade_device(drive, std::int32_t{0}, std::uint8_t{1},
                                                   progress_callback(family.params.family));
        }();
        if (!code) return stop_update(family, began, code.error().message, true);
        std::uint32_t progress = 0;
        std::optional<Error> send_error;
        {
            std::lock_guard lock(family.progress_mutex);
            progress = family.progress;
            send_error = family.progress_send_error;
        }
        // The page may not have heard the progress; the device's outcome
        // still decides what follows.
        if (send_error) {
            log::error(family.params.firmware_log_target, "Progress could not be sent: {}", send_error->message);
        }

        if (code.value() != 0) {
            family.failed.set(true);  // set first: whatever the page hears, the flash failed
            Result<void> reset = family.update_window.emit(family.params.progress_event, ipc::Json(0));
            Result<void> sent = reset ? send_status(family, device_state::kFailedDeviceDisconnected) : reset;
            if (!sent) {
                log::error(family.params.firmware_log_target, "Failed update could not be reported: {}",
                           sent.error().message);
            }
            break;
        }
        if (progress == 100) {
            family.failed.set(false);  // the device is flashed, whether or not the page hears it
            if (Result<void> sent = send_status(family, device_state::kUpdated); !sent) {
                log::error(family.params.firmware_log_target, "Finished update could not be reported: {}",
                           sent.error().message);
            }
            break;
        }
        // Returned 0 below 100: one more attempt, then no status at all.
    }
    // `reannounce` before `updating`: the monitor reads `updating` first.
    family.reannounce.set(true);
    family.updating.set(false);
}

}  // namespace tolk::devices
