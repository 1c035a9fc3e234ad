#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "Connection.h"
#include "Result.h"

namespace kest {

// The failed-logon slow-down of one data source, kept in the database so
// that every instance serving it sees the same failures. Logons and password
// changes both go through it, under the same lower-cased name.
//
// An attempt comes from a source: the caller's address as the server sees
// it, or one fixed source for callers in the same process. Failures are
// counted twice, for the name and for the name from that source, and an
// attempt is refused unchecked
// - while the source's own failures for the name have earned a delay (more
//   than `failuresBeforeDelay`, then `step` more per failure up to `max`),
// - or while the name's failures from all sources have earned one and this
//   source has failed for the name too.
// A source that has not failed for the name is always checked: whoever
// guesses a name cannot keep its owner out by guessing, since the owner's
// right password, typed from elsewhere, is checked and let in at once. The
// guessers of a name share one delay, however many sources and instances
// they use: each new source earns one check, then waits with the others.
// Failures older than `forget` count no more, and their rows are removed
// now and then, so the state of an instance that was killed locks nobody.
// Nothing is kept in memory; names and sources are stored as keyed 64-bit
// hashes, so their length costs nothing and the rows do not name anybody.
class LogonThrottle {
public:
    struct Options {
        int failuresBeforeDelay = 3;
        std::chrono::milliseconds step{250};
        std::chrono::milliseconds max{3000};
        std::chrono::seconds forget{std::chrono::minutes(15)};
    };

    // `secret` keys the hashes; every instance of a data source must use the
    // same (its key file's pepper).
    LogonThrottle(Options options, const std::array<unsigned char, 32>& secret);

    // Whether an attempt for `who` from `source` is to be refused unchecked.
    Result<bool> tooSoon(Connection& db, const std::string& who, const std::string& source) const;
    // An attempt was refused: one more failure, a longer delay.
    Status failed(Connection& db, const std::string& who, const std::string& source);
    // An attempt was accepted: the name's failures, and the source's for the
    // name, are forgiven; other sources' stay.
    Status succeeded(Connection& db, const std::string& who, const std::string& source);

private:
    std::string key(const std::string& who, const std::string* source) const;
    bool delayed(int64_t failures, double last, double now) const;

    Options options_;
    std::array<unsigned char, 16> hashKey_{};
    std::atomic<unsigned> failuresSincePrune_{0};
};

}  // namespace kest
