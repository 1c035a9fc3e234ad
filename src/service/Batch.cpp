#include "service/Batch.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "service/Audit.h"
#include "service/Errors.h"
#include "service/KeyCounter.h"
#include "service/Sql.h"
#include "service/UserStore.h"

namespace kest {

namespace {

Value normalised(const Value& v) {
    return v.isEmpty() ? Value::null() : v;
}

// A NaN would be stored as NULL (a blank password, in Users.Password), an
// infinity is no number a field means, and a date outside the range of dates
// would make its table unreadable for every client.
Value finite(Value v) {
    if (v.type() == ValueType::Double && !std::isfinite(v.asDouble()))
        throw ConversionError("not a finite number");
    if (v.type() == ValueType::Date)
        (void)v.toDate();
    return v;
}

std::string describeRecord(const TableDef& t, const Value& key, std::size_t ordinal) {
    if (key.isBlank())
        return "new record " + std::to_string(ordinal) + " of the batch in " + t.name;
    return "record " + t.key().name + " = " + key.toText() + " in " + t.name;
}

// Prefixes a storage failure with what the service was doing.
Error storageFailure(const Error& e, const std::string& doing) {
    return Error{e.number, "while " + doing + ": " + e.description};
}

// After a write that touched no row: the record is gone, or it changed.
Error notApplied(Connection& db, const TableDef& t, const Value& key, const std::string& record) {
    int64_t n = 0;
    Sql sql(db);
    sql << "SELECT COUNT(*) FROM " << quoteIdent(t.name) << " WHERE " << quoteIdent(t.key().name)
        << " = ";
    sql.value(key);
    Status counted = sql.query([&](const RowView& row) { n = row.getInt(0); });
    if (!counted.ok())
        return counted.error();
    if (n == 0)
        return fail(err::kRecordGone, record + " no longer exists");
    return fail(err::kConflict, record + " was changed by someone else");
}

// "{1,2,3}": keys as one array parameter, for PostgreSQL.
std::string keyArray(const std::vector<int64_t>& keys, std::size_t from, std::size_t count) {
    std::string out = "{";
    for (std::size_t i = from; i < std::min(keys.size(), from + count); ++i) {
        out += i == from ? "" : ",";
        out += std::to_string(keys[i]);
    }
    return out + "}";
}

}  // namespace

Result<BatchPlan> planBatch(const TableDef& t, const Recordset& rs) {
    BatchPlan plan;
    plan.table = &t;
    const auto& defs = rs.fieldDefs();
    const std::size_t columns = defs.size();
    std::optional<std::size_t> keyColumn;
    for (std::size_t c = 0; c < columns; ++c) {
        const FieldDef* f = t.field(defs[c].name);
        if (f == nullptr)
            return fail(err::kUnknownField, "'" + defs[c].name + "' is not a field of " + t.name);
        if (std::find(plan.target.begin(), plan.target.end(), f) != plan.target.end())
            return fail(err::kBadArgument,
                        "the field " + f->name + " appears twice in the recordset");
        plan.target.push_back(f);
        if (f == &t.key())
            keyColumn = c;
        if (t.name == "Users" && f->name == "Name")
            plan.nameColumn = c;
    }
    if (!keyColumn)
        return fail(err::kBadArgument,
                    "the recordset lacks " + t.name + "'s key field " + t.key().name);
    const std::size_t kc = plan.keyColumn = *keyColumn;
    const int keyIndex = static_cast<int>(kc);

    for (std::size_t r = 0; r < rs.size(); ++r) {
        RecordStatus st = rs.status(r);
        if (st == RecordStatus::Unmodified)
            continue;
        PendingRecord p;
        p.index = r;
        p.ordinal = plan.pending.size() + 1;
        p.status = st;
        p.freshKey = st == RecordStatus::New && normalised(rs.cell(r, keyIndex)).isNull();
        // A deletion needs only its key: the other cells are not sent.
        const bool keyOnly = st == RecordStatus::Deleted;
        for (std::size_t c = 0; c < columns; ++c) {
            const int ci = static_cast<int>(c);
            if (keyOnly && c != kc) {
                p.values.emplace_back();
                p.originals.emplace_back();
                continue;
            }
            const FieldDef& f = *plan.target[c];
            try {
                p.values.push_back(finite(normalised(rs.cell(r, ci)).convertTo(f.type)));
                p.originals.push_back(normalised(rs.original(r, ci)).convertTo(f.type));
            } catch (const ConversionError& e) {
                const Value shownKey = normalised(rs.original(r, keyIndex));
                return fail(err::kWrongType, describeRecord(t, shownKey, p.ordinal) +
                                                 ": the value of " + f.name +
                                                 " does not fit its type (" + e.what() + ")");
            }
        }
        plan.pending.push_back(std::move(p));
    }
    return plan;
}

Result<int64_t> applyInsert(Connection& db, const BatchPlan& plan, PendingRecord& p) {
    const TableDef& t = *plan.table;
    Value& key = p.values[plan.keyColumn];
    if (!p.freshKey)
        KEST_TRY(checkKeyValue(key, describeRecord(t, key, p.ordinal)));
    if (plan.nameColumn)
        KEST_TRY(checkUserName(db, p.values[*plan.nameColumn], std::nullopt,
                               describeRecord(t, key, p.ordinal)));
    auto written = insertRecord(db, t, plan.target, p.values, p.freshKey);
    const std::string rec = describeRecord(t, key, p.ordinal);
    if (!written.ok())
        return storageFailure(written.error(), "inserting " + rec);
    if (!written.value())
        return fail(err::kDuplicateKey, rec + ": another record already has that key");
    return *written.value();
}

Result<bool> applyUpdate(Connection& db, const BatchPlan& plan, const PendingRecord& p) {
    const TableDef& t = *plan.table;
    const std::size_t kc = plan.keyColumn;
    const Value& origKey = p.originals[kc];
    const std::string rec = describeRecord(t, origKey, p.ordinal);
    if (origKey.isNull())
        return fail(err::kBadArgument, rec + " has no key; repair the table's identifiers first");

    // Only the fields that changed, and only while each still holds the
    // value this recordset was read with.
    std::vector<std::size_t> changedColumns;
    for (std::size_t c = 0; c < plan.target.size(); ++c) {
        if (!(p.values[c] == p.originals[c]))
            changedColumns.push_back(c);
    }
    if (changedColumns.empty())
        return false;
    // A key names the record for good: sessions, password history and the
    // reserved account 1 hang on it.
    if (!(p.values[kc] == origKey))
        return fail(err::kBadArgument, rec + ": its key " + t.key().name +
                                           " cannot be changed (to " + p.values[kc].toText() + ")");
    if (plan.nameColumn && std::find(changedColumns.begin(), changedColumns.end(),
                                     *plan.nameColumn) != changedColumns.end())
        KEST_TRY(checkUserName(db, p.values[*plan.nameColumn],
                               static_cast<int64_t>(origKey.asInt()), rec));
    Sql sql(db);
    sql << "UPDATE " << quoteIdent(t.name) << " SET ";
    for (std::size_t i = 0; i < changedColumns.size(); ++i) {
        sql << (i == 0 ? "" : ", ");
        sql.name(plan.target[changedColumns[i]]->name) << " = ";
        sql.value(p.values[changedColumns[i]]);
    }
    sql << " WHERE " << quoteIdent(t.key().name) << " = ";
    sql.value(origKey);
    for (std::size_t c : changedColumns) {
        // Who saved last, and when, differ after every other save: compared,
        // they would refuse an edit of fields nobody else touched.
        if (isBookkeeping(plan.target[c]->name))
            continue;
        sql << " AND ";
        sql.nullSafeEquals(plan.target[c]->name, p.originals[c]);
    }
    int64_t changed = 0;
    Status done = sql.execute(&changed);
    if (!done.ok())
        return storageFailure(done.error(), "updating " + rec);
    if (changed == 0)
        return notApplied(db, t, origKey, rec);
    if (changed > 1)
        return fail(err::kConflict, rec + ": more than one stored record has that key");
    return true;
}

Status applyDelete(Connection& db, const BatchPlan& plan, const PendingRecord& p) {
    const TableDef& t = *plan.table;
    const bool users = t.name == "Users";
    const Value& origKey = p.originals[plan.keyColumn];
    // The record's description is built only for a failure: a batch may
    // delete a great many records.
    auto rec = [&] { return describeRecord(t, origKey, p.ordinal); };
    if (origKey.isNull())
        return fail(err::kBadArgument, rec() + " has no key; repair the table's identifiers first");
    if (users && origKey.asInt() == 1)
        return fail(err::kAccessDenied,
                    "user 1 is the administrator's account and cannot be deleted");
    if (users) {
        // What belongs to the user goes with it.
        for (std::string_view owned : {std::string_view("PasswordHistory"), kSessionsTable}) {
            Sql sql(db);
            sql << "DELETE FROM " << quoteIdent(owned) << " WHERE " << quoteIdent("UserID")
                << " = ";
            sql.value(origKey);
            KEST_TRY(sql.execute());
        }
    }
    Sql sql(db);
    sql << "DELETE FROM " << quoteIdent(t.name) << " WHERE " << quoteIdent(t.key().name) << " = ";
    sql.value(origKey);
    int64_t changed = 0;
    Status done = sql.execute(&changed);
    if (!done.ok())
        return storageFailure(done.error(), "deleting " + rec());
    if (changed == 0)
        return fail(err::kRecordGone, rec() + " no longer exists");
    if (changed > 1)
        return fail(err::kConflict, rec() + ": more than one stored record has that key");
    return okStatus();
}

// Locks, each kind in key order: the stored records the batch changes or
// deletes (a second batch on one of them then reads the first one's result,
// and its optimistic check refuses it), then the keys it gives new records
// (two batches adding one key take turns, the second finds the first's
// record), then the key counter when a given key could be the next one
// handed out.
Status lockBatch(Connection& db, const BatchPlan& plan) {
    const TableDef& t = *plan.table;
    std::vector<int64_t> stored, given;
    for (const PendingRecord& p : plan.pending) {
        const bool added = p.status == RecordStatus::New;
        const Value& key = added ? p.values[plan.keyColumn] : p.originals[plan.keyColumn];
        if (key.isNull() || key.asInt() <= 0)
            continue;
        (added ? given : stored).push_back(key.asInt());
    }
    for (auto* keys : {&stored, &given}) {
        std::sort(keys->begin(), keys->end());
        keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
    }
    // A lone stored record needs no lock in advance: its update or delete
    // waits for the row and then checks what the batch before it left, and
    // one row has no order to keep. A user's deletion first clears what
    // belongs to the user, so it locks the user's row before that.
    const bool lone = stored.size() == 1 && given.empty() && t.name != "Users";
    constexpr std::size_t kChunk = 5000;  // keys per statement
    for (std::size_t i = 0; !lone && i < stored.size(); i += kChunk) {
        Sql sql(db);
        sql << "SELECT 1 FROM " << quoteIdent(t.name) << " WHERE " << quoteIdent(t.key().name)
            << " = ANY(";
        sql.value(Value(keyArray(stored, i, kChunk)))
            << "::bigint[]) ORDER BY " << quoteIdent(t.key().name) << ", " << kRid << " FOR UPDATE";
        KEST_TRY(sql.execute());
    }
    if (given.empty())
        return okStatus();
    for (std::size_t i = 0; i < given.size(); i += kChunk) {
        Sql sql(db);
        sql << "SELECT pg_advisory_xact_lock(hashtext(";
        sql.value(Value(t.name)) << "), k) FROM (SELECT unnest(";
        sql.value(Value(keyArray(given, i, kChunk))) << "::integer[]) AS k ORDER BY 1) AS given";
        KEST_TRY(sql.execute());
    }
    KEST_ASSIGN_OR_RETURN(const int64_t counter, storedCounter(db, t.key().name, false));
    if (given.back() >= counter)
        KEST_TRY(storedCounter(db, t.key().name, true));
    return okStatus();
}

Result<BatchWritten> applyBatch(Connection& db, BatchPlan& plan, const std::string& admin) {
    const TableDef& t = *plan.table;
    for (PendingRecord& p : plan.pending) {
        if (p.freshKey)
            p.values[plan.keyColumn] = Value::null();
    }
    if (onPostgres(db))
        KEST_TRY(lockBatch(db, plan));
    BatchAudit audit(plan, admin);
    KEST_TRY(audit.readDeleted(db));
    BatchWritten written;
    int inserted = 0;
    int updated = 0;
    int deleted = 0;
    // Only keys the caller chose can pass the counter: those the service
    // hands out are below it already, and checking it for them would make
    // every adding batch wait on the counter's row in turn.
    int64_t largestGiven = 0;
    for (PendingRecord& p : plan.pending) {
        if (p.status == RecordStatus::New) {
            KEST_ASSIGN_OR_RETURN(const int64_t key, applyInsert(db, plan, p));
            if (p.freshKey)
                written.freshKeys.emplace_back(p.index, static_cast<int32_t>(key));
            else
                largestGiven = std::max(largestGiven, key);
            audit.added(p);
            ++inserted;
        } else if (p.status == RecordStatus::Deleted) {
            KEST_TRY(applyDelete(db, plan, p));
            audit.deleted(p);
            ++deleted;
        } else {
            KEST_ASSIGN_OR_RETURN(const bool wrote, applyUpdate(db, plan, p));
            audit.changed(p, wrote);
            updated += wrote ? 1 : 0;
        }
    }
    if (largestGiven > 0)
        KEST_TRY(keepCounterAbove(db, t.key().name, largestGiven));
    KEST_TRY(audit.write(db));
    written.records = inserted + updated + deleted;
    return written;
}

}  // namespace kest
