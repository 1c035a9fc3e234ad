#pragma once

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "remote/Dispatcher.h"
#include "remote/RemoteServer.h"
#include "remote/WorkQueue.h"

// The server's side of its calls taken together: which may come in, which
// make room for others, which have waited too long, and what they may hold
// (RemoteServer.cpp serves each call).

namespace kest::remote {

// How long a call may wait for its first frame before a new call may take
// its place.
constexpr auto kSilent = std::chrono::seconds(1);

// What every call of one server shares: the limits, the byte budget, the
// calls in progress and the workers. The calls register here so that the
// watchdog can end the ones whose request is overdue.
class CallTable {
public:
    CallTable(std::shared_ptr<ServiceCore> core, const ServerOptions& serverOptions)
        : options(serverOptions),
          dispatcher(std::move(core), serverOptions.tablePartRows),
          workers(serverOptions.workers, std::max(1, serverOptions.workers / 2)) {
        watchdog_ = std::thread([this] { watch(); });
    }
    ~CallTable() { stop(); }

    // Stops the watchdog; gRPC's own shutdown ends the calls.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            stopping_ = true;
        }
        wake_.notify_all();
        watchdog_.join();
        stopHolding();
    }

    // Holds a stranger's refusal for options.busyPause; the watchdog then
    // runs `answer`. The call gives up its place `id` (0: none) at once, so
    // that held strangers keep nobody out. False, holding nothing, when the
    // refusal is to go at once: while stopping, or with all it may hold held.
    bool holdRefusal(uint64_t id, std::function<void()> answer) {
        std::lock_guard lock(mutex_);
        if (!holding_ || held_.size() >= options.heldRefusals || options.busyPause.count() <= 0)
            return false;
        if (id != 0)
            leaveLocked(id);
        held_.push_back({std::chrono::steady_clock::now() + options.busyPause, std::move(answer)});
        return true;
    }

    // Answers the held refusals now and any later one at once: a server
    // that stops does not wait for them.
    void stopHolding() {
        std::deque<Held> due;
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
            due.swap(held_);
        }
        for (Held& h : due)
            h.answer();
    }

    // A place for a new call, or 0 when there is none. TryCancel may be
    // called under the lock: gRPC runs a reactor's reactions on its own
    // threads, never inside TryCancel, so none of them can wait for the lock
    // here. When every place is taken by calls that may not be dropped, a
    // few more are kept for calls that show an administrator's live session
    // in their first frame (`onProbation`): a crowd of strangers who keep
    // the places busy with logons cannot keep an administrator out, and
    // none of them gets in by claiming to be one.
    uint64_t admit(grpc::CallbackServerContext* context, bool& onProbation) {
        std::lock_guard lock(mutex_);
        onProbation = false;
        if (static_cast<int>(calls_.size()) >= options.maxCalls) {
            // A caller without a session whose request has not moved for
            // the longest gives up its place: stalled calls then cannot keep
            // the service from everybody else. A stranger's request fits one
            // frame, so one that sent part of it is stalled already; one that
            // sent nothing yet is only after a second, since every client
            // sends its first frame with the call. One that has shown a live
            // session keeps its place, however slowly it sends.
            const auto now = std::chrono::steady_clock::now();
            Entry* oldest = nullptr;
            for (auto& [id, entry] : calls_) {
                const bool stalled = entry.moved != entry.began || now - entry.began >= kSilent;
                if (entry.waitingAnonymous && !entry.evicted && stalled &&
                    (oldest == nullptr || entry.moved < oldest->moved))
                    oldest = &entry;
            }
            if (oldest != nullptr && evictions_ < options.maxCalls) {
                oldest->evicted = true;
                ++evictions_;
                oldest->context->TryCancel();
            } else if (onProbationNow_ < std::max(1, options.maxCalls / 2)) {
                onProbation = true;
                ++onProbationNow_;
            } else {
                return 0;
            }
        }
        const uint64_t id = ++lastId_;
        const auto now = std::chrono::steady_clock::now();
        Entry entry{context, now + options.requestTimeout, now, now};
        entry.onProbation = onProbation;
        calls_.emplace(id, entry);
        return id;
    }

    // A worker may wait for a caller to read what it was sent; false when
    // half of the workers wait already, so that slow readers leave the
    // others to the rest. Each true is ended by doneWaitingForReader().
    bool waitForReader() {
        int waiting = waitingForReaders_.load();
        do {
            if (waiting >= std::max(1, options.workers / 2))
                return false;
        } while (!waitingForReaders_.compare_exchange_weak(waiting, waiting + 1));
        return true;
    }
    void doneWaitingForReader() { --waitingForReaders_; }

    // A frame of the call's request has arrived.
    void moved(uint64_t id) {
        std::lock_guard lock(mutex_);
        if (auto it = calls_.find(id); it != calls_.end())
            it->second.moved = std::chrono::steady_clock::now();
    }

    // The caller has an administrator's session: its call is no longer a
    // stalled stranger's, and it gets longer for a large request.
    void sessionKnown(uint64_t id) {
        std::lock_guard lock(mutex_);
        if (auto it = calls_.find(id); it != calls_.end()) {
            it->second.waitingAnonymous = false;
            it->second.deadline = std::chrono::steady_clock::now() + 4 * options.requestTimeout;
        }
    }

    // The call has its whole request: no deadline holds it any more.
    void requestComplete(uint64_t id) {
        std::lock_guard lock(mutex_);
        if (auto it = calls_.find(id); it != calls_.end()) {
            it->second.waiting = false;
            it->second.waitingAnonymous = false;
        }
    }

    // Whether a call's end came from the watchdog rather than its caller.
    bool timedOut(uint64_t id) {
        std::lock_guard lock(mutex_);
        auto it = calls_.find(id);
        return it != calls_.end() && it->second.timedOut;
    }

    void leave(uint64_t id) {
        std::lock_guard lock(mutex_);
        leaveLocked(id);
    }

    // Takes `n` bytes of the budget; false, taking nothing, when it is spent.
    bool reserve(std::size_t n) {
        std::size_t held = buffered_.load();
        do {
            if (n > options.requestBudget - std::min(held, options.requestBudget))
                return false;
        } while (!buffered_.compare_exchange_weak(held, held + n));
        return true;
    }
    void release(std::size_t n) { buffered_ -= n; }

    const ServerOptions options;
    Dispatcher dispatcher;
    remote::WorkQueue workers;

private:
    struct Held {
        std::chrono::steady_clock::time_point at;  // when to answer
        std::function<void()> answer;
    };

    // REQUIRES: mutex_ held.
    void leaveLocked(uint64_t id) {
        auto it = calls_.find(id);
        if (it == calls_.end())
            return;
        if (it->second.evicted)
            --evictions_;
        if (it->second.onProbation)
            --onProbationNow_;
        calls_.erase(it);
    }

    struct Entry {
        grpc::CallbackServerContext* context;
        std::chrono::steady_clock::time_point deadline;
        std::chrono::steady_clock::time_point began;
        std::chrono::steady_clock::time_point moved;  // when a frame last arrived
        bool waitingAnonymous = true;                 // no complete request and no session yet
        bool waiting = true;                          // no complete request yet
        bool timedOut = false;
        bool evicted = false;
        bool onProbation = false;  // in a place kept for administrators
    };

    // Cancels the calls whose request is overdue (a cancelled call's pending
    // read ends, and the call answers and goes) and answers the refusals
    // held long enough.
    void watch() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            wake_.wait_for(lock, std::chrono::milliseconds(100));
            const auto now = std::chrono::steady_clock::now();
            for (auto& [id, entry] : calls_) {
                if (entry.waiting && !entry.timedOut && now >= entry.deadline) {
                    entry.timedOut = true;
                    entry.context->TryCancel();
                }
            }
            std::deque<Held> due;
            while (!held_.empty() && held_.front().at <= now) {
                due.push_back(std::move(held_.front()));
                held_.pop_front();
            }
            lock.unlock();
            for (Held& h : due)
                h.answer();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<uint64_t, Entry> calls_;  // GUARDED_BY(mutex_)
    uint64_t lastId_ = 0;              // GUARDED_BY(mutex_)
    int evictions_ = 0;                // GUARDED_BY(mutex_): evicted calls not yet gone
    int onProbationNow_ = 0;           // GUARDED_BY(mutex_): calls in the kept places
    std::atomic<int> waitingForReaders_{0};
    bool stopping_ = false;  // GUARDED_BY(mutex_)
    bool holding_ = true;    // GUARDED_BY(mutex_)
    std::deque<Held> held_;  // GUARDED_BY(mutex_): in the order they are due
    std::atomic<std::size_t> buffered_{0};
    std::thread watchdog_;
};

}  // namespace kest::remote
