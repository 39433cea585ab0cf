// A one-way count-down for tests, in place of std::latch.
//
// libstdc++ 12 waits on atomics without a futex on mingw-w64: the waiter reads
// the count, then takes its pool's lock and sleeps without reading it again,
// so a count_down between the two is never seen and the wait never ends (a
// test under Wine hung that way). A mutex and a condition variable cannot
// miss it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tolk::testing {

class Latch {
public:
    explicit Latch(std::ptrdiff_t count) : count_(count) {}
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    void count_down() {
        std::lock_guard lock(mutex_);
        if (count_ > 0 && --count_ == 0) reached_zero_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        reached_zero_.wait(lock, [this] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable reached_zero_;
    std::ptrdiff_t count_;
};

}  // namespace tolk::testing
