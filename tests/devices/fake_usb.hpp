// A fake of the libusb hot-plug calls: the test queues notifications, the
// monitor thread receives them inside handle_events().
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "devices/usb_hotplug.hpp"

namespace tolk::testing {

struct UsbNotification {
    devices::UsbChange change;
    Result<devices::UsbDeviceIds> ids;
};

// Keeps all state in a Shared block that each Session also holds by shared_ptr, so the test thread
// calling notify() and the monitor thread inside handle_events() meet under one mutex and
// condition variable.
class FakeUsb final : public devices::UsbHotplugApi {
public:
    explicit FakeUsb(bool supported = true) : supported_(supported) {}

    bool has_hotplug() override { return supported_; }

    // The open count rises even when the open is made to fail, so opened() counts attempts, not
    // sessions.
    Result<std::unique_ptr<devices::UsbHotplugSession>> open() override {
        std::lock_guard lock(shared_->mutex);
        ++shared_->opened;
        if (shared_->open_fails) return Error{"libusb_init failed: LIBUSB_ERROR_OTHER"};
        return std::unique_ptr<devices::UsbHotplugSession>(std::make_unique<Session>(shared_));
    }

    // Reported as arrivals during registration.
    void attach_before_start(UsbNotification notification) {
        std::lock_guard lock(shared_->mutex);
        shared_->attached.push_back(std::move(notification));
    }
    // Wakes a handle_events() that is waiting, so delivery comes before its timeout runs out.
    void notify(UsbNotification notification) {
        std::lock_guard lock(shared_->mutex);
        shared_->pending.push_back(std::move(notification));
        shared_->changed.notify_all();
    }
    // Makes every handle_events() fail from now on, which ends the path.
    void fail_event_handling() {
        std::lock_guard lock(shared_->mutex);
        shared_->failing = true;
        shared_->changed.notify_all();
    }
    void fail_open() {
        std::lock_guard lock(shared_->mutex);
        shared_->open_fails = true;
    }
    int opened() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->opened;
    }
    int registrations() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->registrations;
    }

private:
    struct Shared {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::deque<UsbNotification> attached;
        std::deque<UsbNotification> pending;
        bool failing = false;
        bool open_fails = false;
        int opened = 0;
        int registrations = 0;
    };

    class Session final : public devices::UsbHotplugSession {
    public:
        explicit Session(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

        // Copies the attached list rather than draining it, so every registration replays all of
        // it: two attached devices and two sessions give four arrivals. The handler then runs
        // outside the lock, so it may call back into the fake without deadlocking on the mutex.
        Result<void> register_callback(devices::UsbHotplugHandler handler) override {
            std::deque<UsbNotification> attached;
            {
                std::lock_guard lock(shared_->mutex);
                ++shared_->registrations;
                attached = shared_->attached;
            }
            handler_ = std::move(handler);
            for (const auto& notification : attached) handler_(devices::UsbChange::arrived, notification.ids);
            return success();
        }

        // Waits until a failure is set or something is pending. If the timeout passes with
        // neither, it returns success and delivers nothing.
        Result<void> handle_events(std::chrono::milliseconds timeout) override {
            std::deque<UsbNotification> batch;
            {
                std::unique_lock lock(shared_->mutex);
                shared_->changed.wait_for(lock, timeout,
                                          [&] { return shared_->failing || !shared_->pending.empty(); });
                // Failure is checked before the queue is taken, so once failing is set, pending
                // notifications are never delivered.
                if (shared_->failing) return Error{"LIBUSB_ERROR_INTERRUPTED"};
                // Swapping takes the whole queue at once: notifications queued during delivery
                // wait for the next call.
                batch.swap(shared_->pending);
            }
            for (const auto& notification : batch) handler_(notification.change, notification.ids);
            return success();
        }

    private:
        std::shared_ptr<Shared> shared_;
        devices::UsbHotplugHandler handler_;
    };

    bool supported_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace tolk::testing
