#include "service/KeyCounter.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_set>
#include <vector>

#include "service/Errors.h"
#include "service/EventLog.h"
#include "service/KeyBlocks.h"
#include "service/NameText.h"
#include "service/Schema.h"
#include "service/Sql.h"
#include "service/Transaction.h"

namespace kest {

Result<int64_t> storedCounter(Connection& db, const std::string& keyField, bool lock) {
    const bool locking = lock && onPostgres(db);
    for (int pass = 0;; ++pass) {
        int64_t counter = 0;
        bool found = false;
        Sql sql(db);
        sql << "SELECT " << quoteIdent("Next") << " FROM " << quoteIdent(kKeysTable) << " WHERE "
            << quoteIdent("KeyField") << " = ";
        sql.value(Value(keyField)) << (locking ? " FOR UPDATE" : "");
        KEST_TRY(sql.query([&](const RowView& row) {
            found = true;
            if (!row.isNull(0))
                counter = row.getInt(0);
        }));
        if (found || !locking || pass > 0)
            return counter;
        // No row to lock yet: made here, or by whoever is faster.
        Sql make(db);
        make << "INSERT INTO " << quoteIdent(kKeysTable) << " (" << quoteIdent("KeyField") << ", "
             << quoteIdent("Next") << ") VALUES (";
        make.value(Value(keyField)) << ", 1) ON CONFLICT DO NOTHING";
        KEST_TRY(make.execute());
    }
}

namespace {

Status storeCounter(Connection& db, const std::string& keyField, int64_t next) {
    int64_t changed = 0;
    Value stored(static_cast<int32_t>(std::min(next, kKeyLimit)));
    {
        Sql sql(db);
        sql << "UPDATE " << quoteIdent(kKeysTable) << " SET " << quoteIdent("Next") << " = ";
        sql.value(stored) << " WHERE " << quoteIdent("KeyField") << " = ";
        sql.value(Value(keyField));
        KEST_TRY(sql.execute(&changed));
    }
    if (changed > 0)
        return okStatus();
    Sql sql(db);
    sql << "INSERT INTO " << quoteIdent(kKeysTable) << " (" << quoteIdent("KeyField") << ", "
        << quoteIdent("Next") << ") VALUES (";
    sql.value(Value(keyField)) << ", ";
    sql.value(stored) << ")";
    return sql.execute();
}

// The lowest key at or above `from` (and below the limit) of every table
// that uses that key field; nullopt when there is none. One index seek each.
Result<std::optional<int64_t>> lowestKeyFrom(Connection& db, std::string_view keyField,
                                             int64_t from) {
    std::optional<int64_t> lowest;
    for (const TableDef* t : tablesWithKey(keyField)) {
        const std::string k = quoteIdent(t->key().name);
        Sql sql(db);
        sql << "SELECT MIN(" << k << ") FROM " << quoteIdent(t->name) << " WHERE " << k << " >= ";
        sql.value(Value(static_cast<int32_t>(from))) << " AND " << k << " < ";
        sql.value(Value(static_cast<int32_t>(kKeyLimit)));
        KEST_TRY(sql.query([&](const RowView& row) {
            if (!row.isNull(0))
                lowest = std::min(lowest.value_or(INT64_MAX),
                                  static_cast<int64_t>(std::floor(row.getDouble(0))));
        }));
    }
    return lowest;
}

// The end of the run of held keys that starts at `from`, in the table of the
// key field where that run is: the first key above it is free there. A scan
// of the key's index from `from`, needed only where keys were written past
// the counter or the counter came round from the top.
Result<int64_t> endOfRun(Connection& db, std::string_view keyField, int64_t from) {
    int64_t end = from;
    for (const TableDef* t : tablesWithKey(keyField)) {
        const std::string k = quoteIdent(t->key().name);
        const std::string table = quoteIdent(t->name);
        Sql sql(db);
        sql << "SELECT MIN(a." << k << ") FROM " << table << " a WHERE a." << k << " >= ";
        sql.value(Value(static_cast<int32_t>(from))) << " AND a." << k << " < ";
        sql.value(Value(static_cast<int32_t>(kKeyLimit)))
            << " AND NOT EXISTS (SELECT 1 FROM " << table << " b WHERE b." << k << " = a." << k
            << " + 1)";
        KEST_TRY(sql.query([&](const RowView& row) {
            if (!row.isNull(0))
                end = std::max(end, static_cast<int64_t>(std::floor(row.getDouble(0))) + 1);
        }));
    }
    return end;
}

std::string describeStored(const RowView& row, int column) {
    if (column < 0 || row.isNull(column))
        return "a record without a name";
    std::string text(row.getText(column));
    return "'" + shownName(text) + "'";
}

// The field that names a record for an administrator, if the table has one.
const FieldDef* namingField(const TableDef& t) {
    for (std::string_view n : {"Name", "Item", "Description", "Text", "Type"}) {
        if (const FieldDef* f = t.field(n))
            return f;
    }
    return nullptr;
}

struct Broken {
    int64_t rid;
    std::string was;   // the stored key as text, or "empty"
    std::string what;  // the record's name, for the event
};

// The records whose key breaks the rule, in row order.
Result<std::vector<Broken>> brokenKeys(Connection& db, const TableDef& t) {
    const std::string& key = t.key().name;
    const FieldDef* naming = namingField(t);
    auto broken = [&](const RowView& row) {
        std::string was = row.isNull(1) ? std::string("empty") : std::string(row.getText(1));
        return Broken{row.getInt(0), shownName(was), describeStored(row, naming ? 2 : -1)};
    };
    auto select = [&](Sql& sql) -> Sql& {
        sql << "SELECT " << kRid << ", " << quoteIdent(key);
        if (naming)
            sql << ", " << quoteIdent(naming->name);
        return sql << " FROM " << quoteIdent(t.name);
    };
    // The keys in key order, read from the key's index and the table: a
    // duplicate is then next to the record it repeats. The first record of a
    // key, by row, keeps it, as in a scan by row.
    std::vector<Broken> found;
    bool ordered = true;
    {
        std::optional<int64_t> previous;
        int64_t previousRid = 0;
        Sql sql(db);
        select(sql) << " ORDER BY " << quoteIdent(key) << ", " << kRid;
        KEST_TRY(sql.query([&](const RowView& row) {
            if (!validKey(row, 1)) {
                found.push_back(broken(row));
                return;
            }
            const int64_t k = row.getInt(1);
            const int64_t rid = row.getInt(0);
            // Keys stored as text sort apart from the whole numbers they read
            // as: then the order tells nothing.
            if (previous && (k < *previous || (k == *previous && rid < previousRid)))
                ordered = false;
            else if (previous && k == *previous)
                found.push_back(broken(row));
            previous = k;
            previousRid = rid;
        }));
    }
    if (!ordered) {
        found.clear();
        std::unordered_set<int64_t> seen;
        Sql sql(db);
        select(sql) << " ORDER BY " << kRid;
        KEST_TRY(sql.query([&](const RowView& row) {
            if (!validKey(row, 1) || !seen.insert(row.getInt(1)).second)
                found.push_back(broken(row));
        }));
    }
    std::sort(found.begin(), found.end(),
              [](const Broken& a, const Broken& b) { return a.rid < b.rid; });
    return found;
}

}  // namespace

Result<KeyRange> takeCounterKeys(Connection& db, const std::string& keyField, int64_t count) {
    KEST_ASSIGN_OR_RETURN(const int64_t counter, storedCounter(db, keyField, true));
    // The last key a range may hold is kKeyLimit - 2, so that the counter
    // after it still fits a 32-bit field.
    constexpr int64_t kEnd = kKeyLimit - 1;
    int64_t candidate = std::max<int64_t>(counter, 1);
    bool cameRound = false;
    for (;;) {
        if (candidate >= kEnd) {
            // Keys run up to the top by records since deleted, or by one
            // stray key, start again from the bottom, passing over those held.
            if (cameRound)
                return fail(err::kStorage, "the identifiers of " + keyField +
                                               " are exhausted (every key from 1 to " +
                                               std::to_string(kEnd - 1) + " is taken)");
            cameRound = true;
            candidate = 1;
        }
        KEST_ASSIGN_OR_RETURN(const std::optional<int64_t> held,
                              lowestKeyFrom(db, keyField, candidate));
        if (!held || *held > candidate) {
            const int64_t end =
                std::min({candidate + std::max<int64_t>(count, 1), held.value_or(kEnd), kEnd});
            KEST_TRY(storeCounter(db, keyField, end));
            return KeyRange{static_cast<int32_t>(candidate), end - candidate};
        }
        KEST_ASSIGN_OR_RETURN(candidate, endOfRun(db, keyField, candidate));
    }
}

Result<int32_t> takeKeys(Connection& db, const std::string& keyField) {
    if (KeyBlocks* blocks = db.keyBlocks(); blocks != nullptr && onPostgres(db)) {
        if (auto key = blocks->take(keyField))
            return static_cast<int32_t>(*key);
    }
    KEST_ASSIGN_OR_RETURN(const KeyRange range, takeCounterKeys(db, keyField, 1));
    return range.first;
}

Result<std::optional<int64_t>> insertRecord(Connection& db, const TableDef& t,
                                            std::span<const FieldDef* const> fields,
                                            std::span<Value> values, bool freshKey) {
    std::size_t keyColumn = 0;
    while (keyColumn < fields.size() && fields[keyColumn] != &t.key())
        ++keyColumn;
    // Every key a caller may write is passed over at most once; a stranger
    // cannot write more keys than a batch may hold, but the bound keeps a
    // broken counter from looping.
    for (int attempt = 0; attempt < 100000; ++attempt) {
        if (freshKey) {
            KEST_ASSIGN_OR_RETURN(const int32_t key, takeKeys(db, t.key().name));
            values[keyColumn] = Value(key);
        }
        Sql sql(db);
        sql << "INSERT INTO " << quoteIdent(t.name) << " (";
        for (std::size_t c = 0; c < fields.size(); ++c) {
            sql << (c == 0 ? "" : ", ");
            sql.name(fields[c]->name);
        }
        sql << ") VALUES (";
        for (std::size_t c = 0; c < fields.size(); ++c) {
            sql << (c == 0 ? "" : ", ");
            sql.value(values[c]);
        }
        sql << ") ON CONFLICT (" << quoteIdent(t.key().name) << ") DO NOTHING";
        int64_t changed = 0;
        KEST_TRY(sql.execute(&changed));
        if (changed > 0)
            return std::optional<int64_t>(values[keyColumn].asInt());
        if (!freshKey)
            return std::optional<int64_t>();
    }
    return fail(err::kStorage, "no free key of " + t.key().name + " could be found");
}

Status prepareKeys(Connection& db, const std::string& keyField, int64_t count) {
    KeyBlocks* blocks = db.keyBlocks();
    if (blocks == nullptr || count <= 0 || !onPostgres(db) || blocks->has(keyField, count))
        return okStatus();
    const int64_t size = std::max(count, kKeyBlock);
    KEST_ASSIGN_OR_RETURN(const KeyRange range, inTransaction<KeyRange>(db, [&] {
                              return takeCounterKeys(db, keyField, size);
                          }));
    // A shorter range, between keys already held, serves for now; the
    // transaction takes the rest one by one.
    blocks->put(keyField, range.first, range.count);
    return okStatus();
}

Status keepCounterAbove(Connection& db, const std::string& keyField, int64_t key) {
    if (KeyBlocks* blocks = db.keyBlocks())
        blocks->written(keyField, key);
    KEST_ASSIGN_OR_RETURN(const int64_t counter, storedCounter(db, keyField, true));
    if (counter > key)
        return okStatus();
    return storeCounter(db, keyField, key + 1);
}

Status checkKeyValue(const Value& key, const std::string& record) {
    if (key.asInt() <= 0 || key.asInt() >= kKeyLimit - 1)
        return fail(err::kBadArgument, record + ": a key must be a whole number from 1 to " +
                                           std::to_string(kKeyLimit - 2));
    return okStatus();
}

bool validKey(const RowView& row, int column) {
    if (row.isNull(column))
        return false;
    // Stored as the whole number itself: a fraction, or a text that merely
    // starts with digits, would read as a key it does not hold.
    const int64_t k = row.getInt(column);
    return k > 0 && k < kKeyLimit - 1 && row.getText(column) == std::to_string(k);
}

std::string keyIndexName(const TableDef& t) {
    return "ux_" + t.name + "_" + t.key().name;
}

Status ensureKeyIndex(Connection& db, const TableDef& t) {
    const std::string name = keyIndexName(t);
    KEST_ASSIGN_OR_RETURN(const bool present, databaseHas(db, DatabaseObject::Index, name));
    if (present)
        return okStatus();
    return db.execute("CREATE UNIQUE INDEX " + quoteIdent(name) + " ON " + quoteIdent(t.name) +
                      " (" + quoteIdent(t.key().name) + ")");
}

Result<int32_t> repairKeys(Connection& db, const TableDef& t) {
    const std::string& key = t.key().name;
    KEST_ASSIGN_OR_RETURN(std::vector<Broken> broken, brokenKeys(db, t));
    // Two instances that repair one table take turns through its key counter,
    // the second scanning again what the first left. The first scan takes no
    // lock: it nearly always finds nothing.
    if (!broken.empty() && onPostgres(db)) {
        KEST_TRY(storedCounter(db, key, true));
        KEST_ASSIGN_OR_RETURN(broken, brokenKeys(db, t));
    }
    std::vector<std::string> repaired;
    KeyRange range;
    for (const Broken& b : broken) {
        if (range.count == 0) {
            const auto left = static_cast<int64_t>(broken.size() - repaired.size());
            KEST_ASSIGN_OR_RETURN(range, takeCounterKeys(db, key, left));
        }
        Sql sql(db);
        sql << "UPDATE " << quoteIdent(t.name) << " SET " << quoteIdent(key) << " = ";
        sql.value(Value(range.first)) << " WHERE " << kRid << " = ";
        sql.value(ridValue(b.rid));
        KEST_TRY(sql.execute());
        repaired.push_back(t.name + ": " + b.what + " had " + key + " " + b.was + ", now " +
                           std::to_string(range.first));
        ++range.first;
        --range.count;
    }
    // Once no two records share a key, the database keeps it so; the events
    // come after, since the event table's own index may have been missing.
    KEST_TRY(ensureKeyIndex(db, t));
    for (const std::string& text : repaired)
        KEST_TRY(addEvent(db, "Identifier repaired", kEventIdRepaired, text));
    return static_cast<int32_t>(broken.size());
}

}  // namespace kest
