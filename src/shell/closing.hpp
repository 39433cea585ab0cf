// How every front end with a page ends while a flash runs: the window (both
// OSes) and the browser host. A flash cut off in the middle can leave the
// device unusable, so nothing ends the program in silence while one runs.
//
// Closing. A close asked for — the page's `window.close`, the window's title
// bar, Alt+F4, the window manager, WM_CLOSE, GTK's delete-event — ends the
// program at once (status 0) while no flash runs. While one runs, the
// program does not close: the host sends the page `window:close_requested`
// (payload null) and the page asks the person. Its "Close anyway" sends
// `window.close` with {"confirmed": true}, which ends the program even then,
// after the flash was recorded as cut off (FlashGuard::abandon("closed")).
//
// Interruptions. SIGINT, SIGTERM and SIGHUP (Ctrl+C and the console's close
// on Windows; platform::watch_interruptions) while no flash runs end the
// program with the interruption's status. During a flash the program says
// on standard error that it ends when the flash ends, sends the page
// `window:ending_after_flash`, and ends (with the same status) once the
// flash has ended. Another interruption ends it at once only when it comes
// at least kSecondInterruptionAfter after that notice (a Ctrl+C pressed
// twice by mistake, or a service manager that repeats its SIGTERM at once,
// does not cut the flash off): the flash is then recorded as cut off
// (abandon("interrupted")) and the program says that the device may need
// another update.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ipc/window.hpp"

namespace tolk::shell {

// The events that a host sends its page of its own (no command's window
// carries them); payload null.
inline constexpr std::string_view kCloseRequestedEvent = "window:close_requested";
inline constexpr std::string_view kEndingAfterFlashEvent = "window:ending_after_flash";

// Whether a flash runs, and the record of one that the program is about to
// cut off: ipc::DeviceCommands::flash_running and flash_abandoned, given by
// the program's main. Empty functions: no flash ever runs.
struct FlashGuard {
    std::function<bool()> running{};
    std::function<void(std::string_view reason)> abandoned{};

    bool is_running() const { return running && running(); }
    void abandon(std::string_view reason) const {
        if (abandoned) abandoned(reason);
    }
};

// The way to a host's page for the events the host sends of its own: the
// program makes one, the host connects its page once the page exists (the
// window host its PageHost::window(), the browser host its event streams).
// send() from any thread.
class HostEvents {
public:
    void connect(ipc::Window page);
    // Sends `name` with payload null. False when no page is connected yet
    // or the page is gone.
    bool send(std::string_view name) const;

private:
    mutable std::mutex mutex_;
    ipc::Window page_;
};

// A close asked for; `confirmed`: the page's {"confirmed": true}. True: the
// program ends now (the caller ends it with status 0; during a flash the
// flash was recorded as cut off first). False: a flash runs, the page was
// sent window:close_requested, and nothing closes.
bool close_now(const FlashGuard& flash, const HostEvents& page, bool confirmed, std::string_view log_target);

// The rule for interruptions, without threads or clocks of its own (the
// caller gives the time of each call), so that it is tested on its own.
inline constexpr std::chrono::seconds kSecondInterruptionAfter{2};

class InterruptionRule {
public:
    using Clock = std::chrono::steady_clock;

    enum class Verdict {
        end_now,             // no flash runs: end with the status
        end_after_flash,     // the first during a flash: notice, then end when it has ended
        too_soon,            // another within kSecondInterruptionAfter of the notice: ignored
        end_cutting_flash,   // another later: the flash is cut off, end with the status
    };
    struct Answer {
        Verdict verdict;
        int status;  // the program's exit status when it ends for this (the first interruption's
                     // while waiting for the flash; the later one's when it cuts the flash off)
    };

    // An interruption whose exit status is `status`, heard at `now`.
    Answer heard(int status, bool flash_running, Clock::time_point now);
    // Whether the program waits for the flash's end, and the status it then ends with.
    std::optional<int> waiting() const { return waiting_status_; }

private:
    std::optional<int> waiting_status_;
    Clock::time_point notice_{};
};

// Carries out the rule: the program's main gives each interruption to
// heard() (from the watch's thread). While it waits for a flash, a thread
// of its own asks every `poll` whether the flash still runs and ends the
// program once it does not.
class InterruptionHandling {
public:
    struct Settings {
        FlashGuard flash{};
        std::shared_ptr<const HostEvents> page{};
        // Ends the program with `status` (the program: platform::end_process).
        std::function<void(int status)> end{};
        // A line for the person (the program: standard error); the log gets it too.
        std::function<void(std::string_view line)> notice{};
        std::function<InterruptionRule::Clock::time_point()> now = InterruptionRule::Clock::now;
        std::chrono::milliseconds poll{200};
        std::string_view log_target = "shell";
    };

    explicit InterruptionHandling(Settings settings);
    // Stops the waiting thread (tests; a program ends without this).
    ~InterruptionHandling();
    InterruptionHandling(const InterruptionHandling&) = delete;
    InterruptionHandling& operator=(const InterruptionHandling&) = delete;

    // Sets the flash guard once the backend exists (an interruption before
    // that finds no flash).
    void set_flash(FlashGuard flash);
    // An interruption whose exit status is `status`; any thread.
    void heard(int status);

private:
    void wait_for_flash(int status);
    // Once only: the waiting thread and a late interruption may both get here.
    void end(int status);

    Settings settings_;
    std::mutex mutex_;
    std::condition_variable stop_changed_;
    bool stopping_ = false;
    bool ended_ = false;
    InterruptionRule rule_;
    std::thread waiting_;
};

}  // namespace tolk::shell
