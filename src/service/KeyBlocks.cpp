/*
 * Keeps one block per field as a half-open range next..end, all under one mutex: take hands out
 * next and advances it, has compares what is left, put replaces the block, and written erases a
 * block that contains the key.
 */
#include "service/KeyBlocks.h"

namespace kest {

std::optional<int64_t> KeyBlocks::take(const std::string& field) {
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(field);
    // A used-up block stays in the map until put replaces it.
    if (it == blocks_.end() || it->second.next >= it->second.end)
        return std::nullopt;
    return it->second.next++;
}

bool KeyBlocks::has(const std::string& field, int64_t count) const {
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(field);
    return it != blocks_.end() && it->second.end - it->second.next >= count;
}

void KeyBlocks::put(const std::string& field, int64_t first, int64_t count) {
    std::lock_guard lock(mutex_);
    blocks_[field] = Block{first, first + count};
}

void KeyBlocks::written(const std::string& field, int64_t key) {
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(field);
    if (it != blocks_.end() && key >= it->second.next && key < it->second.end)
        blocks_.erase(it);
}

}  // namespace kest
