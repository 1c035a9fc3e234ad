#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "recordset/Recordset.h"

namespace kest {

// Stops a table read in parts from another thread. The read ends with
// err::kCancelled at its next part, or at once when it is waiting for a
// server: the service object lends the way to break its call off for as
// long as the call lasts.
class ReadCancel {
public:
    void cancel() {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        if (breakOff_)
            breakOff_();
    }
    bool cancelled() const { return cancelled_; }
    // Runs `breakOff` at once when the read is cancelled already; {} when
    // the call is over. `breakOff` must not block.
    void whileCalling(std::function<void()> breakOff) {
        std::lock_guard lock(mutex_);
        breakOff_ = std::move(breakOff);
        if (cancelled_ && breakOff_)
            breakOff_();
    }

private:
    std::mutex mutex_;
    std::atomic<bool> cancelled_{false};
    std::function<void()> breakOff_;
};

// A part of a table read in parts: the next records, in the table's order.
using TablePart = std::function<void(RecordsetPtr part)>;

}  // namespace kest
