#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Connection.h"
#include "Result.h"
#include "Schema.h"
#include "recordset/Recordset.h"

namespace kest {

// One pending record of a batch, its cells converted to the schema's types.
struct PendingRecord {
    std::size_t index = 0;    // in the recordset
    std::size_t ordinal = 0;  // 1-based among the pending records
    RecordStatus status = RecordStatus::Unmodified;
    bool freshKey = false;  // a new record whose key the service hands out
    std::vector<Value> values;
    std::vector<Value> originals;
};

// What a batch on one table will write, checked and converted.
struct BatchPlan {
    const TableDef* table = nullptr;
    std::vector<const FieldDef*> target;    // the table's field of each column
    std::size_t keyColumn = 0;              // the column of the table's key
    std::optional<std::size_t> nameColumn;  // Users.Name, whose rule the service checks
    std::vector<PendingRecord> pending;
};

// Checks that every field of `rs` is one of `t`'s and that its key field is
// among them, and converts every pending cell to its field's type: a wrong
// type fails the batch before anything is written. Reads no database.
Result<BatchPlan> planBatch(const TableDef& t, const Recordset& rs);

// Each writes one pending record of `plan`, with the service's checks (the
// key, the optimistic comparison with the originals, the Users rules). They
// REQUIRE: inside the batch's transaction, after lockBatch on PostgreSQL.
// applyInsert sets a fresh key in `p` and returns the key written;
// applyUpdate returns whether it wrote (a record whose cells are unchanged
// writes nothing).
Result<int64_t> applyInsert(Connection& db, const BatchPlan& plan, PendingRecord& p);
Result<bool> applyUpdate(Connection& db, const BatchPlan& plan, const PendingRecord& p);
Status applyDelete(Connection& db, const BatchPlan& plan, const PendingRecord& p);

// PostgreSQL only. Locks what the batch will touch before it touches
// anything, so that two batches wait for each other at most once and never
// in a circle. REQUIRES: inside the batch's transaction.
Status lockBatch(Connection& db, const BatchPlan& plan);

struct BatchWritten {
    int32_t records = 0;                                     // inserted, updated and deleted
    std::vector<std::pair<std::size_t, int32_t>> freshKeys;  // record index, key handed out
};

// Writes the whole plan and its event, naming `admin` as its author. Starts
// from the plan as made, so that a transaction run again writes the same.
// REQUIRES: inside one transaction, which the caller rolls back on failure.
Result<BatchWritten> applyBatch(Connection& db, BatchPlan& plan, const std::string& admin);

}  // namespace kest
