#pragma once

#include <climits>
#include <cstdint>
#include <string>

#include "Connection.h"
#include "Result.h"

namespace kest {

struct TableDef;

// Keys stay below this, so that the counter's next value still fits a 32-bit field.
constexpr int64_t kKeyLimit = INT32_MAX;

// The counter of a key field in the keys table. With `lock`, on PostgreSQL,
// its row stays locked until the transaction ends: whoever hands out or
// passes keys of that field waits for this transaction, and then sees what it
// wrote. (On SQLite the transaction's write lock already covers it.)
Result<int64_t> storedCounter(Connection& db, const std::string& keyField, bool lock);

// Reserves `count` consecutive keys and returns the first. Call inside a
// transaction: the counter and the tables are read and the counter written
// under the counter's lock.
Result<int32_t> takeCounterKeys(Connection& db, const std::string& keyField, int64_t count);

// On PostgreSQL, a single key comes from the blocks of the connection's data
// source (KeyBlocks) when one is at hand; else as takeCounterKeys.
Result<int32_t> takeKeys(Connection& db, const std::string& keyField, int64_t count = 1);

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

// Gives every record of `t` whose key is missing, not positive or a repeat a
// fresh key, each with an event; returns how many. Call inside a transaction.
Result<int32_t> repairKeys(Connection& db, const TableDef& t);

}  // namespace kest
