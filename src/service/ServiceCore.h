#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Result.h"
#include "TableParts.h"
#include "recordset/Recordset.h"

namespace kest {

struct TableDef;
class RowView;
class Connection;
class Every;

struct LogonReply {
    int32_t result = 0;   // 0, -1, -2 or n > 0
    RecordsetPtr record;  // the user's record on a logon, else null
    std::string ticket;   // the session's ticket on a logon, else empty
};

struct ChangeReply {
    int32_t result = 0;   // -1, 0, -3 or -4
    RecordsetPtr record;  // the fresh record after a change, else null
    std::string ticket;   // a full session's ticket after a change, else empty
};

struct ServiceOptions {
    // A session ends after this long without a call.
    std::chrono::seconds sessionIdle{std::chrono::hours(8)};
    // Failed logons for one name before the answers start to slow down, and
    // the growth and the ceiling of that delay.
    int failuresBeforeDelay = 3;
    std::chrono::milliseconds delayStep{250};
    std::chrono::milliseconds delayMax{3000};
    // Failures older than this count no more (LogonThrottle).
    std::chrono::seconds forgetFailures{std::chrono::minutes(15)};
    // Failed logons for names that are no user's are written as one event
    // per this period, the later ones counted in the next.
    std::chrono::seconds unknownNameEvents{60};
    // Connections per PostgreSQL data source, for administrative calls that
    // run side by side; more calls wait for one. SQLite always has one.
    int connections = 8;
    // For tests: wraps every connection the service opens on a data source
    // (after its schema is brought up to date), to inject storage faults.
    std::function<std::unique_ptr<Connection>(std::unique_ptr<Connection>)> wrapConnection;
    // How often the event logs of the opened data sources are cut to what
    // their retention option keeps (Retention.h); 0 never.
    std::chrono::milliseconds purgeEvery{std::chrono::minutes(10)};
};

// The business-rules service proper: the rules, the sessions and the storage
// of every data source in one data folder. Both the in-process object and the
// network server call it. Thread-safe: logons and password changes on one
// data source are serialised; administrative calls each take a connection of
// the data source's own (one for SQLite, so they take turns there) and run
// side by side on PostgreSQL. Data sources are opened on first use.
//
// Guessing: after a name's failures have earned a delay, an attempt for that
// name that comes sooner (by ValidLogon or ChangePassword) from a source that
// has failed for it is refused without its password being checked, so the
// guesses of a name are checked one after another at the current delay,
// while its owner, from a source that has not guessed, is checked at once
// (see LogonThrottle).
//
// Tickets name their data source ("<dsn>/<random>"), so that operations that
// take no data-source argument (PasswordCode) find it, and so that any service
// instance on the same database accepts them. Every operation that takes a
// ticket checks it: no or an expired session is err::kNotLoggedOn, a session
// restricted after an expired password allows only changePassword
// (err::kPasswordChangeRequired), a user whose Security is not 8
// err::kAccessDenied.
class ServiceCore {
public:
    explicit ServiceCore(std::filesystem::path dataDir, ServiceOptions options = {});
    ~ServiceCore();
    ServiceCore(const ServiceCore&) = delete;
    ServiceCore& operator=(const ServiceCore&) = delete;

    const std::filesystem::path& dataDir() const { return dataDir_; }

    // With `partRows` and `part`, every `partRows` records go to `part` while
    // the reading goes on (the first with room for the whole table), and the
    // result holds the records after the last part; `cancel` ends the read at
    // the next part with err::kCancelled.
    Result<RecordsetPtr> getTable(const std::string& ticket, const std::string& dsn,
                                  const std::string& table, std::size_t partRows = 0,
                                  const TablePart& part = {}, ReadCancel* cancel = nullptr);
    // The same table in its wire form, written straight from the stored
    // rows: what a server sends, without building the Recordset first.
    // With `partRows` and `part`, every `partRows` rows go to `part` as a
    // wire form of their own while the reading goes on, and the result holds
    // the rows after the last part: a caller can send a part while the next
    // is read. A failure after some parts means the parts are void too.
    // When `part` answers false, nobody takes the table any more: the rest
    // is only read through, and the result is void.
    Result<std::string> getTableWire(const std::string& ticket, const std::string& dsn,
                                     const std::string& table, std::size_t partRows = 0,
                                     const std::function<bool(std::string)>& part = {});
    // Applies the pending records of `rs` atomically; on success settles `rs`
    // in place and returns the number of records written.
    Result<int32_t> updateRS(const std::string& ticket, const std::string& dsn, Recordset& rs,
                             const std::string& table);
    // The same for a recordset that `decode` makes only once the caller is
    // known to be an administrator of `dsn`, so that a stranger's bytes are
    // never decoded; the recordset stays its caller's.
    Result<int32_t> updateRS(const std::string& ticket, const std::string& dsn,
                             const std::string& table,
                             const std::function<Result<Recordset*>()>& decode);
    Result<int32_t> getUniqueID(const std::string& ticket, const std::string& dsn,
                                const std::string& keyField);
    Result<int32_t> validateID(const std::string& ticket, const std::string& dsn,
                               const std::string& keyField, const std::string& table);
    // `source` names where the attempt comes from (the caller's address),
    // for the throttle; callers in this process share kLocalSource.
    static constexpr const char* kLocalSource = "local";
    Result<LogonReply> validLogon(const std::string& dsn, const std::string& userName,
                                  const std::string& password,
                                  const std::string& source = kLocalSource);
    Result<ChangeReply> changePassword(const std::string& ticket, const std::string& dsn,
                                       const Recordset& userRecord, const std::string& oldPassword,
                                       const std::string& newPassword,
                                       const std::string& source = kLocalSource);
    Result<double> passwordCode(const std::string& ticket, const std::string& password,
                                double moment);
    // Whether `ticket` is a live session of an administrator on `dsn` (the
    // ticket's own data source when empty): what a server asks before it
    // reads or decodes more of a request than a stranger may send.
    Status checkAdministrator(const std::string& ticket, const std::string& dsn);
    // Removes the events of `dsn` that its retention option no longer
    // keeps, as the service does on its own every purgeEvery; how many.
    Result<int64_t> purgeEvents(const std::string& dsn);

    // An opened data source: its connections, key and logon throttle
    // (ServiceDataSource.h).
    class DataSource;

private:
    Result<DataSource*> open(const std::string& dsn);
    // The start of an administrative operation: the data source, a
    // connection of its own for the call, the administrator whose session the ticket is, and the
    // definition of `table` when one is named (an unknown name is an error).
    struct AdminCall;
    Result<AdminCall> administratorCall(const std::string& ticket, const std::string& dsn,
                                        const std::string* table = nullptr);
    // Checks the session and the name, then hands the table's definition
    // and row count to `start` and its rows, in stored order, to `onRow`.
    using TableStart = std::function<void(const TableDef&, int64_t rows)>;
    Status readTable(const std::string& ticket, const std::string& dsn, const std::string& table,
                     const TableStart& start, const std::function<void(const RowView&)>& onRow);

    std::filesystem::path dataDir_;
    ServiceOptions options_;
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<DataSource>> sources_;  // by lower-case name
    std::unique_ptr<Every> purger_;  // last: stopped before the data sources go
};

}  // namespace kest
