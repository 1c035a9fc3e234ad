#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kest {

// Keys handed out from blocks. An instance of the service takes a block of
// keys from a field's counter row in a short transaction of its own and then
// hands them out one by one from memory, so that writers on PostgreSQL do not
// queue behind that one row for the whole of their transactions. Keys stay
// distinct across instances, since a block belongs to its instance once the
// transaction that took it has committed; the price is gaps, which
// identifiers may have.
class KeyBlocks {
public:
    // The next key of the field's block; nullopt when it is used up.
    std::optional<int64_t> take(const std::string& field);
    // Whether at least `count` keys of the field are at hand.
    bool has(const std::string& field, int64_t count) const;
    // The keys first .. first + count - 1, taken from the counter, replace
    // what is left of the field's block.
    void put(const std::string& field, int64_t first, int64_t count);
    // A key written by other means than a block: a block that holds it is
    // dropped, so that it is never handed out a second time.
    void written(const std::string& field, int64_t key);

private:
    struct Block {
        int64_t next = 0;
        int64_t end = 0;  // one past the last
    };
    mutable std::mutex mutex_;
    std::map<std::string, Block> blocks_;  // GUARDED_BY(mutex_), by field
};

}  // namespace kest
