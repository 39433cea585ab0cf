/*
 * Runs tasks on a lazily started set of workers that share one queue guarded by mutex_. The first
 * spawn() starts every worker at once. Workers take tasks in arrival order. The destructor sets
 * stopping_, wakes all workers and joins them.
 */
#include "ipc/task_pool.hpp"

#include <cstdio>
#include <exception>
#include <utility>

namespace tolk::ipc {

// A requested count of zero becomes one worker.
TaskPool::TaskPool(std::size_t workers) : worker_count_(workers == 0 ? 1 : workers) {}

TaskPool::~TaskPool() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // The threads are moved out under the lock so that the join runs without holding mutex_,
        // which the workers need in order to finish.
        workers.swap(workers_);
    }
    queued_.notify_all();
    for (auto& worker : workers) worker.join();
}

void TaskPool::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        // Until the first spawn(), started_workers() reports 0.
        if (workers_.empty()) {
            workers_.reserve(worker_count_);
            for (std::size_t i = 0; i < worker_count_; ++i) workers_.emplace_back([this] { run_worker(); });
        }
        tasks_.push_back(std::move(task));
    }
    queued_.notify_one();
}

std::size_t TaskPool::started_workers() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

void TaskPool::run_worker() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // Tasks still queued when stopping_ is set are run before the worker exits.
            if (tasks_.empty()) return;  // stopping and nothing left
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // No exception leaves the worker: it would end the process.
        try {
            task();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "a task ended with an error: %s\n", error.what());
        } catch (...) {
            std::fprintf(stderr, "a task ended with an unknown error\n");
        }
    }
}

}  // namespace tolk::ipc
