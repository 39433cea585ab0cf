// The command line as a front end of the device backend, beside the window
// and the browser host: it calls the same commands through the same
// dispatcher (a monitor start, the guitar body's preparation, the update) and
// hears the same StatusEvent / ProgressEvent through windows of its own,
// whose events go to one queue that the main thread works through.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/drive_view.hpp"
#include "cli/options.hpp"
#include "cli/output.hpp"
#include "devices/backend.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/window.hpp"
#include "platform/platform.hpp"

namespace tolk::cli {

// One thing the main thread hears.
struct Heard {
    enum class Kind {
        monitor_event,  // an event sent through the monitor's window
        update_event,   // an event sent through the update's window
        update_ended,   // the update command has been answered: the update is over
        interrupted,    // Ctrl+C, SIGTERM, the console's close
    };
    Kind kind = Kind::interrupted;
    std::string name;
    ipc::Json payload;
    platform::Interruption interruption = platform::Interruption::interrupt;  // for `interrupted`
};

// Thread-safe: pushed from monitor threads, task workers, library callbacks
// and the interruption watch; popped by the main thread.
class HeardQueue {
public:
    void push(Heard heard);
    // The next item, or none once `deadline` has passed.
    std::optional<Heard> pop(std::optional<std::chrono::steady_clock::time_point> deadline);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Heard> items_;
};

// A window of the command line: every event sent through it is queued.
class QueueWindow final : public ipc::EventTarget {
public:
    QueueWindow(std::shared_ptr<HeardQueue> queue, Heard::Kind kind) : queue_(std::move(queue)), kind_(kind) {}
    Result<void> emit(std::string_view name, const ipc::Json& payload) override;

private:
    std::shared_ptr<HeardQueue> queue_;
    Heard::Kind kind_;
};

struct SessionParts {
    ipc::Dispatcher& dispatcher;
    devices::Backend& backend;
    DriveView& drives;
    std::shared_ptr<platform::LibraryFiles> library_files;
    std::shared_ptr<HeardQueue> queue;
    Output& output;
};

class Session {
public:
    Session(SessionParts parts, Options options);
    // Runs the command; the exit status. Leaves no library file behind,
    // except after a second interruption during a flash where the system
    // keeps a loaded file (Windows).
    int run();

private:
    using Clock = std::chrono::steady_clock;

    int list();
    int flash();
    // An interruption; the exit status when the program ends now.
    std::optional<int> interrupted(platform::Interruption kind);
    void try_start();
    // Names the devices of the other family in view, each once while it stays.
    void mention_other_family();
    void heard_update_event(const Heard& heard);
    FlashTime flash_time() const;
    // The update is over; true when a device was flashed.
    bool update_ended();
    int summary_status() const;
    int finish(int status);
    void dispatch(std::string name, std::optional<ipc::Window> window, ipc::Responder::Send answered = nullptr);

    SessionParts parts_;
    Options options_;
    const devices::FamilyParams& family_;
    ipc::Window monitor_window_;
    ipc::Window update_window_;

    // The running update, if any (dispatched and not yet answered).
    bool update_running_ = false;
    Device device_;
    std::string last_status_;  // sent by the running update; empty: none yet
    int percent_ = 0;          // the last percentage heard
    int reached_ = 0;          // the highest percentage of this flash
    Clock::time_point started_{};  // UPDATING, or the second attempt's start
    Clock::time_point moved_at_{};  // the last change of percentage
    std::optional<platform::Interruption> first_interruption_;  // the first during a flash
    Clock::time_point first_interruption_at_{};
    bool told_too_soon_ = false;
    std::uint32_t mentioned_ = 0;  // drives of the other family named already
    bool refused_ = false;      // the running update was refused: another program flashes the drive
    bool any_refused_ = false;  // watch: some device was refused
    std::vector<FlashOutcome> outcomes_;
};

}  // namespace tolk::cli
