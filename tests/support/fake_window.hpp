// A window for tests: records every event sent through it, in order, and can
// wait for a number of events to arrive (events come from other threads).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ipc/window.hpp"

namespace tolk::testing {

struct RecordedEvent {
    std::string name;
    ipc::Json payload;
    bool operator==(const RecordedEvent&) const = default;
    friend void PrintTo(const RecordedEvent& event, std::ostream* out) { *out << event.name << " " << event.payload.dump(); }
};

class FakeWindow final : public ipc::EventTarget {
public:
    Result<void> emit(std::string_view name, const ipc::Json& payload) override {
        std::lock_guard lock(mutex_);
        if (throwing_) throw std::runtime_error("window broke");
        if (failing_) return Error{"window is gone"};
        events_.push_back({std::string(name), payload});
        changed_.notify_all();
        return success();
    }

    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // Waits until at least `count` events were recorded; false on time-out.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    }

    // From now on every emit fails, as when the host can no longer deliver.
    void fail_from_now_on() {
        std::lock_guard lock(mutex_);
        failing_ = true;
    }

    // From now on every emit throws, as a host that runs out of memory would.
    void throw_from_now_on() {
        std::lock_guard lock(mutex_);
        throwing_ = true;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
    bool failing_ = false;
    bool throwing_ = false;
};

inline std::shared_ptr<FakeWindow> make_fake_window() { return std::make_shared<FakeWindow>(); }

}  // namespace tolk::testing
