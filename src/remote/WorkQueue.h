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
// database or codes a password runs here. Jobs that code a password (a
// second of work that anyone may ask for) run on at most `codingThreads` of
// the threads at once, and only when no other job waits: a flood of them
// leaves the rest of the threads to administrators' calls. Up to
// kCodingQueue of them wait, as many as the server has places for calls: a
// waiting logon holds a place but no thread, and administrators have places
// kept for them, while a logon answered "busy" at once comes straight back,
// and a flood of those spends the processors on answering. Thread-safe.
class WorkQueue {
public:
    enum class Lane { Served, Coding };
    explicit WorkQueue(int threads, int codingThreads = 1);
    // Runs the jobs already queued, then joins the threads.
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    static constexpr std::size_t kCodingQueue = 256;
    // Queues the job; false, queueing nothing, for a coding job when
    // kCodingQueue of them wait already.
    [[nodiscard]] bool run(std::function<void()> job, Lane lane = Lane::Served);

private:
    void work();
    // REQUIRES: mutex_ held.
    bool ready() const;

    std::mutex mutex_;
    std::condition_variable wake_;
    const int codingThreads_;
    std::deque<std::function<void()>> jobs_;    // GUARDED_BY(mutex_)
    std::deque<std::function<void()>> coding_;  // GUARDED_BY(mutex_)
    int codingRunning_ = 0;                     // GUARDED_BY(mutex_)
    bool stopping_ = false;                     // GUARDED_BY(mutex_)
    std::vector<std::thread> threads_;
};

}  // namespace kest::remote
