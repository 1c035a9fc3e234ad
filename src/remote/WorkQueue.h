#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kest::remote {

// A fixed set of threads that run jobs in the order they were queued. The
// network's own threads must never block, so everything that touches a
// database or codes a password runs here. Thread-safe.
class WorkQueue {
public:
    explicit WorkQueue(int threads);
    // Runs the jobs already queued, then joins the threads.
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    void run(std::function<void()> job);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;  // GUARDED_BY(mutex_)
    bool stopping_ = false;                   // GUARDED_BY(mutex_)
    std::vector<std::thread> threads_;
};

}  // namespace kest::remote
