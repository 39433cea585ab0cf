/*
 * Runs one command of the updater: it lists the devices in update mode, or it waits for a device
 * of the chosen family, flashes it and reports each step through Output. Monitor events and update
 * events arrive through two QueueWindows. The end of an update comes from the upgrade's answer
 * callback. Interruptions arrive as well. All of these land on one HeardQueue, which flash() pops
 * in a single loop. try_start marks an update as running and dispatches the upgrade,
 * heard_update_event follows its status and percentages, and update_ended turns them into a
 * FlashOutcome. Every normal exit goes through finish, which stops the monitor and releases both
 * families' libraries before returning the exit status.
 */
#include "cli/session.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "devices/family.hpp"

namespace tolk::cli {
namespace {

namespace state = devices::device_state;
using Clock = std::chrono::steady_clock;

// How long the end waits for the monitor to see its stop flag (it looks at
// least every 600 ms).
constexpr std::chrono::seconds kMonitorEndWait{5};

// A second Ctrl+C during a flash ends the program only this long after the
// first (a key pressed twice by mistake does not cut the flash).
constexpr std::chrono::seconds kSecondInterruptionAfter{2};

// While a flash runs the output hears the clock this often.
constexpr std::chrono::seconds kTick{1};

// 'A' is bit 0, so 'C' gives 4; mentioned_ keeps one such bit per drive letter.
std::uint32_t bit(char drive) { return std::uint32_t{1} << (drive - 'A'); }

// A span of time in words: "5 minutes", "40 seconds".
std::string duration_words(std::int64_t seconds) {
    // Only whole minutes are given in minutes: 60 gives "1 minute", 120 gives "2 minutes", 90
    // stays "90 seconds".
    if (seconds >= 60 && seconds % 60 == 0) {
        return fmt::format("{} minute{}", seconds / 60, seconds == 60 ? "" : "s");
    }
    return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
}

// The words for a flash notice (busy, interrupted, not_responding); empty
// for a notice of another kind.
std::string flash_notice_words(const ipc::Json& notice) {
    // A payload that is not an object, or a kind not handled below, gives an empty string, and
    // callers then print nothing.
    if (!notice.is_object()) return {};
    const std::string kind = notice.value("kind", std::string());
    // Missing fields fall back: drive "?" and percent 0, and pid and seconds also 0 below.
    const std::string drive = notice.value("drive", std::string("?"));
    const std::int64_t percent = notice.value("percent", std::int64_t{0});
    if (kind == "busy") {
        return fmt::format("Drive {} is being updated by another TOLK Updater (process {}).", drive,
                           notice.value("pid", std::uint64_t{0}));
    }
    if (kind == "interrupted") {
        // Only the exact cause "not responding" picks the device wording; any other cause, or
        // none, reads as the updater having closed.
        const bool silent = notice.value("cause", std::string()) == "not responding";
        return fmt::format("The last update of drive {} stopped at {} % when {}.", drive, percent,
                           silent ? "the device stopped answering" : "the updater closed");
    }
    if (kind == "not_responding") {
        return fmt::format("The device on drive {} has not answered for {} (at {} %). Unplug it, put it into update "
                           "mode again and run the update again.",
                           drive, duration_words(notice.value("seconds", std::int64_t{0})), percent);
    }
    return {};
}

}  // namespace

// The item is added under the lock and the waiter is woken after the lock is released.
void HeardQueue::push(Heard heard) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(heard));
    }
    changed_.notify_one();
}

// With a deadline this returns nullopt once the deadline passes with the queue still empty;
// without one it waits until an item arrives. Items come out in the order they were pushed.
std::optional<Heard> HeardQueue::pop(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    const auto ready = [this] { return !items_.empty(); };
    if (deadline) {
        if (!changed_.wait_until(lock, *deadline, ready)) return std::nullopt;
    } else {
        changed_.wait(lock, ready);
    }
    Heard heard = std::move(items_.front());
    items_.pop_front();
    return heard;
}

// An event with an invalid name is refused and never queued; a valid one is stamped with this
// window's kind, so flash() can tell monitor events from update events.
Result<void> QueueWindow::emit(std::string_view name, const ipc::Json& payload) {
    if (!ipc::is_valid_event_name(name)) return Error{std::string(ipc::kInvalidEventNameMessage)};
    queue_->push(Heard{kind_, std::string(name), payload});
    return success();
}

// Both windows push to the same queue and differ only in the kind they stamp on what they emit.
Session::Session(SessionParts parts, Options options)
    : parts_(std::move(parts)),
      options_(options),
      family_(devices::family_params(options.family)),
      monitor_window_(std::make_shared<QueueWindow>(parts_.queue, Heard::Kind::monitor_event)),
      update_window_(std::make_shared<QueueWindow>(parts_.queue, Heard::Kind::update_event)) {}

int Session::run() {
    // list is about no single family, so its first line carries none.
    parts_.output.started(options_.command,
                          options_.command == Command::list ? std::nullopt : std::optional(options_.family));
    return options_.command == Command::list ? list() : flash();
}

void Session::dispatch(std::string name, std::optional<ipc::Window> window, ipc::Responder::Send answered) {
    // A missing callback is replaced by one that does nothing, so the Responder always has
    // something to call.
    if (!answered) answered = [](bool, const ipc::Json&) {};
    parts_.dispatcher.dispatch(ipc::Invocation{.name = std::move(name),
                                               .arguments = ipc::Json::object(),
                                               .window = std::move(window),
                                               .responder = ipc::Responder(std::move(answered))});
}

int Session::list() {
    // list asks the backend once and starts no monitor; a failure exits with kFailed.
    Result<std::vector<devices::DeviceSeen>> seen = parts_.backend.devices_in_update_mode(options_.family);
    if (!seen) {
        parts_.output.notice(fmt::format("The devices could not be listed: {}", seen.error().message));
        return finish(exit_status::kFailed);
    }
    parts_.output.devices(*seen);
    return finish(exit_status::kUpdated);
}

int Session::flash() {
    const std::string key(family_.platform_key);
    // Monitor events come back through monitor_window_; the report has no window, and its answer
    // goes to the do-nothing callback.
    dispatch(key + "_monitor_start", monitor_window_);
    // What the monitor's scans see meanwhile: a device of the other family.
    dispatch(key + "_monitor_report", std::nullopt);
    parts_.output.waiting(options_.family, options_.drive);
    // One look at the drives before --wait counts: `--wait 0` takes a device
    // that is plugged in already.
    try_start();
    // Without --wait there is no deadline, and update waits for a device indefinitely.
    std::optional<Clock::time_point> deadline;
    if (options_.wait) deadline = Clock::now() + *options_.wait;
    Clock::time_point next_tick = Clock::now() + kTick;

    for (;;) {
        // A running flash is never cut by --wait; while it runs the clock ticks.
        const bool flashing = update_running_ && last_status_ == state::kUpdating;
        // Only update gives up after --wait; watch waits for devices indefinitely.
        const bool may_time_out = options_.command == Command::update && !update_running_;
        std::optional<Clock::time_point> until;
        if (flashing) {
            until = next_tick;
        } else if (may_time_out) {
            until = deadline;
        }
        std::optional<Heard> heard = parts_.queue->pop(until);
        if (!heard) {
            if (flashing) {
                parts_.output.tick(device_, flash_time());
                // The tick moves on by one second but never to a time already past, so a stalled
                // loop gives at most one immediate catch-up tick, not a burst.
                next_tick = std::max(next_tick + kTick, Clock::now());
                continue;
            }
            // The wait for a device ran out with nothing started: exit with kNoDevice.
            if (!update_running_ && may_time_out) {
                parts_.output.notice(fmt::format("No {} in update mode within {} s.", family_words(options_.family),
                                                 std::chrono::duration<double>(*options_.wait).count()));
                return finish(exit_status::kNoDevice);
            }
            continue;
        }
        switch (heard->kind) {
        case Heard::Kind::interrupted:
            // interrupted returns a status only when the program must end now; otherwise the loop
            // goes on.
            if (std::optional<int> status = interrupted(heard->interruption)) return *status;
            break;
        case Heard::Kind::monitor_event:
            if (heard->name == family_.flash_notice_event) {
                if (std::string words = flash_notice_words(heard->payload); !words.empty()) parts_.output.notice(words);
            }
            // A device of the other family seen by a scan is named, once per drive.
            if (heard->name == family_.drives_seen_event && heard->payload.is_object() &&
                heard->payload.value("other_device", false)) {
                mention_other_family();
            } else if (heard->name == family_.status_event && heard->payload.is_string() && !update_running_ &&
                       !first_interruption_) {
                // Only a connected or failed-connected status starts an update, and only while
                // none runs and no Ctrl+C has been heard yet.
                const std::string status = heard->payload.get<std::string>();
                if (status == state::kConnected || status == state::kFailedDeviceConnected) try_start();
            }
            break;
        case Heard::Kind::update_event:
            heard_update_event(*heard);
            // While UPDATING, this keeps the next tick no more than one second away.
            if (last_status_ == state::kUpdating) next_tick = std::min(next_tick, Clock::now() + kTick);
            break;
        case Heard::Kind::update_ended: {
            const bool flashed = update_ended();
            // A busy refusal ends update with kBusy; watch carries on and waits for another
            // device.
            if (refused_ && options_.command == Command::update) return finish(exit_status::kBusy);
            // update flashes a single device, and its result is the exit status.
            if (flashed && options_.command == Command::update) {
                return finish(outcomes_.back().updated ? exit_status::kUpdated : exit_status::kFailed);
            }
            // After a first interruption the session ends as soon as the running update ends:
            // update with the interruption's status, watch with a summary.
            if (first_interruption_) {
                if (options_.command == Command::update) return finish(platform::interruption_status(*first_interruption_));
                parts_.output.summary(outcomes_);
                return finish(summary_status());
            }
            if (flashed) {
                // watch: the outcomes so far are shown, and the monitor is asked to report again
                // for the next device.
                parts_.output.waiting_next(options_.family, outcomes_);
                dispatch(key + "_monitor_report", std::nullopt);
            }
            // Another device may have been plugged in meanwhile.
            try_start();
            break;
        }
        }
    }
}

// Returns an exit status when the program must end now, or nullopt to let the running flash go on.
std::optional<int> Session::interrupted(platform::Interruption kind) {
    // The terminal is gone: nothing more is written to it.
    if (kind == platform::Interruption::hang_up) parts_.output.silence();
    // With no update running the session ends at once: update reports that nothing was flashed,
    // and watch prints the summary so far.
    if (!update_running_) {
        if (options_.command == Command::update) {
            parts_.output.notice("Interrupted; no device was flashed.");
            return finish(platform::interruption_status(kind));
        }
        parts_.output.summary(outcomes_);
        return finish(summary_status());
    }
    const Clock::time_point now = Clock::now();
    // The first interruption during a flash only records its kind and time; from then on no new
    // device is taken, and the loop ends after this flash.
    if (!first_interruption_) {
        first_interruption_ = kind;
        first_interruption_at_ = now;
        parts_.output.notice(fmt::format("The flash of drive {} goes on; the program ends when it ends. (Ctrl+C "
                                         "again, {} s from now or later, ends now.)",
                                         device_.drive, kSecondInterruptionAfter.count()));
        return std::nullopt;
    }
    // A hang-up lets the flash end; so does a second Ctrl+C that comes too
    // soon after the first (a key held or pressed twice by mistake).
    if (kind == platform::Interruption::hang_up) return std::nullopt;
    // Example: a first Ctrl+C at 0 s and a second at 1.5 s is too soon, so one notice is printed
    // and the flash goes on; a third at 2.1 s ends the program now.
    if (now - first_interruption_at_ < kSecondInterruptionAfter) {
        if (!told_too_soon_) {
            told_too_soon_ = true;
            parts_.output.notice(fmt::format("The flash goes on: Ctrl+C ends the program only {} s after the first.",
                                             kSecondInterruptionAfter.count()));
        }
        return std::nullopt;
    }
    parts_.output.notice(
        fmt::format("Ending now: the device on drive {} may need another update.", device_.drive));
    // This path returns without finish(): the update still holds the library, so the temporary
    // library file is deleted directly, ignoring any failure, and its folder is removed if it is
    // empty.
    parts_.backend.flash_abandoned("interrupted");
    // The update thread still holds the library: its file goes now where the
    // system lets a loaded file be deleted.
    if (Result<std::filesystem::path> path = parts_.library_files->temporary_library_path(); path) {
        (void)parts_.library_files->remove(*path);
        parts_.library_files->remove_folder_if_empty(*path);
    }
    return platform::interruption_status(kind);
}

// Takes the first device of the family in view, as the update itself will.
void Session::try_start() {
    // identify gives the drive of a device in view, or none; with none, devices of the other
    // family are named instead.
    if (update_running_) return;
    Result<std::optional<char>> found = parts_.backend.identify(options_.family);
    if (!found) {
        parts_.output.notice(fmt::format("The drives could not be looked at: {}", found.error().message));
        return;
    }
    if (!*found) {
        mention_other_family();
        return;
    }
    // All per-device state is reset before update_running_ is set, so the new update's events
    // start from zero and an earlier busy refusal does not count against this device.
    refused_ = false;
    const ipc::DeviceCommands::Facts facts = parts_.backend.facts(options_.family);
    device_ = Device{.drive = **found,
                     .family = options_.family,
                     .identity = facts.last_identity,
                     .firmware = facts.firmware_version};
    last_status_.clear();
    percent_ = 0;
    reached_ = 0;
    update_running_ = true;
    parts_.output.status(device_, state::kConnected);
    const std::string key(family_.platform_key);
    // Only the guitar body gets a prepare step, dispatched before the upgrade.
    if (options_.family == ipc::Family::guitar_body) dispatch(key + "_prepare_update", std::nullopt);
    // Whatever the upgrade answers, the answer becomes an update_ended item on the queue. The
    // callback captures the queue, not this Session.
    dispatch(key + "_firmware_upgrade", update_window_, [queue = parts_.queue](bool, const ipc::Json&) {
        queue->push(Heard{Heard::Kind::update_ended, {}, nullptr});
    });
}

// If the listing fails, mentioned_ stays as it was and nothing is named.
void Session::mention_other_family() {
    Result<std::vector<devices::DeviceSeen>> seen = parts_.backend.devices_in_update_mode(options_.family);
    if (!seen) return;
    const ipc::Family other =
        options_.family == ipc::Family::guitar_body ? ipc::Family::receiver : ipc::Family::guitar_body;
    std::uint32_t present = 0;
    for (const devices::DeviceSeen& device : *seen) {
        if (device.family != other) continue;
        present |= bit(device.drive);
        if ((mentioned_ & bit(device.drive)) == 0) parts_.output.other_family(device.drive, other, options_.family);
    }
    // Example: drive B is named, then unplugged, and its bit clears on the next call; when B
    // returns it is named again.
    mentioned_ = present;  // a drive seen gone is named again when it comes back
}

FlashTime Session::flash_time() const {
    const Clock::time_point now = Clock::now();
    FlashTime time{.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_),
                   .still_for = std::chrono::duration_cast<std::chrono::milliseconds>(now - moved_at_),
                   .percent = percent_,
                   .left = std::nullopt};
    // Example: 30 s elapsed at 20 % gives 30 × 80 / 20 = 120 s left. No estimate is made below 5
    // %, at 100 %, or within the first second.
    if (percent_ >= 5 && percent_ < 100 && time.elapsed >= std::chrono::seconds(1)) {
        // At the rate so far, to the nearest second.
        time.left = std::chrono::round<std::chrono::seconds>(std::chrono::duration<double>(time.elapsed) *
                                                            (100 - percent_) / percent_);
    }
    return time;
}

void Session::heard_update_event(const Heard& heard) {
    // The retry event's name is built from the platform key, not taken from the family's fields.
    const std::string retry_event = std::string(family_.platform_key) + ":flash_retry";
    if (heard.name == family_.flash_notice_event) {
        if (std::string words = flash_notice_words(heard.payload); !words.empty()) parts_.output.notice(words);
        if (heard.payload.is_object() && heard.payload.value("kind", std::string()) == "busy") {
            // Nothing was flashed; the drive is left alone until it goes.
            refused_ = true;
            any_refused_ = true;
            parts_.drives.hide_until_gone(device_.drive);
        }
        return;
    }
    if (heard.name == family_.status_event && heard.payload.is_string()) {
        last_status_ = heard.payload.get<std::string>();
        // UPDATING restarts both clocks, so the elapsed time and the estimate count from the flash
        // itself and not from the preparation.
        if (last_status_ == state::kUpdating) started_ = moved_at_ = Clock::now();
        parts_.output.status(device_, last_status_);
    } else if (heard.name == family_.progress_event && heard.payload.is_number_integer()) {
        const int percent = heard.payload.get<int>();
        // moved_at_ changes only when the percentage changes, so still_for measures how long the
        // percentage has stalled.
        if (percent != percent_) moved_at_ = Clock::now();
        percent_ = percent;
        // reached_ keeps the highest value, because a failure can send 0 after real progress.
        reached_ = std::max(reached_, percent_);
        parts_.output.progress(device_, flash_time());
    } else if (heard.name == retry_event && heard.payload.is_object()) {
        // The clock starts again for the second attempt.
        started_ = moved_at_ = Clock::now();
        // A retry payload without its fields falls back to the current percentage and attempt 2.
        const int stopped_at = heard.payload.value("percent", percent_);
        percent_ = 0;
        reached_ = 0;
        parts_.output.retry(device_, heard.payload.value("attempt", 2), stopped_at);
    }
}

bool Session::update_ended() {
    update_running_ = false;
    // No status: the update found no device (it went before the flash).
    if (last_status_.empty()) return false;
    // took runs from started_, which is the UPDATING status or the retry, whichever came last.
    FlashOutcome outcome{.device = device_,
                         .updated = last_status_ == state::kUpdated,
                         .status = last_status_,
                         .in_update_mode = false,
                         .percent = percent_,
                         .took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_),
                         .finished_at = utc_text(std::chrono::system_clock::now(), false)};
    // The failure resets the page's progress to 0 first: keep the last
    // percentage the flash reached.
    if (!outcome.updated) outcome.percent = reached_;
    // A device still in update mode (it stays after a success, or it failed)
    // is not flashed again until it has been unplugged.
    Result<std::vector<devices::DeviceSeen>> seen = parts_.backend.devices_in_update_mode(options_.family);
    if (seen) {
        for (const devices::DeviceSeen& device : *seen) {
            // Only the same drive with the same family counts as this device still being in update
            // mode.
            if (device.drive != device_.drive || device.family != options_.family) continue;
            outcome.in_update_mode = true;
            parts_.drives.hide_until_gone(device_.drive);
        }
    }
    parts_.output.outcome(outcome);
    outcomes_.push_back(outcome);
    return true;
}

// Any failed outcome gives kFailed, which wins over busy; with no outcomes and no refusal the
// result is kUpdated.
int Session::summary_status() const {
    for (const FlashOutcome& outcome : outcomes_) {
        if (!outcome.updated) return exit_status::kFailed;
    }
    return any_refused_ ? exit_status::kBusy : exit_status::kUpdated;
}

int Session::finish(int status) {
    const std::string key(family_.platform_key);
    if (options_.command != Command::list) {
        // The wait is bounded by kMonitorEndWait, and its result is ignored.
        dispatch(key + "_monitor_stop", monitor_window_);
        (void)parts_.backend.wait_until_monitors_end(kMonitorEndWait);
    }
    // Unloaded and deleted now that no scan or update holds them.
    parts_.backend.release_library(ipc::Family::guitar_body);
    // Both families' libraries are released, whichever family this run used.
    parts_.backend.release_library(ipc::Family::receiver);
    if (Result<std::filesystem::path> path = parts_.library_files->temporary_library_path(); path) {
        parts_.library_files->remove_folder_if_empty(*path);
    }
    return status;
}

}  // namespace tolk::cli
