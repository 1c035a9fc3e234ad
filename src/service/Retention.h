#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "ConnectionPool.h"
#include "Result.h"

namespace kest {

// The option that bounds the event log: an Options record with this Item,
// in any category, whose Value is a number of days. Events older than that
// are removed; absent, empty, 0 or not a whole number keeps every event.
constexpr const char* kRetentionItem = "EventRetentionDays";

// Events removed per transaction at first: a logon or a batch waits for one
// slice at most. The slice doubles, up to kPurgeSliceGrowth times this, while
// one takes under half of kPurgeSliceTime, and halves again above twice it.
constexpr std::size_t kPurgeSlice = 4000;
constexpr std::size_t kPurgeSliceGrowth = 4;
constexpr std::chrono::milliseconds kPurgeSliceTime{40};

// The retention option's days, or nothing when the log is kept whole.
Result<std::optional<int64_t>> retentionDays(Connection& db);

// Removes the events older than the retention option allows, a slice per
// transaction, each slice on a connection leased from `pool` for it alone,
// then writes one event saying how many went. Several instances on one
// PostgreSQL database each take rows no other holds, so none is removed or
// counted twice. Returns how many this call removed.
Result<int64_t> purgeOldEvents(ConnectionPool& pool, std::size_t slice = kPurgeSlice);

// Runs `work` every `period` on a thread of its own until destroyed.
class Every {
public:
    Every(std::chrono::milliseconds period, std::function<void()> work);
    ~Every();
    Every(const Every&) = delete;
    Every& operator=(const Every&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;  // GUARDED_BY(mutex_)
    std::thread thread_;
};

}  // namespace kest
