/*
 * Finds rows by key through a linear-probing hash table that stores only a 32-bit tag and a handle
 * per slot, while the key texts live in keys_. find and insert turn the key into UTF-8 in the
 * shared buffer_, hash it with hashOf and probe with locate. remove leaves a kGone tombstone that
 * later probes pass over. rehash reinserts only live slots, which drops the tombstones.
 */
#include "platform/KeyIndex.h"

#include <algorithm>
#include <functional>

namespace kest::platform {

uint64_t KeyIndex::hashOf(std::string_view key) {
    // Mixed again: the table takes the low bits, and the standard hash of a
    // short key need not spread them.
    uint64_t h = std::hash<std::string_view>{}(key);
    h ^= h >> 33;
    // Xor-shift, multiply by an odd constant, xor-shift: high input bits reach the low half that
    // home uses.
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

std::ptrdiff_t KeyIndex::locate(std::string_view key, uint64_t hash) const {
    if (slots_.empty())
        return -1;
    const auto tag = static_cast<uint32_t>(hash >> 32);
    // Probing stops only at a kEmpty slot; kGone slots are stepped over like non-matching ones.
    for (std::size_t i = home(hash);; i = next(i)) {
        const Slot& s = slots_[i];
        if (s.handle == kEmpty)
            return -1;
        // The tag check skips fetching the key text for nearly every slot that does not match.
        if (s.handle >= 0 && s.tag == tag && keys_.utf8(static_cast<std::size_t>(s.handle)) == key)
            return static_cast<std::ptrdiff_t>(i);
    }
}

int KeyIndex::find(const QString& key) const {
    if (key.isEmpty())
        return -1;
    const std::string_view bytes = Utf8Of(key, buffer_);
    std::ptrdiff_t at = locate(bytes, hashOf(bytes));
    return at < 0 ? -1 : slots_[static_cast<std::size_t>(at)].handle;
}

bool KeyIndex::insert(const QString& key, int handle) {
    if (key.isEmpty()) {
        // The handle still loses any text it held, through keys_.erase, but no slot is taken.
        keys_.erase(static_cast<std::size_t>(handle));
        return true;
    }
    const std::string_view bytes = Utf8Of(key, buffer_);
    const uint64_t hash = hashOf(bytes);
    if (locate(bytes, hash) >= 0)
        return false;
    // At most three quarters full, counting removed slots, so probes stay
    // short; half full again after growing.
    if ((used_ + 1) * 4 > slots_.size() * 3)
        rehash(std::max<std::size_t>(16, (size_ + 1) * 2));
    std::size_t i = home(hash);
    // The first tombstone or empty slot is reused; only filling an empty one raises used_.
    while (slots_[i].handle >= 0)
        i = next(i);
    if (slots_[i].handle == kEmpty)
        ++used_;
    slots_[i] = {static_cast<uint32_t>(hash >> 32), handle};
    ++size_;
    keys_.setUtf8(static_cast<std::size_t>(handle), bytes);
    return true;
}

void KeyIndex::remove(int handle) {
    const std::string_view bytes = keys_.utf8(static_cast<std::size_t>(handle));
    if (bytes.empty())
        return;
    std::ptrdiff_t at = locate(bytes, hashOf(bytes));
    if (at >= 0 && slots_[static_cast<std::size_t>(at)].handle == handle) {
        // Marked kGone rather than kEmpty so keys further along the same probe run stay reachable.
        slots_[static_cast<std::size_t>(at)].handle = kGone;
        --size_;
    }
    keys_.erase(static_cast<std::size_t>(handle));
}

void KeyIndex::clear() {
    keys_.clear();
    slots_ = {};
    size_ = 0;
    used_ = 0;
}

void KeyIndex::reserve(std::size_t count) {
    keys_.reserveRows(count);
    if (count * 3 / 2 > slots_.size())
        rehash(count * 3 / 2);
}

void KeyIndex::rehash(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    // Only live slots are copied, so used_ now equals size_.
    used_ = size_;
    for (const Slot& s : old) {
        if (s.handle < 0)
            continue;
        const std::string_view key = keys_.utf8(static_cast<std::size_t>(s.handle));
        std::size_t i = home(hashOf(key));
        while (slots_[i].handle != kEmpty)
            i = next(i);
        slots_[i] = s;
    }
}

}  // namespace kest::platform
