#pragma once

#include <climits>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "Connection.h"
#include "Result.h"

namespace kest {

struct TableDef;
struct FieldDef;

// Keys stay below this, so that the counter's next value still fits a 32-bit field.
constexpr int64_t kKeyLimit = INT32_MAX;

// The counter of a key field in the keys table. With `lock`, on PostgreSQL,
// its row stays locked until the transaction ends: whoever hands out or
// passes keys of that field waits for this transaction, and then sees what it
// wrote. (On SQLite the transaction's write lock already covers it.)
Result<int64_t> storedCounter(Connection& db, const std::string& keyField, bool lock);

// Consecutive keys first .. first + count - 1.
struct KeyRange {
    int32_t first = 0;
    int64_t count = 0;
};

// Reserves up to `count` consecutive keys that no record holds, at least one:
// from the counter up, passing over keys written by other means, and from
// the bottom again once the top is reached. Fails only when every key is
// taken. Call inside a transaction: the counter and the tables are read and
// the counter written under the counter's lock, so that ranges taken by any
// number of instances never overlap.
Result<KeyRange> takeCounterKeys(Connection& db, const std::string& keyField, int64_t count);

// One key: on PostgreSQL from the blocks of the connection's data source
// (KeyBlocks) when one is at hand; else from the counter.
Result<int32_t> takeKeys(Connection& db, const std::string& keyField);

// Inserts one record of `t` whose cells `values` go to `fields` (the key
// among them). A fresh key is taken for it when `freshKey`, and a key that a
// caller wrote in the meantime is passed over for the next; else the key is
// the caller's, and nullopt says that a record already holds it. Relies on
// the unique index of the table's key (ensureKeyIndex), which decides even
// between transactions that have not committed yet.
Result<std::optional<int64_t>> insertRecord(Connection& db, const TableDef& t,
                                            std::span<const FieldDef* const> fields,
                                            std::span<Value> values, bool freshKey);

// Keys on PostgreSQL are taken this many at a time into a block.
constexpr int64_t kKeyBlock = 32;

// Outside a transaction: makes sure `count` keys of the field are at hand in
// the connection's block, taking a block from the counter in a transaction of
// its own when they are not. Then the caller's transaction does not hold the
// counter row while it works, and writers of other rows do not wait.
Status prepareKeys(Connection& db, const std::string& keyField, int64_t count);

// Keeps the counter above a key written by other means than takeKeys, and
// drops a block that holds it.
Status keepCounterAbove(Connection& db, const std::string& keyField, int64_t key);

// The counter must be able to pass every key, or one key at the top would
// end the issuing of keys for good. `record` names the record in the error.
Status checkKeyValue(const Value& key, const std::string& record);

// Whether a stored key keeps the rule that checkKeyValue sets for new ones.
bool validKey(const RowView& row, int column);

// Gives every record of `t` whose key is missing, outside 1 .. kKeyLimit - 2,
// not a whole number or a repeat a fresh key, each with an event naming the
// record and both keys, then makes sure of the key's unique index; returns
// how many. Call inside a transaction.
Result<int32_t> repairKeys(Connection& db, const TableDef& t);

// Creates the unique index of `t`'s key when it is missing. It fails while
// two records share a key: repairKeys comes first.
Status ensureKeyIndex(Connection& db, const TableDef& t);

// The name of that index.
std::string keyIndexName(const TableDef& t);

}  // namespace kest
