// Library accessor and release, identification, the update procedure and the
// progress callback, for both families.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "devices/core.hpp"
#include "devices/library_text.hpp"
#include "log/log.hpp"

namespace tolk::devices {
namespace {

// The library's progress callback carries no context, so the program tells
// the attempts apart by the function it hands over: every JL_upgradeDevice
// call gets a C function of its own, taken in turn from a ring of
// kProgressCallbacks functions per family, each bound to a target that is
// open only while that call runs. Closing it waits for a report that is still
// being sent. So a report that a library thread makes after its call has
// returned finds its function closed and is dropped: it reaches no page and
// decides no outcome, even while a later attempt of the family runs. (Such a
// report could count again only if it came so late that its function had
// come round again, kProgressCallbacks - 1 attempts of the family later.)
constexpr std::size_t kProgressCallbacks = 8;

struct ProgressTarget {
    std::shared_mutex mutex;
    FamilyState* family = nullptr;  // guarded by mutex; set while the call runs
};
std::array<std::array<ProgressTarget, kProgressCallbacks>, 2> progress_targets;
std::array<std::atomic<std::size_t>, 2> next_progress_target{};

// Sends p on unchanged (one event per call), then stores it as the progress.
// Nothing may unwind into the library: failures are kept for the update.
void deliver_progress(ProgressTarget& target, std::uint32_t percent) noexcept {
    try {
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
        const bool new_tenth = percent / 10 != state->progress / 10;
        state->progress = percent;
        state->progress_time = std::chrono::steady_clock::now();
        if (!sent && !state->progress_send_error) state->progress_send_error = sent.error();
        if (new_tenth || state->flash_silent) state->progress_changed.notify_all();
    } catch (...) {
    }
}

template <std::size_t FamilyIndex, std::size_t Index>
void report_progress(std::uint32_t percent) {
    deliver_progress(progress_targets[FamilyIndex][Index], percent);
}

template <std::size_t FamilyIndex, std::size_t... Indexes>
constexpr std::array<JlProgressCallback, kProgressCallbacks> callbacks_of(std::index_sequence<Indexes...>) {
    return {&report_progress<FamilyIndex, Indexes>...};
}

const std::array<std::array<JlProgressCallback, kProgressCallbacks>, 2> progress_callbacks = {
    callbacks_of<0>(std::make_index_sequence<kProgressCallbacks>()),
    callbacks_of<1>(std::make_index_sequence<kProgressCallbacks>())};

// One JL_upgradeDevice call's progress callback: the next function of the
// family's ring, open for reports from construction to destruction.
class AttemptProgress {
public:
    explicit AttemptProgress(FamilyState& family) {
        const std::size_t family_slot = family_index(family.params.family);
        const std::size_t index = next_progress_target[family_slot].fetch_add(1) % kProgressCallbacks;
        target_ = &progress_targets[family_slot][index];
        callback_ = progress_callbacks[family_slot][index];
        std::unique_lock lock(target_->mutex);
        target_->family = &family;
    }
    ~AttemptProgress() {
        std::unique_lock lock(target_->mutex);
        target_->family = nullptr;
    }
    AttemptProgress(const AttemptProgress&) = delete;
    AttemptProgress& operator=(const AttemptProgress&) = delete;

    JlProgressCallback callback() const { return callback_; }

private:
    ProgressTarget* target_ = nullptr;
    JlProgressCallback callback_ = nullptr;
};

// The identity code of the device in update mode on `letter`, or none when
// the drive holds no such device.
Result<std::optional<std::string>> query_identity(JlLibrary& library, char letter) {
    std::array<char, kJlTextSize> first{};
    std::array<char, kJlTextSize> second{};
    Result<std::int32_t> code =
        library.query_device_pid_vid(letter, first.data(), kJlTextSize, second.data(), kJlTextSize);
    if (!code) return code.error();
    if (code.value() != 0) return std::optional<std::string>{};
    return std::optional<std::string>{read_library_text(first)};
}

bool holds(const FamilyParams& family, std::string_view identity) {
    return std::ranges::find(family.identity_codes, identity) != family.identity_codes.end();
}

Result<void> send_status(FamilyState& family, std::string_view device_state) {
    std::lock_guard lock(family.update_status_mutex);
    family.update_status = device_state;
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

// A failure of the system's awake hold is told once per process.
std::atomic<bool> awake_failure_logged{false};

// The guard of one flash, from the moment the device is identified and its
// lock taken (before UPDATING) to its outcome: the journal's entry, the
// system kept awake, the lock between programs, and a watch of the
// library's silence.
//
// The watch is a thread of the guard's own, because the flash's thread is
// inside the library and cannot look. It sleeps on the family's progress
// condition: the progress callback wakes it at every new tenth (written to
// the journal, so a flash cut off leaves its percent at most 10 below the
// truth, with no file written on the library's thread) and when a silent
// library speaks again; otherwise it wakes when the silence limit is up.
// Then it records "not responding", tells the update window and logs it,
// once per silence. The library may still return: its outcome is recorded
// as usual, and the watch ends with the guard.
class FlashGuard {
public:
    FlashGuard(FamilyState& family, std::shared_ptr<FlashJournal> journal, FlashJournal::Key key, char drive,
               std::chrono::milliseconds silence_limit, std::unique_ptr<platform::AwakeHold> awake,
               std::unique_ptr<platform::DeviceLocks::Held> lock)
        : family_(family),
          journal_(std::move(journal)),
          key_(std::move(key)),
          drive_(drive),
          silence_limit_(silence_limit),
          awake_(std::move(awake)),
          lock_(std::move(lock)) {
        {
            std::lock_guard progress(family_.progress_mutex);
            family_.flash_ended = false;
            family_.flash_silent = false;
            family_.progress_time = std::chrono::steady_clock::now();
        }
        watch_ = std::thread([this] { watch(); });
    }
    ~FlashGuard() {
        if (!finished_) {
            std::uint32_t percent = 0;
            {
                std::lock_guard progress(family_.progress_mutex);
                percent = family_.progress;
            }
            // While an exception unwinds, the update's own line that
            // follows names the cause and the outcome.
            finish(flash_outcome::kFailed, percent, std::uncaught_exceptions() == 0);
        }
        // The lock goes last, once the journal tells the outcome.
        awake_.reset();
        lock_.reset();
    }
    FlashGuard(const FlashGuard&) = delete;
    FlashGuard& operator=(const FlashGuard&) = delete;

    // Records the outcome (and logs it) and ends the watch. Throws nothing.
    void finish(std::string_view outcome, std::uint32_t percent, bool log_it = true) noexcept {
        if (finished_) return;
        finished_ = true;
        {
            std::lock_guard progress(family_.progress_mutex);
            family_.flash_ended = true;
            family_.progress_changed.notify_all();
        }
        if (watch_.joinable()) watch_.join();
        journal_->finish(key_, outcome, percent);
        if (!log_it) return;
        try {
            if (outcome == flash_outcome::kUpdated) {
                log::info(family_.params.firmware_log_target, "Firmware update of drive {}: updated", drive_);
            } else {
                log::error(family_.params.firmware_log_target, "Firmware update of drive {}: {} at {} %", drive_,
                           outcome, percent);
            }
        } catch (...) {
        }
        awake_.reset();
    }

private:
    void watch() noexcept {
        try {
            std::unique_lock progress(family_.progress_mutex);
            std::uint32_t written_tenth = 0;
            std::chrono::steady_clock::time_point silent_since{};
            for (;;) {
                if (family_.flash_ended) return;
                const std::uint32_t percent = family_.progress;
                if (family_.flash_silent && family_.progress_time != silent_since) {
                    // It speaks again: the journal says "running" once more.
                    family_.flash_silent = false;
                    written_tenth = percent / 10;
                    progress.unlock();
                    journal_->progress(key_, percent);
                    log::error(family_.params.firmware_log_target, "The library reports again on drive {}: {} %",
                               drive_, percent);
                    progress.lock();
                    continue;
                }
                if (percent / 10 != written_tenth) {
                    written_tenth = percent / 10;
                    progress.unlock();
                    journal_->progress(key_, percent);
                    progress.lock();
                    continue;
                }
                if (family_.flash_silent) {
                    family_.progress_changed.wait(progress);
                    continue;
                }
                const auto limit = family_.progress_time + silence_limit_;
                if (std::chrono::steady_clock::now() < limit) {
                    family_.progress_changed.wait_until(progress, limit);
                    continue;
                }
                family_.flash_silent = true;
                silent_since = family_.progress_time;
                progress.unlock();
                not_responding(percent);
                progress.lock();
            }
        } catch (...) {
        }
    }

    void not_responding(std::uint32_t percent) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(silence_limit_).count();
        journal_->finish(key_, flash_outcome::kNotResponding, percent);
        log::error(family_.params.firmware_log_target,
                   "The library has reported no progress on drive {} for {} s (at {} %): not responding", drive_,
                   seconds, percent);
        Result<void> sent = family_.update_window.emit(
            family_.params.flash_notice_event,
            ipc::Json{{"kind", "not_responding"}, {"drive", std::string(1, drive_)}, {"percent", percent},
                      {"seconds", seconds}});
        if (!sent) {
            log::error(family_.params.firmware_log_target, "The silence could not be reported: {}",
                       sent.error().message);
        }
    }

    FamilyState& family_;
    std::shared_ptr<FlashJournal> journal_;
    FlashJournal::Key key_;
    char drive_;
    std::chrono::milliseconds silence_limit_;
    std::unique_ptr<platform::AwakeHold> awake_;
    std::unique_ptr<platform::DeviceLocks::Held> lock_;
    bool finished_ = false;
    std::thread watch_;
};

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
constexpr std::string_view kOtherFamilyOpen = "the other family's page has opened since, and has the library file";
}  // namespace

Result<LibraryAccess> Core::access_library(FamilyState& family, const Flag* stop) {
    const auto deadline = std::chrono::steady_clock::now() + setup_.timing.library_handover_wait;
    for (;;) {
        {
            // Held over the whole preparation, so concurrent first uses wait for one.
            std::lock_guard lock(family.library.mutex);
            if (family.library.loaded) {
                return LibraryAccess{LibraryAccess::Outcome::ready, family.library.loaded->instance};
            }
            // The other family's monitor start sets `stop` before its release
            // takes this lock: a caller that finds the slot emptied prepares
            // nothing. Read again after every wait below.
            if (stop != nullptr && stop->get()) return LibraryAccess{LibraryAccess::Outcome::stopped, nullptr};
            if (released_libraries_loaded() == 0) {
                // A failed preparation leaves the slot empty; the next use tries again.
                Result<LoadedLibrary> prepared = prepare_library(family);
                if (!prepared) return prepared.error();
                family.library.loaded = std::move(prepared.value());
                return LibraryAccess{LibraryAccess::Outcome::ready, family.library.loaded->instance};
            }
        }
        // A released library is still loaded from the shared file. Wait for
        // it without the slot's lock, so that a release of this family (the
        // other family's monitor start) never waits behind this wait.
        std::unique_lock handover(handover_->mutex);
        if (!handover_->unloaded.wait_until(handover, deadline, [this] { return handover_->released_loaded == 0; })) {
            return LibraryAccess{LibraryAccess::Outcome::waiting, nullptr};
        }
    }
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
    if (identities.value() == 0) {
        std::lock_guard facts(family.facts_mutex);
        family.firmware_version = read_library_text(second);
    }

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
    std::uint32_t other_device = 0;
    for (int index = 0; index < 26; ++index) {
        if ((mask & (std::uint32_t{1} << index)) == 0) continue;
        const char letter = static_cast<char>('A' + index);
        if (!library) {
            Result<LibraryAccess> access = access_library(family, stop);
            if (!access) return access.error();
            if (access->outcome != LibraryAccess::Outcome::ready) return Scan{std::nullopt, access->outcome, 0, 0, {}};
            library = std::move(access->instance);
        }
        Result<std::optional<std::string>> identity = query_identity(*library, letter);
        if (!identity) return identity.error();
        if (!*identity) continue;
        if (holds(family.params, **identity)) {
            std::lock_guard facts(family.facts_mutex);
            family.last_identity = **identity;
            return Scan{letter, LibraryAccess::Outcome::ready, 0, 0, **identity};
        }
        if (holds(other(family).params, **identity)) other_device |= std::uint32_t{1} << index;
    }
    return Scan{std::nullopt, LibraryAccess::Outcome::ready, mask, other_device, {}};
}

Result<std::vector<DeviceSeen>> Core::devices_in_update_mode(FamilyState& family) {
    Result<std::shared_ptr<JlLibrary>> library = this->library(family);
    if (!library) return library.error();
    std::vector<DeviceSeen> seen;
    const std::uint32_t mask = setup_.drives->mask();
    for (int index = 0; index < 26; ++index) {
        if ((mask & (std::uint32_t{1} << index)) == 0) continue;
        const char letter = static_cast<char>('A' + index);
        Result<std::optional<std::string>> identity = query_identity(**library, letter);
        if (!identity) return identity.error();
        if (!*identity) continue;
        DeviceSeen device{.drive = letter, .identity = std::move(**identity), .family = std::nullopt, .last_flash = std::nullopt};
        for (const Family candidate : {Family::guitar_body, Family::receiver}) {
            if (holds(family_params(candidate), device.identity)) device.family = candidate;
        }
        if (device.family) device.last_flash = unfinished_flash(state(*device.family), letter, device.identity);
        seen.push_back(std::move(device));
    }
    return seen;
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
    // On every way out, so that no failure refuses the family's later
    // updates: the recorded status is cleared under its lock before the
    // update counts as ended. An update that sent no final status (two
    // attempts that returned 0 below 100) leaves no UPDATING behind for a
    // page that opens when the next update has begun.
    struct Ending {
        FamilyState& family;
        ~Ending() {
            std::lock_guard lock(family.update_status_mutex);
            family.update_status = {};
            family.update_running.store(false);
        }
    } ending{family};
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
    // The family's `stop` is set when the other family's page has opened
    // since: that family has the shared file, and an update that found its
    // own library released prepares nothing. Neither that nor a handover that
    // is not over yet is a failure of the device: nothing was flashed, the
    // page hears nothing and keeps its Update button, no flag changes.
    Result<LibraryAccess> access = access_library(family, &family.stop);
    if (!access) return stop_update(family, began, access.error().message);
    if (access->outcome != LibraryAccess::Outcome::ready) {
        log::error(family.params.firmware_log_target, "Firmware update not started: {}",
                   access->outcome == LibraryAccess::Outcome::stopped ? kOtherFamilyOpen : kHandoverPending);
        return;
    }
    const std::shared_ptr<JlLibrary> library = std::move(access->instance);
    // The identification queries through the instance this update holds.
    Result<Scan> found = scan(family, nullptr, library);
    if (!found) return stop_update(family, began, found.error().message);
    if (!found->letter) return;  // no device: no event, no flag changed
    const char drive = *found->letter;
    const std::string_view target = family.params.firmware_log_target;

    // One flash per device across programs: another program that flashes
    // this drive keeps it; this update touches nothing and changes no flag.
    std::unique_ptr<platform::DeviceLocks::Held> device_lock;
    if (setup_.device_locks) {
        Result<platform::DeviceLocks::Attempt> attempt = setup_.device_locks->try_lock(fmt::format("flash-{}", drive));
        if (!attempt) {
            log::error(target, "Firmware update of drive {} goes on without the lock between programs: {}", drive,
                       attempt.error().message);
        } else if (!attempt->held) {
            log::error(target, "Firmware update of drive {} refused: another program (process {}) is updating it",
                       drive, attempt->holder);
            Result<void> sent = family.update_window.emit(
                family.params.flash_notice_event,
                ipc::Json{{"kind", "busy"}, {"drive", std::string(1, drive)}, {"pid", attempt->holder}});
            if (!sent) log::error(target, "The refusal could not be reported: {}", sent.error().message);
            return;
        } else {
            device_lock = std::move(attempt->held);
        }
    }

    std::string firmware;
    {
        std::lock_guard facts(family.facts_mutex);
        firmware = family.firmware_version;
    }
    family.flash_drive.store(drive);
    log::info(target, "Firmware update begins: {} on drive {}, identity {}, firmware {}", family.params.platform_key,
              drive, found->identity, firmware.empty() ? "unknown" : firmware);
    FlashJournal::Key key = journal_->begin(FlashEntry{.family = std::string(family.params.platform_key),
                                                       .identity = found->identity,
                                                       .drive = drive,
                                                       .firmware = firmware,
                                                       .started = {},
                                                       .pid = 0,
                                                       .percent = 0,
                                                       .outcome = std::string(flash_outcome::kRunning),
                                                       .cause = {}});
    std::unique_ptr<platform::AwakeHold> awake;
    if (setup_.hold_awake) {
        Result<std::unique_ptr<platform::AwakeHold>> held = setup_.hold_awake("A firmware update is running");
        if (held) {
            awake = std::move(held.value());
        } else if (!awake_failure_logged.exchange(true)) {
            log::warn(target, "The system is not kept awake during firmware updates: {}", held.error().message);
        }
    }
    FlashGuard guard(family, journal_, std::move(key), drive, setup_.timing.flash_silence_limit, std::move(awake),
                     std::move(device_lock));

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
            family.progress_time = std::chrono::steady_clock::now();
        }
        Result<std::int32_t> code = [&] {
            AttemptProgress progress(family);
            return library->upgrade_device(drive, std::int32_t{0}, std::uint8_t{1}, progress.callback());
        }();
        if (!code) return stop_update(family, began, code.error().message, true);
        std::uint32_t progress = 0;
        std::optional<Error> send_error;
        {
            std::lock_guard lock(family.progress_mutex);
            progress = family.progress;
            send_error = family.progress_send_error;
        }
        if (code.value() != 0) {
            log::error(target, "Attempt {} on drive {} failed with code {} at {} %", attempt + 1, drive, code.value(),
                       progress);
        } else if (progress != 100) {
            log::warn(target, "Attempt {} on drive {} returned 0 at {} %", attempt + 1, drive, progress);
        } else {
            log::info(target, "Attempt {} on drive {} ended with code 0 at 100 %", attempt + 1, drive);
        }
        // The page may not have heard the progress; the device's outcome
        // still decides what follows.
        if (send_error) {
            log::error(family.params.firmware_log_target, "Progress could not be sent: {}", send_error->message);
        }

        if (code.value() != 0) {
            family.failed.set(true);  // set first: whatever the page hears, the flash failed
            guard.finish(flash_outcome::kFailed, progress);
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
            guard.finish(flash_outcome::kUpdated, progress);
            if (Result<void> sent = send_status(family, device_state::kUpdated); !sent) {
                log::error(family.params.firmware_log_target, "Finished update could not be reported: {}",
                           sent.error().message);
            }
            break;
        }
        // Returned 0 below 100: one more attempt (said first), then no status at all.
        if (attempt == 1) guard.finish(flash_outcome::kFailed, progress);
        if (attempt == 0) {
            const std::string retry_event = std::string(family.params.platform_key) + ":flash_retry";
            if (Result<void> said = family.update_window.emit(retry_event, ipc::Json{{"attempt", 2}, {"percent", progress}});
                !said) {
                log::error(family.params.firmware_log_target, "The second attempt could not be reported: {}",
                           said.error().message);
            }
        }
    }
    // `reannounce` before `updating`: the monitor reads `updating` first.
    family.reannounce.set(true);
    family.updating.set(false);
}

void Core::flash_abandoned(std::string_view reason) {
    for (FamilyState* family : {&state(Family::guitar_body), &state(Family::receiver)}) {
        if (!family->update_running.load()) continue;
        std::uint32_t percent = 0;
        {
            std::lock_guard lock(family->progress_mutex);
            percent = family->progress;
        }
        log::error(family->params.firmware_log_target,
                   "Firmware update of drive {} cut off at {} %: the program ends ({})", family->flash_drive.load(),
                   percent, reason);
    }
    journal_->abandon(reason);
}

std::optional<FlashEntry> Core::unfinished_flash(const FamilyState& family, char drive, std::string_view identity) {
    std::optional<FlashEntry> last = journal_->last(family.params.platform_key, drive, identity);
    if (!last || !last->unfinished()) return std::nullopt;
    return last;
}

}  // namespace tolk::devices
