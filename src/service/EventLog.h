#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Connection.h"
#include "Result.h"

namespace kest {

// Event codes, one per kind of event the service records.
constexpr int32_t kEventLogon = 1;
constexpr int32_t kEventLogonFailed = 2;
constexpr int32_t kEventPasswordChanged = 3;
constexpr int32_t kEventIdRepaired = 4;
constexpr int32_t kEventBatchUpdate = 5;

// Writes one event, dated now, under a key of its own. Call inside a
// transaction: the key is taken from the event counter.
Status addEvent(Connection& db, std::string_view type, int32_t code, const std::string& text);

// Failed logons for names that are no user's, written as at most one event
// per `period`, the ones in between counted in the next: junk names must not
// flood the event log. Not thread-safe: its owner's lock guards it.
class UnknownNameEvents {
public:
    explicit UnknownNameEvents(std::chrono::seconds period) : period_(period) {}
    // Writes the event of a failed logon for `typedName` in a transaction of
    // its own on `db`, or counts it for the next one.
    Status failed(Connection& db, const std::string& typedName);

private:
    std::chrono::seconds period_;
    int64_t unwritten_ = 0;
    std::optional<std::chrono::steady_clock::time_point> written_;
};

}  // namespace kest
