#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Connection.h"
#include "Result.h"

namespace kest {

// Event codes, one per kind of event the service records.
constexpr int32_t kEventLogon = 1;
constexpr int32_t kEventLogonFailed = 2;
constexpr int32_t kEventPasswordChanged = 3;
constexpr int32_t kEventIdRepaired = 4;
constexpr int32_t kEventBatchUpdate = 5;  // older logs: one event per batch
constexpr int32_t kEventRecordAdded = 6;
constexpr int32_t kEventRecordChanged = 7;
constexpr int32_t kEventRecordDeleted = 8;
constexpr int32_t kEventRightsWidened = 9;
constexpr int32_t kEventEventsDeleted = 10;
constexpr int32_t kEventEventsPurged = 11;

// An event's text is cut beyond this many characters, marked as cut.
constexpr std::size_t kEventTextLimit = 4000;

struct EventEntry {
    std::string type;
    int32_t code = 0;
    std::string text;
};

// `text` cut after `limit` characters, never inside one, and marked " ... (cut)".
std::string boundedText(std::string text, std::size_t limit);

// Writes one event, dated now, under a key of its own. Call inside a
// transaction: the key is taken from the event counter.
Status addEvent(Connection& db, std::string_view type, int32_t code, const std::string& text);
// Writes the events, all dated now, under keys of their own, a great many
// in a few statements. Call inside a transaction; on PostgreSQL prepare
// their keys (prepareKeys) before it, or they come from the counter.
Status addEvents(Connection& db, const std::vector<EventEntry>& events);

// For log collectors: `sink` receives each event the service records, once
// the transaction that wrote it has committed, as one line of JSON
// {"event":id,"date":"yyyy-mm-dd hh:nn:ss","code":n,"type":"...","text":"..."}
// without its line end. Process-wide; an empty sink ends it. `sink` must not
// write events itself.
void setEventJournal(std::function<void(const std::string& line)> sink);
// What addEvents calls for each event it wrote on `db`.
void journalEvent(Connection& db, int32_t id, Date date, const EventEntry& e);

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
