#include "service/KeyCounter.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <vector>

#include "service/Errors.h"
#include "service/EventLog.h"
#include "service/KeyBlocks.h"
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

// The largest key of every table that uses that key field (0 when none).
Result<int64_t> largestKey(Connection& db, std::string_view keyField) {
    int64_t largest = 0;
    for (const TableDef* t : tablesWithKey(keyField)) {
        Sql sql(db);
        sql << "SELECT MAX(" << quoteIdent(t->key().name) << ") FROM " << quoteIdent(t->name);
        KEST_TRY(sql.query([&](const RowView& row) {
            if (!row.isNull(0))
                largest = std::max(largest, row.getInt(0));
        }));
    }
    return largest;
}

struct Broken {
    int64_t rid;
    std::optional<int64_t> oldKey;
};

// The records whose key is missing, not positive or a repeat, in row order.
Result<std::vector<Broken>> brokenKeys(Connection& db, const TableDef& t) {
    const std::string& key = t.key().name;
    // The keys in key order, read from the key's index alone: a duplicate is
    // then next to the record it repeats, and the table's pages (a million
    // events) need not be read. The first record of a key, by row, keeps it,
    // as in a scan by row.
    std::vector<Broken> broken;
    bool ordered = true;
    {
        std::optional<int64_t> previous;
        int64_t previousRid = 0;
        Sql sql(db);
        sql << "SELECT " << kRid << ", " << quoteIdent(key) << " FROM " << quoteIdent(t.name)
            << " ORDER BY " << quoteIdent(key) << ", " << kRid;
        KEST_TRY(sql.query([&](const RowView& row) {
            auto k = readKey(row, 1);
            if (!k || *k <= 0) {
                broken.push_back({row.getInt(0), k});
                return;
            }
            const int64_t rid = row.getInt(0);
            // Keys stored as text or fractions sort apart from the whole
            // numbers they read as: then the order tells nothing.
            if (previous && (*k < *previous || (*k == *previous && rid < previousRid)))
                ordered = false;
            else if (previous && *k == *previous)
                broken.push_back({rid, k});
            previous = k;
            previousRid = rid;
        }));
    }
    if (!ordered) {
        broken.clear();
        std::unordered_set<int64_t> seen;
        Sql sql(db);
        sql << "SELECT " << kRid << ", " << quoteIdent(key) << " FROM " << quoteIdent(t.name)
            << " ORDER BY " << kRid;
        KEST_TRY(sql.query([&](const RowView& row) {
            auto k = readKey(row, 1);
            if (!k || *k <= 0 || !seen.insert(*k).second)
                broken.push_back({row.getInt(0), k});
        }));
    }
    std::sort(broken.begin(), broken.end(),
              [](const Broken& a, const Broken& b) { return a.rid < b.rid; });
    return broken;
}

}  // namespace

Result<int32_t> takeCounterKeys(Connection& db, const std::string& keyField, int64_t count) {
    KEST_ASSIGN_OR_RETURN(const int64_t counter, storedCounter(db, keyField, true));
    KEST_ASSIGN_OR_RETURN(const int64_t largest, largestKey(db, keyField));
    int64_t next = std::max({counter, largest + 1, int64_t{1}});
    // A counter run up to the limit by keys since deleted starts again above
    // the largest key there is.
    if (next + count >= kKeyLimit)
        next = std::max(largest + 1, int64_t{1});
    if (next + count >= kKeyLimit)
        return fail(err::kStorage, "the identifiers of " + keyField +
                                       " are exhausted (the next would pass " +
                                       std::to_string(kKeyLimit - 1) + ")");
    KEST_TRY(storeCounter(db, keyField, next + count));
    return static_cast<int32_t>(next);
}

Result<int32_t> takeKeys(Connection& db, const std::string& keyField, int64_t count) {
    if (KeyBlocks* blocks = db.keyBlocks(); blocks != nullptr && count == 1 && onPostgres(db)) {
        if (auto key = blocks->take(keyField))
            return static_cast<int32_t>(*key);
    }
    return takeCounterKeys(db, keyField, count);
}

Status prepareKeys(Connection& db, const std::string& keyField, int64_t count) {
    KeyBlocks* blocks = db.keyBlocks();
    if (blocks == nullptr || count <= 0 || !onPostgres(db) || blocks->has(keyField, count))
        return okStatus();
    const int64_t size = std::max(count, kKeyBlock);
    KEST_ASSIGN_OR_RETURN(const int32_t first, inTransaction<int32_t>(db, [&] {
                              return takeCounterKeys(db, keyField, size);
                          }));
    blocks->put(keyField, first, size);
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
    if (broken.empty())
        return 0;
    KEST_ASSIGN_OR_RETURN(int32_t next, takeKeys(db, key, static_cast<int64_t>(broken.size())));
    for (const Broken& b : broken) {
        Sql sql(db);
        sql << "UPDATE " << quoteIdent(t.name) << " SET " << quoteIdent(key) << " = ";
        sql.value(Value(next)) << " WHERE " << kRid << " = ";
        sql.value(ridValue(b.rid));
        KEST_TRY(sql.execute());
        std::string was = b.oldKey ? std::to_string(*b.oldKey) : std::string("empty");
        KEST_TRY(addEvent(db, "Identifier repaired", kEventIdRepaired,
                          t.name + ": the record in row " + std::to_string(b.rid) + " had " + key +
                              " " + was + ", now " + std::to_string(next)));
        ++next;
    }
    return static_cast<int32_t>(broken.size());
}

}  // namespace kest
