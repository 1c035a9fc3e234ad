/*
 * Answers the remote calls of the logon service: it opens each data source on first use and keeps
 * it open, then serves table reads, key requests, logons, password changes, batch saves and event
 * purges against it. open caches one DataSource per lower-cased name under mutex_, migrating the
 * database and loading the key file before it builds the connection pool. Most administrative
 * calls go through administratorCall, which opens the source, leases a connection, requires an
 * administrator's ticket and resolves the table name through findTable. Each public method runs
 * its body inside guarded, and an optional Every thread purges old events from every opened
 * source.
 */
#include "service/ServiceCore.h"

#include <algorithm>
#include <iostream>
#include <utility>
#include <vector>

#include "recordset/Wire.h"
#include "service/Audit.h"
#include "service/Batch.h"
#include "service/ConnectionPool.h"
#include "service/DataSources.h"
#include "service/Errors.h"
#include "service/KeyCounter.h"
#include "service/Logon.h"
#include "service/NameText.h"
#include "service/PasswordChange.h"
#include "service/Retention.h"
#include "service/Schema.h"
#include "service/ServiceDataSource.h"
#include "service/Sessions.h"
#include "service/Sql.h"
#include "service/Storage.h"
#include "service/Transaction.h"
#include "service/UserStore.h"

namespace kest {

ServiceCore::ServiceCore(std::filesystem::path dataDir, ServiceOptions options)
    : dataDir_(std::move(dataDir)), options_(options) {
    // A purgeEvery of zero or less means no purger thread is started.
    if (options_.purgeEvery.count() > 0)
        purger_ = std::make_unique<Every>(options_.purgeEvery, [this] {
            // The names are copied under mutex_ and the lock is released before any purge, because
            // purgeEvents reaches open, which takes mutex_ itself.
            std::vector<std::string> opened;
            {
                std::lock_guard lock(mutex_);
                for (const auto& [id, ds] : sources_)
                    opened.push_back(ds->name);
            }
            // A source whose purge fails is reported on standard error, and the remaining sources
            // are still purged.
            for (const std::string& dsn : opened)
                if (auto purged = purgeEvents(dsn); !purged.ok())
                    std::cerr << "kestlogon: purging the events of " << dsn << ": "
                              << purged.error().description << std::endl;
        });
}

// Destroying purger_ stops its thread and waits for any run in progress to end.
ServiceCore::~ServiceCore() = default;

Result<ServiceCore::DataSource*> ServiceCore::open(const std::string& dsn) {
    std::lock_guard lock(mutex_);
    // Names differing only in case share one entry: "Main" and "main" both map to "main".
    std::string id = lower(dsn);
    // An opened source is returned as it is; its configuration, schema and key are read only on
    // the first call.
    if (auto it = sources_.find(id); it != sources_.end())
        return it->second.get();
    // What went wrong names files of this server: it goes to the server's
    // log, and the caller hears only that the data source cannot be used.
    auto refuse = [&](const Error& e) -> Error {
        std::cerr << "kestlogon: data source " << shownName(dsn) << ": " << e.description
                  << std::endl;
        if (e.number == err::kUnknownDataSource)
            return fail(e.number, "'" + shownName(dsn) + "' is not a data source of this server");
        return fail(e.number, "the data source " + shownName(dsn) +
                                  " cannot be opened on this server; its log says why");
    };
    // The steps run in order: find the entry, open storage, migrate, load the key. Migration runs
    // on the first connection before the pool exists, so every later connection meets the current
    // schema.
    auto config = findDataSource(dataDir_, dsn);
    if (!config.ok())
        return refuse(config.error());
    const DataSourceConfig& c = config.value();
    auto db = openStorage(dataDir_, c, false);
    if (!db.ok())
        return refuse(db.error());
    Status migrated = migrate(*db.value());
    if (!migrated.ok())
        return refuse(migrated.error());
    auto key = loadKeyFile(resolvePath(dataDir_, c.keyFile));
    if (!key.ok())
        return refuse(key.error());
    auto ds = std::make_unique<DataSource>(options_, key.value());
    ds->name = c.name;
    // An SQLite source gets one connection at most, since its writer holds the whole database;
    // other drivers take options_.connections.
    const int limit = c.driver == "sqlite" ? 1 : options_.connections;
    // The directory, the entry and the wrapper are captured by value, so the pool can open more
    // connections later without reading this object's members.
    auto opener = [dataDir = dataDir_, c,
                   wrap = options_.wrapConnection]() -> Result<std::unique_ptr<Connection>> {
        KEST_ASSIGN_OR_RETURN(auto opened, openStorage(dataDir, c, false));
        return wrap ? wrap(std::move(opened)) : std::move(opened);
    };
    // The connection already opened and migrated becomes the pool's first, wrapped the same way
    // the opener wraps later ones.
    std::unique_ptr<Connection> first = std::move(db.value());
    if (options_.wrapConnection)
        first = options_.wrapConnection(std::move(first));
    ds->pool = std::make_unique<ConnectionPool>(std::move(first), opener, limit);
    DataSource* raw = ds.get();
    // Stored only once every step has succeeded, so a failed open leaves no entry and the next
    // call tries again from the start.
    sources_.emplace(id, std::move(ds));
    return raw;
}

// What an administrative call holds: its source, a leased connection that lives as long as this
// struct, the administrator's row and, when the call names one, the table.
struct ServiceCore::AdminCall {
    DataSource* ds = nullptr;
    ConnectionPool::Lease db;
    UserRow admin;
    const TableDef* table = nullptr;
};

// Order matters: the ticket is checked before the table name is looked up, so a caller without
// rights hears nothing about which tables exist. A null `table` leaves call.table null.
Result<ServiceCore::AdminCall> ServiceCore::administratorCall(const std::string& ticket,
                                                              const std::string& dsn,
                                                              const std::string* table) {
    AdminCall call;
    KEST_ASSIGN_OR_RETURN(call.ds, open(dsn));
    KEST_ASSIGN_OR_RETURN(call.db, call.ds->pool->acquire());
    KEST_ASSIGN_OR_RETURN(
        call.admin, requireAdministrator(*call.db, call.ds->name, ticket, options_.sessionIdle));
    if (table != nullptr) {
        call.table = findTable(*table);
        if (call.table == nullptr)
            return fail(err::kUnknownTable, "'" + *table + "' is not a table of " + call.ds->name);
    }
    return call;
}

// start runs once, with the table and its row count, before any row reaches onRow. Rows come in
// _rid order, the order they were stored, whatever their keys; _rid itself is not selected.
Status ServiceCore::readTable(const std::string& ticket, const std::string& dsn,
                              const std::string& table, const TableStart& start,
                              const std::function<void(const RowView&)>& onRow) {
    KEST_ASSIGN_OR_RETURN(AdminCall call, administratorCall(ticket, dsn, &table));
    const TableDef* t = call.table;
    Connection& db = *call.db;
    int64_t rows = 0;
    {
        Sql count(db);
        count << "SELECT COUNT(*) FROM " << quoteIdent(t->name);
        KEST_TRY(count.query([&](const RowView& row) { rows = row.getInt(0); }));
    }
    start(*t, rows);
    Sql sql(db);
    sql << "SELECT ";
    for (std::size_t i = 0; i < t->fields.size(); ++i) {
        sql << (i == 0 ? "" : ", ");
        sql.name(t->fields[i].name);
    }
    sql << " FROM " << quoteIdent(t->name) << " ORDER BY " << kRid;
    return sql.query(onRow);
}

Result<RecordsetPtr> ServiceCore::getTable(const std::string& ticket, const std::string& dsn,
                                           const std::string& table, std::size_t partRows,
                                           const TablePart& part, ReadCancel* cancel) {
    // The only way out of a read in the middle of its rows; the statement
    // and the connection are given back on the way.
    struct Stopped {};
    try {
        return guarded<RecordsetPtr>([&]() -> Result<RecordsetPtr> {
            // An empty table still gets the recordset made in start, so an empty recordset is
            // returned rather than a null one.
            RecordsetPtr rs;
            std::vector<ValueType> types;
            const std::vector<FieldDef>* fields = nullptr;
            int columns = 0;
            std::size_t record = 0;
            int64_t left = 0;
            // Parts are sent only when a callback and a positive part size are both given;
            // otherwise the whole table comes back as one recordset.
            const bool inParts = part && partRows > 0;
            KEST_TRY(readTable(
                ticket, dsn, table,
                [&](const TableDef& t, int64_t rows) {
                    fields = &t.fields;
                    rs = std::make_shared<Recordset>(t.fields);
                    rs->reserve(static_cast<std::size_t>(rows));
                    left = rows;
                    for (const FieldDef& f : t.fields)
                        types.push_back(f.type);
                    columns = static_cast<int>(types.size());
                },
                [&](const RowView& row) {
                    // A full part is handed over and an empty recordset takes its place. The last
                    // part is returned rather than passed on: with 10 rows and parts of 4, part
                    // receives rows 1–4 and 5–8, and the result holds rows 9 and 10.
                    if (inParts && record == partRows) {
                        rs->MoveFirst();
                        part(std::exchange(rs, std::make_shared<Recordset>(*fields)));
                        // Cancellation is checked only between parts, so a whole part is always
                        // delivered first.
                        if (cancel && cancel->cancelled())
                            throw Stopped{};
                        // `left` counts the rows still to come, so each new recordset reserves at
                        // most one part: with 10 rows and parts of 4 it reserves 10, then 4, then
                        // 2.
                        left -= static_cast<int64_t>(record);
                        rs->reserve(static_cast<std::size_t>(
                            std::clamp<int64_t>(left, 0, static_cast<int64_t>(partRows))));
                        record = 0;
                    }
                    rs->appendRecord();
                    for (int c = 0; c < columns; ++c)
                        rs->cellRef(record, c) =
                            readCell(row, c, types[static_cast<std::size_t>(c)]);
                    ++record;
                }));
            rs->MoveFirst();
            return rs;
        });
    } catch (const Stopped&) {
        return fail(err::kCancelled, "the table " + table + " was read in part only");
    }
}

// Unlike getTable, a part callback returning false stops delivery: the remaining rows are still
// read from the statement but ignored.
Result<std::string> ServiceCore::getTableWire(const std::string& ticket, const std::string& dsn,
                                              const std::string& table, std::size_t partRows,
                                              const std::function<bool(std::string)>& part) {
    return guarded<std::string>([&]() -> Result<std::string> {
        std::unique_ptr<WireTableWriter> writer;
        std::vector<ValueType> types;
        const std::vector<FieldDef>* fields = nullptr;
        std::size_t inPart = 0;
        bool wanted = true;
        KEST_TRY(readTable(
            ticket, dsn, table,
            [&](const TableDef& t, int64_t rows) {
                fields = &t.fields;
                // The first writer is sized for at most one part and later ones for partRows each;
                // only the last part may hold fewer rows.
                if (part && partRows > 0)
                    rows = std::min<int64_t>(rows, static_cast<int64_t>(partRows));
                writer =
                    std::make_unique<WireTableWriter>(t.fields, static_cast<std::size_t>(rows));
                for (const FieldDef& f : t.fields)
                    types.push_back(f.type);
            },
            [&](const RowView& row) {
                if (!wanted)
                    return;
                if (part && partRows > 0 && inPart == partRows) {
                    if (!(wanted = part(writer->finish())))
                        return;
                    writer = std::make_unique<WireTableWriter>(*fields, partRows);
                    inPart = 0;
                }
                ++inPart;
                writer->addRow();
                for (int c = 0; c < static_cast<int>(types.size()); ++c)
                    writeCell(row, c, types[static_cast<std::size_t>(c)], *writer);
            }));
        return writer->finish();
    });
}

Result<int32_t> ServiceCore::getUniqueID(const std::string& ticket, const std::string& dsn,
                                         const std::string& keyField) {
    return guarded<int32_t>([&]() -> Result<int32_t> {
        KEST_ASSIGN_OR_RETURN(AdminCall call, administratorCall(ticket, dsn));
        // Letter case of keyField does not matter; a name that keys no table is refused.
        auto tables = tablesWithKey(keyField);
        if (tables.empty())
            return fail(err::kUnknownField,
                        "'" + keyField + "' is not the key field of any table of " + call.ds->name);
        // The spelling from the schema is used, so "userid" and "UserID" draw from the same
        // counter in _Keys.
        const std::string canonical = tables.front()->key().name;
        Connection& db = *call.db;
        return inTransaction<int32_t>(db, [&] { return takeKeys(db, canonical); });
    });
}

Result<int32_t> ServiceCore::validateID(const std::string& ticket, const std::string& dsn,
                                        const std::string& keyField, const std::string& table) {
    return guarded<int32_t>([&]() -> Result<int32_t> {
        KEST_ASSIGN_OR_RETURN(AdminCall call, administratorCall(ticket, dsn, &table));
        const TableDef& t = *call.table;
        // The key field must be the named table's own, compared ignoring case; the message names
        // the right one.
        if (!equalNoCase(keyField, t.key().name))
            return fail(err::kUnknownField, "'" + keyField + "' is not the key field of " + t.name +
                                                " (that is " + t.key().name + ")");
        Connection& db = *call.db;
        // repairKeys runs inside a transaction of its own, and its number is passed back as the
        // call's result.
        return inTransaction<int32_t>(db, [&] { return repairKeys(db, t); });
    });
}

Result<LogonReply> ServiceCore::validLogon(const std::string& dsn, const std::string& userName,
                                           const std::string& password, const std::string& source) {
    return guarded<LogonReply>([&]() -> Result<LogonReply> {
        // A logon carries no ticket, so open is the only step before logOn, which gets the whole
        // DataSource.
        KEST_ASSIGN_OR_RETURN(DataSource * ds, open(dsn));
        return logOn(*ds, options_, userName, password, source);
    });
}

Result<ChangeReply> ServiceCore::changePassword(const std::string& ticket, const std::string& dsn,
                                                const Recordset& record,
                                                const std::string& oldPassword,
                                                const std::string& newPassword,
                                                const std::string& source) {
    return guarded<ChangeReply>([&]() -> Result<ChangeReply> {
        KEST_ASSIGN_OR_RETURN(DataSource * ds, open(dsn));
        // Taken before leasing a connection and held for the whole change, so password changes on
        // one data source run one at a time.
        std::lock_guard lock(ds->mutex);
        KEST_ASSIGN_OR_RETURN(auto db, ds->pool->acquire());
        return kest::changePassword(*ds, *db, options_, ticket, record, oldPassword, newPassword,
                                    source);
    });
}

Result<int32_t> ServiceCore::updateRS(const std::string& ticket, const std::string& dsn,
                                      Recordset& rs, const std::string& table) {
    // The already decoded recordset goes through the decoding overload as a decode step that just
    // returns it.
    return updateRS(ticket, dsn, table, [&]() -> Result<Recordset*> { return &rs; });
}

Result<int32_t> ServiceCore::updateRS(const std::string& ticket, const std::string& dsn,
                                      const std::string& table,
                                      const std::function<Result<Recordset*>()>& decode) {
    return guarded<int32_t>([&]() -> Result<int32_t> {
        KEST_ASSIGN_OR_RETURN(AdminCall call, administratorCall(ticket, dsn, &table));
        // decode runs only after the administrator check and table lookup, so a body sent by a
        // caller without rights is never decoded.
        KEST_ASSIGN_OR_RETURN(Recordset* const decoded, decode());
        Recordset& rs = *decoded;
        KEST_ASSIGN_OR_RETURN(BatchPlan plan, planBatch(*call.table, rs));
        // A recordset with nothing pending writes nothing and opens no transaction.
        if (plan.pending.empty())
            return 0;
        Connection& db = *call.db;
        const std::string admin = call.admin.displayName();
        const auto fresh = std::count_if(plan.pending.begin(), plan.pending.end(),
                                         [](const PendingRecord& p) { return p.freshKey; });
        // Keys for new records and for the audit events are prepared outside the write
        // transaction: as many as there are fresh records, and the most events the batch can
        // write.
        KEST_TRY(prepareKeys(db, plan.table->key().name, fresh));
        KEST_TRY(prepareKeys(db, "EventID", BatchAudit::eventsAtMost(plan)));
        KEST_ASSIGN_OR_RETURN(const BatchWritten written, inTransaction<BatchWritten>(db, [&] {
                                  return applyBatch(db, plan, admin);
                              }));
        // Only now, with the batch stored, does the recordset learn its new keys.
        const int kc = static_cast<int>(plan.keyColumn);
        for (const auto& [index, key] : written.freshKeys)
            rs.cellRef(index, kc) = Value(key).convertTo(rs.fieldDefs()[plan.keyColumn].type);
        rs.settle();
        // The number of records written, as applyBatch counted them.
        return written.records;
    });
}

Result<double> ServiceCore::passwordCode(const std::string& ticket, const std::string& password,
                                         double moment) {
    return guarded<double>([&]() -> Result<double> {
        // The data source comes from the ticket itself; a ticket with none is treated as no
        // session.
        const std::string dsn = ticketDsn(ticket);
        if (dsn.empty())
            return fail(err::kNotLoggedOn, "no session; log on first");
        KeyMaterial key;
        {
            // The braces end the AdminCall, and with it its lease, before the slow hash; only the
            // copied key is kept.
            KEST_ASSIGN_OR_RETURN(AdminCall call, administratorCall(ticket, dsn));
            key = call.ds->key;
        }
        // The moment is checked only after the caller has proved administrator rights, and is
        // rounded to whole seconds before hashing.
        if (!isDateInRange(moment))
            return fail(err::kBadArgument, "the moment of the password change is not a valid date");
        // The hash is the slow part; it needs no lock.
        return kest::passwordCode(key, normalisePassword(password), roundToSecond(Date{moment}));
    });
}

Result<int64_t> ServiceCore::purgeEvents(const std::string& dsn) {
    return guarded<int64_t>([&]() -> Result<int64_t> {
        KEST_ASSIGN_OR_RETURN(DataSource * ds, open(dsn));
        // purgeOldEvents leases its own connection for each slice rather than holding one for the
        // whole purge.
        return purgeOldEvents(*ds->pool);
    });
}

Status ServiceCore::checkAdministrator(const std::string& ticket, const std::string& dsn) {
    return guarded<Unit>([&]() -> Status {
        // An empty dsn means the data source the ticket belongs to.
        const std::string own = dsn.empty() ? ticketDsn(ticket) : dsn;
        if (own.empty())
            return fail(err::kNotLoggedOn, "no session; log on first");
        KEST_TRY(administratorCall(ticket, own));
        return okStatus();
    });
}

}  // namespace kest
