// A queue that wakes the window's thread with one posted message: work or
// messages wait here, and the thread that pushes the first item into an
// empty queue posts one wake-up to the window, whose procedure takes
// everything queued, in the order it came. A failed post is the caller's to
// log; the queue then counts as not woken, so that the next push posts again.
//
// The queue is bounded in bytes (each item's size as the caller counts it):
// an item that would pass the bound is dropped, and the push says so. The
// first drop of a spell is flagged so that the caller logs it once, not once
// per item; a take() ends the spell.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace tolk::shell::webview2 {

template <class Item>
class PostedQueue {
public:
    enum class Pushed {
        wake,          // queued into an empty queue: post the wake-up now
        queued,        // queued behind others: a wake-up is on its way
        dropped_first, // dropped at the bound, the first of this spell: log it
        dropped,       // dropped at the bound again
    };

    explicit PostedQueue(std::size_t max_bytes) : max_bytes_(max_bytes) {}

    // From any thread.
    Pushed push(Item item, std::size_t bytes) {
        std::lock_guard lock(mutex_);
        if (queued_bytes_ + bytes > max_bytes_) {
            ++dropped_;
            return dropped_ == 1 ? Pushed::dropped_first : Pushed::dropped;
        }
        queued_bytes_ += bytes;
        items_.push_back(std::move(item));
        if (woken_) return Pushed::queued;
        woken_ = true;
        return Pushed::wake;
    }

    // After a failed post of the wake-up: the next push posts again.
    void wake_failed() {
        std::lock_guard lock(mutex_);
        woken_ = false;
    }

    struct Taken {
        std::deque<Item> items;
        std::size_t dropped = 0;  // items dropped at the bound since the last take
    };
    // On the window's thread, for the wake-up: everything queued so far.
    Taken take() {
        std::lock_guard lock(mutex_);
        Taken taken{std::move(items_), dropped_};
        items_.clear();
        queued_bytes_ = 0;
        dropped_ = 0;
        woken_ = false;
        return taken;
    }

private:
    const std::size_t max_bytes_;
    std::mutex mutex_;
    std::deque<Item> items_;
    std::size_t queued_bytes_ = 0;
    std::size_t dropped_ = 0;
    bool woken_ = false;
};

}  // namespace tolk::shell::webview2
