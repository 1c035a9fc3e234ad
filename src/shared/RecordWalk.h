#pragma once

#include <exception>

#include "recordset/Recordset.h"

namespace kest {

// Stands `rs` on each of its records in turn, from the first, and calls
// `show` there; a position that cannot be taken is passed over, so one bad
// record never keeps a list from filling.
template <class Show>
void ForEachRecord(const RecordsetPtr& rs, Show&& show) {
    if (!rs)
        return;
    const int count = rs->RecordCount();
    for (int i = 1; i <= count; ++i) {
        try {
            rs->SetAbsolutePosition(i);
        } catch (const std::exception&) {
            continue;
        }
        show();
    }
}

// True when the current record waits to be deleted, or there is none: the
// lists show neither.
inline bool DeletionPending(const RecordsetPtr& rs) {
    try {
        return !rs || rs->Status() == RecordStatus::Deleted;
    } catch (const std::exception&) {
        return true;
    }
}

}  // namespace kest
