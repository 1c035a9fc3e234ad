#pragma once

#include <QString>
#include <QStringView>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/TextColumn.h"

namespace kest::platform {

// The keys of a list's rows: the key texts by row handle, and an
// open-addressing table of hashes and handles in one flat array to find a
// row by its key. The texts live here only; a lookup compares a key text
// only when the hashes agree, so filling a million rows costs about one
// cache miss each.
class KeyIndex {
public:
    // The handle of the row with that key, or -1; "" is never found.
    int find(const QString& key) const;
    // Gives `handle` the key; false, changing nothing, when another row has
    // it. An empty key is stored without being indexed.
    bool insert(const QString& key, int handle);
    // Forgets the handle's key, if it has one.
    void remove(int handle);
    // The handle's key; "" when it has none.
    QString key(int handle) const { return keys_.text(static_cast<std::size_t>(handle)); }
    void clear();
    void reserve(std::size_t count);
    std::size_t size() const { return size_; }

private:
    static constexpr int32_t kEmpty = -1;
    static constexpr int32_t kGone = -2;  // removed: probing goes on past it
    // The high half of the hash, so that a slot costs eight bytes; the low
    // half picks the slot.
    struct Slot {
        uint32_t tag = 0;
        int32_t handle = kEmpty;
    };
    static uint64_t hashOf(std::string_view key);
    // The slot of the handle with that key (UTF-8), or -1.
    std::ptrdiff_t locate(std::string_view key, uint64_t hash) const;
    void rehash(std::size_t capacity);

    TextColumn keys_{false};
    // The first slot a hash probes: the low half of the hash scaled to the
    // table, which may be of any size, so that a reserved table holds its
    // rows at two thirds full rather than at the next power of two.
    std::size_t home(uint64_t hash) const {
        return static_cast<std::size_t>(((hash & 0xffffffffULL) * slots_.size()) >> 32);
    }
    std::size_t next(std::size_t slot) const { return slot + 1 == slots_.size() ? 0 : slot + 1; }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    std::size_t used_ = 0;        // live and removed slots
    mutable std::string buffer_;  // the UTF-8 form of the key asked for
};

}  // namespace kest::platform
