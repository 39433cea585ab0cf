// The task pool of the update commands: a few worker threads, started when
// the first task arrives, that run tasks in arrival order (up to `workers` at
// a time). A real update blocks its worker for the whole flashing, so two
// updates and a stub task can still run side by side.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tolk::ipc {

class TaskPool {
public:
    static constexpr std::size_t kDefaultWorkers = 4;

    explicit TaskPool(std::size_t workers = kDefaultWorkers);
    // Lets the queued and running tasks finish, then joins the workers. The
    // program never gets here (it ends inside the event loop); tests do.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Queues `task` and returns at once. A task that throws is caught (and
    // reported on standard error); its worker goes on with the next task.
    void spawn(std::function<void()> task);

    // How many workers are running (0 until the first task arrives).
    std::size_t started_workers() const;

private:
    void run_worker();

    const std::size_t worker_count_;
    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
};

}  // namespace tolk::ipc
