#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

namespace kest::platform {

// The rows of a list by their keys: an open-addressing table of hashes and
// row handles in one flat array. A lookup compares a key text only when the
// hashes agree, so filling a million rows costs about one cache miss each;
// the key texts themselves stay in the rows.
class KeyIndex {
public:
    // The key text of a row handle.
    using KeyOf = std::function<const QString&(int handle)>;
    explicit KeyIndex(KeyOf keyOf);

    // The handle of the row with that key, or -1.
    int find(const QString& key) const;
    // Adds the key for `handle`; false, changing nothing, when it is taken.
    bool insert(const QString& key, int handle);
    // Forgets the key, if present.
    void remove(const QString& key);
    void clear();
    void reserve(std::size_t count);
    std::size_t size() const { return size_; }

private:
    static constexpr int32_t kEmpty = -1;
    static constexpr int32_t kGone = -2;  // removed: probing goes on past it
    struct Slot {
        uint64_t hash = 0;
        int32_t handle = kEmpty;
    };
    static uint64_t hashOf(const QString& key);
    // The slot holding the key, or -1.
    std::ptrdiff_t locate(const QString& key, uint64_t hash) const;
    void rehash(std::size_t capacity);

    KeyOf keyOf_;
    std::vector<Slot> slots_;  // a power of two in size
    std::size_t size_ = 0;
    std::size_t used_ = 0;  // live and removed slots
};

}  // namespace kest::platform
