/*
 * Writes rows to the Events table and passes each written event to an optional process-wide
 * journal. addEvents takes every key first, through eventKeys, then inserts in multi-row
 * statements. Rows whose key was already taken are skipped and then inserted again one by one
 * under fresh keys. Each written event goes to journalEvent, which formats it as JSON and holds it
 * per connection in thread-local storage. journalSettled then hands it to the sink if the
 * transaction committed, or drops it if not. UnknownNameEvents throttles one kind of event on top
 * of addEvent.
 */
#include "service/EventLog.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "service/KeyBlocks.h"
#include "service/KeyCounter.h"
#include "service/NameText.h"
#include "service/Schema.h"
#include "service/Sql.h"
#include "service/Transaction.h"

namespace kest {

std::string boundedText(std::string text, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the cut
        // always falls before a lead byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        // The cut comes at the start of character limit + 1: with limit 3, "abcd" gives "abc ...
        // (cut)", while "abc" is returned unchanged.
        if (chars++ == limit) {
            text.resize(i);
            return text + " ... (cut)";
        }
    }
    return text;
}

namespace {

// The keys of `n` events: from the connection's block when it holds them
// all, else `n` consecutive ones from the counter.
Result<std::vector<int32_t>> eventKeys(Connection& db, std::size_t n) {
    const std::string field = "EventID";
    std::vector<int32_t> keys;
    keys.reserve(n);
    KeyBlocks* blocks = db.keyBlocks();
    // The block is used only on PostgreSQL and only when it can supply all n keys; otherwise every
    // key comes from the counter.
    if (blocks != nullptr && onPostgres(db) && blocks->has(field, static_cast<int64_t>(n))) {
        while (keys.size() < n) {
            KEST_ASSIGN_OR_RETURN(const int32_t key, takeKeys(db, field));
            keys.push_back(key);
        }
        return keys;
    }
    // A range may hold fewer keys than asked for, so the loop asks again for the rest until n keys
    // are collected.
    while (keys.size() < n) {
        KEST_ASSIGN_OR_RETURN(const KeyRange range,
                              takeCounterKeys(db, field, static_cast<int64_t>(n - keys.size())));
        for (int64_t i = 0; i < range.count; ++i)
            keys.push_back(range.first + static_cast<int32_t>(i));
    }
    return keys;
}

}  // namespace

namespace {

// Guards journalSink; journalOn is atomic and is read without it.
std::mutex journalMutex;
// A shared_ptr, so journalSettled can copy it under the lock and call it outside the lock, while a
// concurrent setEventJournal cannot destroy the function during a call.
std::shared_ptr<const std::function<void(const std::string&)>>
    journalSink;  // GUARDED_BY(journalMutex)
// Lets journalEvent skip all formatting, without taking the lock, while no sink is set.
std::atomic<bool> journalOn{false};
// Lines of transactions still open, by connection: each thread runs its own.
thread_local std::map<const Connection*, std::vector<std::string>> journalPending;

// Escapes only quotes, backslashes and control bytes; all other bytes, UTF-8 included, pass
// through unchanged.
void jsonString(std::string& out, std::string_view s) {
    out += '"';
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    out += '"';
}

}  // namespace

void setEventJournal(std::function<void(const std::string& line)> sink) {
    std::lock_guard lock(journalMutex);
    journalOn = static_cast<bool>(sink);
    journalSink =
        sink ? std::make_shared<const std::function<void(const std::string&)>>(std::move(sink))
             : nullptr;
}

// If journaling is switched on partway through a transaction, only the events written after that
// point are held.
void journalEvent(Connection& db, int32_t id, Date date, const EventEntry& e) {
    if (!journalOn)
        return;
    std::string line = "{\"event\":" + std::to_string(id) + ",\"date\":";
    jsonString(line, formatSortableDate(date));
    line += ",\"code\":" + std::to_string(e.code) + ",\"type\":";
    jsonString(line, boundedText(e.type, 64));
    line += ",\"text\":";
    jsonString(line, boundedText(e.text, kEventTextLimit));
    // operator[] creates the connection's list on its first event.
    journalPending[&db].push_back(line + "}");
}

// The held lines are removed either way; only a committed transaction passes them on.
void journalSettled(Connection& db, bool committed) {
    auto it = journalPending.find(&db);
    if (it == journalPending.end())
        return;
    std::vector<std::string> lines = std::move(it->second);
    journalPending.erase(it);
    if (!committed)
        return;
    std::shared_ptr<const std::function<void(const std::string&)>> sink;
    {
        std::lock_guard lock(journalMutex);
        sink = journalSink;
    }
    // If the sink was cleared between the write and the commit, the held lines are dropped.
    if (sink)
        for (const std::string& line : lines)
            (*sink)(line);
}

Status addEvent(Connection& db, std::string_view type, int32_t code, const std::string& text) {
    return addEvents(db, {EventEntry{std::string(type), code, text}});
}

Status addEvents(Connection& db, const std::vector<EventEntry>& events) {
    if (events.empty())
        return okStatus();
    // All keys are taken before any insert, so the key path does not depend on how many chunks
    // follow.
    KEST_ASSIGN_OR_RETURN(const std::vector<int32_t> keys, eventKeys(db, events.size()));
    // A single timestamp, so every event of the batch carries the same date.
    const Value now(nowDate());
    // Rows per statement: few statements for a large batch, and well within
    // the parameters a statement may have.
    constexpr std::size_t kRows = 200;
    // Resolved once, on the first call, and kept for every later call.
    static const TableDef& table = *findTable("Events");
    static const std::array<const FieldDef*, 5> fields{&table.key(), table.field("Type"),
                                                       table.field("Date"), table.field("Code"),
                                                       table.field("Text")};
    // Starts as the planned keys; an entry changes only when its row had to be inserted again
    // under a new key.
    std::vector<int32_t> written = keys;
    // With 450 events the chunks are 0–199, 200–399 and 400–449.
    for (std::size_t from = 0; from < events.size(); from += kRows) {
        const std::size_t to = std::min(events.size(), from + kRows);
        Sql sql(db);
        sql << "INSERT INTO " << quoteIdent("Events") << " (" << quoteIdent("EventID") << ", "
            << quoteIdent("Type") << ", " << quoteIdent("Date") << ", " << quoteIdent("Code")
            << ", " << quoteIdent("Text") << ") VALUES ";
        for (std::size_t i = from; i < to; ++i) {
            const EventEntry& e = events[i];
            sql << (i == from ? "(" : ", (");
            sql.value(Value(keys[i])) << ", ";
            sql.value(Value(boundedText(e.type, 64))) << ", ";
            sql.value(now) << ", ";
            sql.value(Value(e.code)) << ", ";
            sql.value(Value(boundedText(e.text, kEventTextLimit))) << ")";
        }
        // A key a caller wrote into the range meanwhile is passed over: its
        // event goes in again under a fresh key.
        sql << " ON CONFLICT (" << quoteIdent("EventID") << ") DO NOTHING RETURNING "
            << quoteIdent("EventID");
        // Holds the keys that RETURNING reports as inserted; a row skipped on conflict does not
        // appear.
        std::unordered_set<int64_t> stored;
        KEST_TRY(sql.query([&](const RowView& row) { stored.insert(row.getInt(0)); }));
        // stored does not grow inside this loop, so the loop is skipped only when every row of the
        // chunk was stored.
        for (std::size_t i = from; i < to && stored.size() < to - from; ++i) {
            if (stored.count(keys[i]) != 0)
                continue;
            const EventEntry& e = events[i];
            // The key is left empty here; insertRecord supplies the fresh key it returns.
            std::array<Value, 5> values{Value(), Value(boundedText(e.type, 64)), now, Value(e.code),
                                        Value(boundedText(e.text, kEventTextLimit))};
            KEST_ASSIGN_OR_RETURN(const std::optional<int64_t> key,
                                  insertRecord(db, table, fields, values, true));
            written[i] = static_cast<int32_t>(key.value_or(0));
        }
    }
    // Journaled only after every chunk succeeded, each event under the key it was actually written
    // with.
    for (std::size_t i = 0; i < events.size(); ++i)
        journalEvent(db, written[i], now.asDate(), events[i]);
    return okStatus();
}

Status UnknownNameEvents::failed(Connection& db, const std::string& typedName) {
    const auto now = std::chrono::steady_clock::now();
    // written_ starts empty, so the first failure is always written. With a 60 s period, failures
    // 10 s and 20 s after a written one are counted, and a failure at 70 s is written with "(and 2
    // more ...)".
    if (written_ && now - *written_ < period_) {
        ++unwritten_;
        return okStatus();
    }
    std::string text = "Logon failed for unknown user " + shownName(typedName);
    if (unwritten_ > 0)
        text += " (and " + std::to_string(unwritten_) +
                " more failed logons for unknown names since the last such event)";
    KEST_TRY(inTransaction<Unit>(
        db, [&] { return addEvent(db, "Logon failed", kEventLogonFailed, text); }));
    // The time and the count are reset only after the transaction succeeds; if it fails, the count
    // is kept and the next call tries to write again.
    written_ = now;
    unwritten_ = 0;
    return okStatus();
}

}  // namespace kest
