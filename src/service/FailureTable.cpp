/*
 * Keeps an entry per name in a map, with a list giving their order of use. touch moves a known
 * name to the newest end, or evicts the oldest names before adding a new one. forget removes a
 * name from both.
 */
#include "service/FailureTable.h"

namespace kest {

const FailureTable::Entry* FailureTable::find(const std::string& name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second.entry;
}

FailureTable::Entry& FailureTable::touch(const std::string& name) {
    if (auto it = entries_.find(name); it != entries_.end()) {
        // splice moves the node without invalidating the iterator stored in the slot.
        order_.splice(order_.end(), order_, it->second.age);
        return it->second.entry;
    }
    // Eviction comes before insertion, so the new name always survives the call.
    while (!order_.empty() && entries_.size() >= capacity_) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(name);
    Slot& slot = entries_[name];
    slot.age = std::prev(order_.end());
    return slot.entry;
}

void FailureTable::forget(const std::string& name) {
    auto it = entries_.find(name);
    if (it == entries_.end())
        return;
    order_.erase(it->second.age);
    entries_.erase(it);
}

}  // namespace kest
