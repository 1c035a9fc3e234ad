#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "admin/frmAdmin.h"
#include "service/TableParts.h"

namespace kest {

// The event log on its way in. A thread of its own reads it in parts and
// hands them to the window in their order. While kWaiting parts wait for
// the window the thread waits a little for room before it hands on the
// next, so that the parts' storage is taken again rather than piled up; it
// never waits longer, as its read may hold the data source's only
// connection, which the window may be waiting for. A part is moved, never
// copied, into the log. Only `parts` and `end` are shared, under `mutex`.
struct frmAdmin::EventsRead {
    static constexpr std::size_t kPartRows = 16384;
    static constexpr std::size_t kWaiting = 2;
    static constexpr std::chrono::milliseconds kMostWaited{20};

    std::mutex mutex;
    std::condition_variable room;
    std::deque<RecordsetPtr> parts;
    // The records after the last part, or why the read ended.
    std::optional<Result<RecordsetPtr>> end;
    ReadCancel cancel;
    std::thread thread;

    // Ends the read soon, also while it waits for the server.
    void stop() {
        cancel.cancel();
        { std::lock_guard lock(mutex); }
        room.notify_all();
    }
    ~EventsRead() {
        stop();
        if (thread.joinable())
            thread.join();
    }
};

}  // namespace kest
