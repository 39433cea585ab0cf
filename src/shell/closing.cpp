/*
 * Decides what a window close or a process interruption does while a flash runs. HostEvents keeps
 * the page connection behind a mutex, so any thread can send the page an event. close_now lets a
 * close through when no flash runs or the person confirmed, and otherwise asks the page.
 * InterruptionRule is the decision alone; InterruptionHandling applies it under its mutex, then
 * tells, logs and ends, or starts one thread that polls the flash and ends when it stops. ended_
 * makes the end callback run at most once, and the destructor stops and joins the thread.
 */
#include "shell/closing.hpp"

#include <fmt/format.h>

#include "log/log.hpp"

namespace tolk::shell {

void HostEvents::connect(ipc::Window page) {
    std::lock_guard lock(mutex_);
    page_ = std::move(page);
}

bool HostEvents::send(std::string_view name) const {
    ipc::Window page;
    {
        std::lock_guard lock(mutex_);
        // The connection is copied under the lock and emitted on outside it, so a slow emit does
        // not block connect. The result is false when no page is connected or the emit fails.
        page = page_;
    }
    return page && page->emit(name, nullptr).ok();
}

bool close_now(const FlashGuard& flash, const HostEvents& page, bool confirmed, std::string_view log_target) {
    // The result tells whether the close may go ahead. It is false only while a flash runs and the
    // close is not confirmed.
    if (!flash.is_running()) return true;
    if (confirmed) {
        log::warn(log_target, "closed during a flash: the flash is cut off and the device may need another update");
        flash.abandon("closed");
        return true;
    }
    const bool asked = page.send(kCloseRequestedEvent);
    log::info(log_target, "a close was asked for while a flash runs: {}",
              asked ? "the page asks the person first" : "the program stays open (no page to ask)");
    return false;
}

InterruptionRule::Answer InterruptionRule::heard(int status, bool flash_running, Clock::time_point now) {
    // Without a flash nothing is stored. The first interruption during a flash stores its status
    // and time, and waiting_status_ is never cleared here, so every later call takes the second
    // branch.
    if (!waiting_status_) {
        if (!flash_running) return {Verdict::end_now, status};
        waiting_status_ = status;
        notice_ = now;
        return {Verdict::end_after_flash, status};
    }
    // A call made before notice_ plus kSecondInterruptionAfter reports the stored status; a later
    // one ends with its own status.
    if (now - notice_ < kSecondInterruptionAfter) return {Verdict::too_soon, *waiting_status_};
    return {Verdict::end_cutting_flash, status};
}

InterruptionHandling::InterruptionHandling(Settings settings) : settings_(std::move(settings)) {}

InterruptionHandling::~InterruptionHandling() {
    {
        // stopping_ is set under the lock so the waiting thread's predicate sees it; notify_all
        // wakes it early. The join must come before the members go, since the thread uses `this`.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_changed_.notify_all();
    if (waiting_.joinable()) waiting_.join();
}

void InterruptionHandling::set_flash(FlashGuard flash) {
    std::lock_guard lock(mutex_);
    settings_.flash = std::move(flash);
}

void InterruptionHandling::heard(int status) {
    FlashGuard flash;
    InterruptionRule::Answer answer{};
    {
        std::lock_guard lock(mutex_);
        // The guard is copied so that abandon below acts on the same flash even if set_flash
        // replaces it meanwhile.
        flash = settings_.flash;
        // Asked outside nothing else: flash_running only reads two flags.
        answer = rule_.heard(status, flash.is_running(), settings_.now());
    }
    const auto tell = [&](const std::string& line) {
        if (settings_.notice) settings_.notice(line);
    };
    switch (answer.verdict) {
    case InterruptionRule::Verdict::end_now:
        log::info(settings_.log_target, "interrupted while no flash runs: the program ends");
        end(answer.status);
        return;
    case InterruptionRule::Verdict::end_after_flash:
        tell("A firmware update is running: the program ends when it has ended.");
        log::warn(settings_.log_target, "interrupted during a flash: the program ends when the flash has ended");
        if (settings_.page) settings_.page->send(kEndingAfterFlashEvent);
        wait_for_flash(answer.status);
        return;
    case InterruptionRule::Verdict::too_soon:
        tell(fmt::format("The update goes on. To cut it off all the same, interrupt again {} s or more after the "
                         "notice.",
                         kSecondInterruptionAfter.count()));
        log::info(settings_.log_target, "another interruption right after the notice: the flash goes on");
        return;
    case InterruptionRule::Verdict::end_cutting_flash:
        log::warn(settings_.log_target, "interrupted again during the flash: the flash is cut off");
        flash.abandon("interrupted");
        tell("The update was cut off: the device may need another update.");
        end(answer.status);
        return;
    }
}

void InterruptionHandling::end(int status) {
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock because the waiting thread and a later interruption can both
        // reach this point.
        if (ended_) return;
        ended_ = true;
    }
    settings_.end(status);
}

void InterruptionHandling::wait_for_flash(int status) {
    std::lock_guard lock(mutex_);
    // A thread that already exists is kept, so at most one waiting thread runs.
    if (waiting_.joinable()) return;
    waiting_ = std::thread([this, status] {
        std::unique_lock held(mutex_);
        for (;;) {
            // This returns true only when stopping_ is set. Otherwise, after each poll period, the
            // flash is checked again under the lock, so a set_flash made meanwhile counts.
            if (stop_changed_.wait_for(held, settings_.poll, [this] { return stopping_; })) return;
            if (settings_.flash.is_running()) continue;
            // end takes mutex_ itself, so it is let go first.
            held.unlock();
            log::info(settings_.log_target, "the flash has ended: the program ends");
            end(status);
            return;
        }
    });
}

}  // namespace tolk::shell
