#include "platform/KeyIndex.h"

#include <QHashFunctions>
#include <bit>

namespace kest::platform {

KeyIndex::KeyIndex(KeyOf keyOf) : keyOf_(std::move(keyOf)) {}

uint64_t KeyIndex::hashOf(const QString& key) {
    return static_cast<uint64_t>(qHash(QStringView(key), 0x9e3779b97f4a7c15ULL));
}

std::ptrdiff_t KeyIndex::locate(const QString& key, uint64_t hash) const {
    if (slots_.empty())
        return -1;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.handle == kEmpty)
            return -1;
        if (s.handle >= 0 && s.hash == hash && keyOf_(s.handle) == key)
            return static_cast<std::ptrdiff_t>(i);
    }
}

int KeyIndex::find(const QString& key) const {
    std::ptrdiff_t at = locate(key, hashOf(key));
    return at < 0 ? -1 : slots_[static_cast<std::size_t>(at)].handle;
}

bool KeyIndex::insert(const QString& key, int handle) {
    const uint64_t hash = hashOf(key);
    if (locate(key, hash) >= 0)
        return false;
    // At most half full, counting removed slots, so probes stay short.
    if ((used_ + 1) * 2 > slots_.size())
        rehash(std::max<std::size_t>(16, std::bit_ceil((size_ + 1) * 2)));
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i].handle >= 0)
        i = (i + 1) & mask;
    if (slots_[i].handle == kEmpty)
        ++used_;
    slots_[i] = {hash, handle};
    ++size_;
    return true;
}

void KeyIndex::remove(const QString& key) {
    std::ptrdiff_t at = locate(key, hashOf(key));
    if (at < 0)
        return;
    slots_[static_cast<std::size_t>(at)].handle = kGone;
    --size_;
}

void KeyIndex::clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    size_ = 0;
    used_ = 0;
}

void KeyIndex::reserve(std::size_t count) {
    if (count * 2 > slots_.size())
        rehash(std::bit_ceil(count * 2));
}

void KeyIndex::rehash(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    used_ = size_;
    const std::size_t mask = capacity - 1;
    for (const Slot& s : old) {
        if (s.handle < 0)
            continue;
        std::size_t i = s.hash & mask;
        while (slots_[i].handle != kEmpty)
            i = (i + 1) & mask;
        slots_[i] = s;
    }
}

}  // namespace kest::platform
