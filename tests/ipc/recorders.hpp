// Fakes for the dispatcher tests: device bodies that record their calls and
// answers that record how often and from which thread they came.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ipc/dispatcher.hpp"

namespace tolk::testing {

using namespace std::chrono_literals;

// Names each DeviceCommands override, so a test can check the kind and order of device calls
// through RecordedCall.
enum class DeviceCall { firmware_upgrade, monitor_start, monitor_stop, prepare_update, monitor_report };

// One device call as RecordingDevices saw it. family is empty only for prepare_update. thread lets
// a test see which thread ran the device body.
struct RecordedCall {
    DeviceCall call;
    std::optional<ipc::Family> family;
    ipc::Window window;  // null for the calls without one
    std::thread::id thread;
};

// Every override records its call under mutex_ before doing anything else, so a call that then
// blocks or throws is already in calls(). The hold and throw switches are read under the same
// mutex.
class RecordingDevices final : public ipc::DeviceCommands {
public:
    void firmware_upgrade(ipc::Family family, ipc::Window window) override {
        record({DeviceCall::firmware_upgrade, family, window, std::this_thread::get_id()});
        std::unique_lock lock(mutex_);
        // The predicate re-checks the flag, so a spurious wakeup keeps waiting and a release that
        // came before this line does not block at all.
        if (hold_upgrades_) released_.wait(lock, [&] { return !hold_upgrades_; });
        // The throw comes after the hold, so a held upgrade can be released and still throw; the
        // exception leaves the fake for the caller to handle.
        if (throw_from_upgrade_) throw std::runtime_error("library went away");
    }
    void monitor_start(ipc::Family family, ipc::Window window) override {
        record({DeviceCall::monitor_start, family, window, std::this_thread::get_id()});
    }
    void monitor_stop(ipc::Family family) override {
        record({DeviceCall::monitor_stop, family, nullptr, std::this_thread::get_id()});
    }
    void monitor_report(ipc::Family family) override {
        record({DeviceCall::monitor_report, family, nullptr, std::this_thread::get_id()});
    }
    void prepare_update() override {
        record({DeviceCall::prepare_update, std::nullopt, nullptr, std::this_thread::get_id()});
        std::lock_guard lock(mutex_);
        if (throw_from_prepare_) throw std::runtime_error("registry unreachable");
    }

    // Returns a copy taken under the lock, so a test can inspect it while device threads keep
    // recording.
    std::vector<RecordedCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Waits up to ten seconds for at least count recorded calls and returns false on time-out, so
    // a broken test fails instead of hanging.
    bool wait_for_calls(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return calls_.size() >= count; });
    }
    // Upgrades block until release_upgrades().
    void hold_upgrades() {
        std::lock_guard lock(mutex_);
        hold_upgrades_ = true;
    }
    // The flag is cleared under mutex_, so a waiting upgrade cannot miss it between its check and
    // its wait.
    void release_upgrades() {
        {
            std::lock_guard lock(mutex_);
            hold_upgrades_ = false;
        }
        released_.notify_all();
    }
    void throw_from_prepare() {
        std::lock_guard lock(mutex_);
        throw_from_prepare_ = true;
    }
    void throw_from_upgrade() {
        std::lock_guard lock(mutex_);
        throw_from_upgrade_ = true;
    }

private:
    // notify_all wakes every waiter; each one re-checks its own count.
    void record(RecordedCall call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        changed_.notify_all();
    }

    // mutable so the const calls() and wait_for_calls can lock and wait.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::condition_variable released_;
    std::vector<RecordedCall> calls_;
    bool hold_upgrades_ = false;
    bool throw_from_upgrade_ = false;
    bool throw_from_prepare_ = false;
};

struct RecordedAnswer {
    std::string call;  // the name the responder was made for
    bool ok;
    ipc::Json value;
    std::thread::id thread;
};

// Collects the answers of many calls; responder(name) makes one per call.
class AnswerLog {
public:
    // The responder holds this AnswerLog by pointer and the name by value, so the log must outlive
    // every copy of the responder, including copies held on other threads.
    ipc::Responder responder(std::string call) {
        return ipc::Responder([this, call](bool ok, const ipc::Json& value) {
            std::lock_guard lock(mutex_);
            answers_.push_back({call, ok, value, std::this_thread::get_id()});
            changed_.notify_all();
        });
    }
    std::vector<RecordedAnswer> answers() const {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    // Same ten-second limit as wait_for_calls: false means fewer than count answers arrived.
    bool wait_for(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return answers_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedAnswer> answers_;
};

}  // namespace tolk::testing
