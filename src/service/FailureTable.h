#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

namespace kest {

// Recent failed logons by name, and until when a name's next attempt is not
// checked. Holds at most `capacity` names and forgets the one least recently
// failed first, so that trying junk names never clears the rest. Not
// thread-safe: its owner's lock guards it.
class FailureTable {
public:
    using Clock = std::chrono::steady_clock;

    struct Entry {
        int failures = 0;             // consecutive, since the last success
        Clock::time_point notBefore;  // attempts before this are refused unchecked
    };

    explicit FailureTable(std::size_t capacity) : capacity_(capacity) {}

    // The name's entry, or null when it has none.
    const Entry* find(const std::string& name) const;
    // The name's entry, created when missing; the name becomes the most
    // recent one.
    Entry& touch(const std::string& name);
    void forget(const std::string& name);
    std::size_t size() const { return entries_.size(); }

private:
    struct Slot {
        Entry entry;
        std::list<std::string>::iterator age;
    };
    std::size_t capacity_;
    std::list<std::string> order_;  // oldest first
    std::unordered_map<std::string, Slot> entries_;
};

}  // namespace kest
