#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

namespace kest {

// The failed-logon slow-down of one data source. After a name's failures pass
// `failuresBeforeDelay`, its next attempt is refused unchecked until a delay
// has passed that grows by `step` per failure up to `max`; so a name's guesses
// are checked one after another at the current delay, from however many
// callers. Logons and password changes both go through it, under the same
// lower-cased name. Remembers at most `capacity` names and forgets the one
// least recently failed first, so that trying junk names never clears the
// rest. Names are kept as keyed 64-bit hashes, whatever their length, so
// that a stranger's long names cannot pin memory: the throttle holds at most
// about 100 bytes a name. Not thread-safe: its owner's lock guards it.
class LogonThrottle {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        int failuresBeforeDelay = 3;
        std::chrono::milliseconds step{250};
        std::chrono::milliseconds max{3000};
        std::size_t capacity = 10000;
    };

    explicit LogonThrottle(Options options);

    // Whether an attempt for `who` now comes before its delay has passed.
    bool tooSoon(const std::string& who) const;
    // An attempt for `who` was refused: one more failure, a longer delay.
    void failed(const std::string& who);
    // An attempt for `who` was accepted: its failures are forgiven.
    void succeeded(const std::string& who);
    std::size_t size() const { return entries_.size(); }

private:
    using Key = uint64_t;
    Key key(const std::string& who) const;
    struct Entry {
        int failures = 0;             // consecutive, since the last success
        Clock::time_point notBefore;  // attempts before this are refused unchecked
        std::list<Key>::iterator age;
    };
    Options options_;
    std::array<unsigned char, 16> hashKey_;  // random, so that nobody can aim at a collision
    std::list<Key> order_;                   // least recently failed first
    std::unordered_map<Key, Entry> entries_;
};

}  // namespace kest
