/*
 * Runs queued jobs on a fixed set of threads, with two queues under one mutex: served jobs and
 * password-coding jobs. A worker always takes a served job first. It takes a coding job only when
 * no served job waits and fewer than codingThreads_ coding jobs are running. run() queues a job
 * and wakes one thread. A worker that finishes a coding job wakes all threads, because a coding
 * slot has just come free.
 */
#include "remote/WorkQueue.h"

#include <algorithm>

namespace kest::remote {

WorkQueue::WorkQueue(int threads, int codingThreads)
    : codingThreads_(std::clamp(codingThreads, 1, std::max(1, threads))) {
    for (int i = 0; i < std::max(1, threads); ++i)
        threads_.emplace_back([this] { work(); });
}

WorkQueue::~WorkQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

bool WorkQueue::run(std::function<void()> job, Lane lane) {
    {
        std::lock_guard lock(mutex_);
        if (lane == Lane::Coding && coding_.size() >= kCodingQueue)
            return false;
        (lane == Lane::Coding ? coding_ : jobs_).push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

bool WorkQueue::ready() const {
    // A coding job is ready only while its share has a free slot, so coding jobs can wait even
    // when threads are idle.
    return !jobs_.empty() || (!coding_.empty() && codingRunning_ < codingThreads_);
}

void WorkQueue::work() {
    for (;;) {
        std::function<void()> job;
        bool coding = false;
        {
            std::unique_lock lock(mutex_);
            // Stopping, the jobs already queued still run, the coding ones
            // within their share as ever.
            wake_.wait(lock, [this] {
                return ready() || (stopping_ && jobs_.empty() && coding_.empty());
            });
            // Reached only once stopping with both queues empty, since the wait returns for
            // nothing else.
            if (!ready())
                return;
            // Served jobs take precedence whenever any wait.
            coding = jobs_.empty();
            auto& from = coding ? coding_ : jobs_;
            job = std::move(from.front());
            from.pop_front();
            codingRunning_ += coding ? 1 : 0;
        }
        job();
        bool wakeAll = false;
        {
            std::lock_guard lock(mutex_);
            codingRunning_ -= coding ? 1 : 0;
            // Ending a coding job frees a slot that another waiting thread may now use. While
            // stopping, idle threads must recheck whether the queues have drained so they can
            // exit.
            wakeAll = coding || stopping_;
        }
        if (wakeAll)
            wake_.notify_all();
    }
}

}  // namespace kest::remote
