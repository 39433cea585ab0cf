/*
 * Tests TaskPool. The first spawn starts all workers at once. The pool runs as many blocking tasks
 * at a time as it has workers. A task that throws leaves its worker running. Destroying the pool
 * runs every queued task first. Arrivals lets each test wait with a ten-second limit instead of
 * sleeping.
 */
#include "ipc/task_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace tolk::ipc {
namespace {

using namespace std::chrono_literals;

// Counts arrivals; wait_for(n) returns when n have arrived (false on time-out).
class Arrivals {
public:
    void arrive() {
        std::lock_guard lock(mutex_);
        ++count_;
        // The set of thread ids shows how many distinct workers ran the tasks.
        threads_.insert(std::this_thread::get_id());
        changed_.notify_all();
    }
    bool wait_for(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return count_ >= count; });
    }
    std::size_t distinct_threads() {
        std::lock_guard lock(mutex_);
        return threads_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    std::set<std::thread::id> threads_;
};

TEST(TaskPool, StartsWorkersWithTheFirstTask) {
    Arrivals arrivals;
    TaskPool pool(3);
    EXPECT_EQ(pool.started_workers(), 0u);
    pool.spawn([&] { arrivals.arrive(); });
    // A single spawned task starts all three workers, not just one.
    EXPECT_EQ(pool.started_workers(), 3u);
    EXPECT_TRUE(arrivals.wait_for(1));
}

TEST(TaskPool, RunsAsManyBlockingTasksAtOnceAsItHasWorkers) {
    Arrivals started;
    std::mutex mutex;
    std::condition_variable opened;
    // open is guarded by mutex, and each task blocks on it, so every task holds its own worker
    // until the gate opens.
    bool open = false;
    {
        TaskPool pool;
        for (std::size_t i = 0; i < TaskPool::kDefaultWorkers; ++i) {
            pool.spawn([&] {
                started.arrive();
                std::unique_lock lock(mutex);
                opened.wait(lock, [&] { return open; });
            });
        }
        // All of them block at once: one worker each.
        EXPECT_TRUE(started.wait_for(static_cast<int>(TaskPool::kDefaultWorkers)));
        // kDefaultWorkers distinct thread ids show that no worker ran two of the blocked tasks.
        EXPECT_EQ(started.distinct_threads(), TaskPool::kDefaultWorkers);
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        // The gate opens before the pool's scope ends, so its destruction can join workers that
        // finish instead of waiting forever.
        opened.notify_all();
    }
}

TEST(TaskPool, ThrowingTaskDoesNotEndItsWorker) {
    Arrivals arrivals;
    TaskPool pool(1);
    pool.spawn([] { throw std::runtime_error("boom"); });
    // A value that is not a std::exception is thrown too. With one worker, the third task runs
    // only if that worker survived both throws.
    pool.spawn([] { throw 42; });
    pool.spawn([&] { arrivals.arrive(); });
    EXPECT_TRUE(arrivals.wait_for(1));
}

TEST(TaskPool, DestructionFinishesQueuedTasks) {
    Arrivals arrivals;
    {
        TaskPool pool(1);
        // With one worker, tasks are still queued when the pool is destroyed; the check after the
        // scope shows that all five ran.
        for (int i = 0; i < 5; ++i) pool.spawn([&] { arrivals.arrive(); });
    }
    EXPECT_TRUE(arrivals.wait_for(5));
}

}  // namespace
}  // namespace tolk::ipc
