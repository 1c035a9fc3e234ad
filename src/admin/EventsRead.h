#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "admin/frmAdmin.h"
#include "service/TableParts.h"

namespace kest {

// The event log on its way in. A thread of its own reads it in parts and
// hands them to the window in their order. It never waits for the window:
// a read that holds the data source's only connection must end whatever
// the window is waiting for, and a part waiting is only moved, never
// copied, into the log, which is so held once. Only `parts` and `end` are
// shared, under `mutex`.
struct frmAdmin::EventsRead {
    static constexpr std::size_t kPartRows = 32768;

    std::mutex mutex;
    std::deque<RecordsetPtr> parts;
    // The records after the last part, or why the read ended.
    std::optional<Result<RecordsetPtr>> end;
    ReadCancel cancel;
    std::thread thread;

    // Ends the read soon, also while it waits for the server.
    void stop() { cancel.cancel(); }
    ~EventsRead() {
        stop();
        if (thread.joinable())
            thread.join();
    }
};

}  // namespace kest
