/*
 * Implements the Connection interface over libpq. connect opens the session and prepareSession
 * fixes its settings and schema. run sends each statement with text parameters, and keeps
 * statements that have parameters prepared, up to a cap. begin only marks a transaction as begun:
 * its BEGIN goes in one pipeline with the first statement, through execAfterBegin and pipelined,
 * or is sent alone by flushBegin before COPY. query streams parameterless plain reads through COPY
 * TO STDOUT, and a statement whose connection broke is sent again only when no open transaction is
 * lost. conn_, inTransaction_, beginPending_, prepared_ and transient_ are shared by all of these
 * methods.
 */
#include "service/PostgresConnection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>

#include <cctype>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "recordset/AsciiText.h"
#include "service/Errors.h"
#include "service/PostgresText.h"
#include "service/Schema.h"

namespace kest {

namespace {

// Every connection and statement failure in this driver is built here under err::kStorage.
Error storageError(std::string text) {
    return Error{err::kStorage, std::move(text)};
}

// Strips the trailing newlines and spaces libpq puts on its messages, so the message fits inside a
// longer sentence; e.g. "server closed the connection\n" becomes "server closed the connection". A
// null or all-blank message becomes "no reason given".
std::string lastLine(const char* message) {
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text.empty() ? "no reason given" : text;
}

// Owns one PGresult and clears it when it goes out of scope, so every early return in run and the
// COPY loops frees its result; copying is deleted so it is cleared exactly once.
class PgResult {
public:
    explicit PgResult(PGresult* r) : r_(r) {}
    ~PgResult() { PQclear(r_); }
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;
    PGresult* get() const { return r_; }

private:
    PGresult* r_;
};

// One row of a result, seen as a pg::TextRow; at() moves the same object from row to row, so run
// builds one view per result. The views getText returns point into the PGresult and last only as
// long as it does.
class PgRow final : public pg::TextRow {
public:
    // The column count is read once, since every row of a result has the same columns.
    PgRow(PGresult* r) : r_(r), columns_(PQnfields(r)) {}
    void at(int row) { row_ = row; }
    int columnCount() const override { return columns_; }
    bool isNull(int column) const override { return PQgetisnull(r_, row_, column) != 0; }
    std::string_view getText(int column) const override {
        return {PQgetvalue(r_, row_, column),
                static_cast<std::size_t>(PQgetlength(r_, row_, column))};
    }

private:
    PGresult* r_;
    int columns_;
    int row_ = 0;
};

}  // namespace

PostgresConnection::PostgresConnection(PostgresParams params) : params_(std::move(params)) {}

// A connection that failed or was lost has conn_ already null, so there is nothing to finish.
PostgresConnection::~PostgresConnection() {
    if (conn_ != nullptr)
        PQfinish(conn_);
}

// Gives the n-th placeholder in libpq's syntax, e.g. 3 gives "$3".
std::string PostgresConnection::param(int n) const {
    // Appended rather than "$" + ..., which GCC 12 at -O3 warns about falsely.
    std::string p = "$";
    p += std::to_string(n);
    return p;
}

// ping, reconnectIfBroken, execute, query and commit use this to decide whether to reopen, resend
// or give up.
bool PostgresConnection::broken() const {
    return conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK;
}

// Any old handle is closed and the transaction flag and prepared names are cleared, because
// prepared statements belong to the server session that is being replaced.
Status PostgresConnection::connect(bool createSchema) {
    if (conn_ != nullptr) {
        PQfinish(conn_);
        conn_ = nullptr;
    }
    inTransaction_ = false;
    prepared_.clear();
    std::vector<const char*> keys, values;
    // Empty values are left out, so libpq falls back to its own defaults and environment. The
    // stored pointers point into params_ and the locals below, all of which outlive
    // PQconnectdbParams.
    auto add = [&](const char* key, const std::string& value) {
        if (!value.empty()) {
            keys.push_back(key);
            values.push_back(value.c_str());
        }
    };
    // Every value must outlive the call: libpq reads them all at once.
    const bool bounded = params_.timeoutSeconds > 0;
    // E.g. timeoutSeconds 5 gives connect_timeout "5" and tcp_user_timeout "5000" (milliseconds);
    // timeoutSeconds 0 gives connect_timeout "10", and an empty tcp_user_timeout that add() leaves
    // out.
    const std::string timeout =
        std::to_string(bounded ? params_.timeoutSeconds : kConnectTimeoutSeconds);
    // A network that drops everything ends a bounded connection too, rather
    // than leaving it to wait for an acknowledgement that never comes.
    const std::string unacknowledged = bounded ? std::to_string(params_.timeoutSeconds * 1000) : "";
    const std::string application = "kestlogon";
    add("host", params_.host);
    add("port", params_.port);
    add("dbname", params_.dbname);
    add("user", params_.user);
    add("password", params_.password);
    add("sslmode", params_.sslMode);
    add("sslrootcert", params_.sslRootCert);
    add("connect_timeout", timeout);
    add("tcp_user_timeout", unacknowledged);
    add("application_name", application);
    // The null pair ends both arrays as PQconnectdbParams expects; its last argument 0 keeps
    // dbname from being read as a connection string.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn_ = PQconnectdbParams(keys.data(), values.data(), 0);
    // libpq returns a null handle only when it could not allocate one.
    if (conn_ == nullptr)
        return storageError("cannot connect to PostgreSQL: out of memory");
    // The failed handle is freed and conn_ cleared, so broken() stays true and a later
    // reconnectIfBroken goes through connect.
    if (PQstatus(conn_) != CONNECTION_OK) {
        std::string why = lastLine(PQerrorMessage(conn_));
        PQfinish(conn_);
        conn_ = nullptr;
        return storageError("cannot connect to the PostgreSQL database \"" + params_.dbname +
                            "\": " + why);
    }
    // Server notices, such as those from CREATE SCHEMA IF NOT EXISTS, are discarded instead of
    // being printed by libpq's default processor.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    return prepareSession(createSchema);
}

// set_config with false sets each value for the whole session, not just one transaction;
// reconnectIfBroken calls this again after a reset because a new session starts without them.
Status PostgresConnection::prepareSession(bool createSchema) {
    // A writer that waits longer than this for another has met a stuck one.
    // Numbers and dates are read as text: every digit of a double, whatever
    // the database or the role sets (before version 12 the default cut them
    // to 15), and dates in one style.
    KEST_TRY(
        run("SELECT set_config('lock_timeout', '30s', false), "
            "set_config('extra_float_digits', '3', false), "
            "set_config('DateStyle', 'ISO, YMD', false), "
            "set_config('IntervalStyle', 'postgres', false)",
            {}, nullptr, nullptr));
    // With no schema configured, the server's own search path is kept.
    if (params_.schema.empty())
        return okStatus();
    const std::string schema = quoteIdent(params_.schema);
    if (createSchema)
        KEST_TRY(run("CREATE SCHEMA IF NOT EXISTS " + schema, {}, nullptr, nullptr));
    bool found = false;
    // The schema name is bound as $1, so the existence check compares it with lower() rather than
    // splicing it into the SQL.
    Value name(params_.schema);
    KEST_TRY(run(
        "SELECT 1 FROM information_schema.schemata WHERE schema_name = lower($1)",
        std::span<const Value>(&name, 1), [&](const RowView&) { found = true; }, nullptr));
    // Checked after CREATE SCHEMA too, so a missing schema is reported here and not as a failure
    // of later statements.
    if (!found)
        return storageError("the PostgreSQL database \"" + params_.dbname + "\" has no schema \"" +
                            params_.schema + "\"");
    // Unqualified table names in later statements then resolve in this schema.
    return run("SET search_path TO " + schema, {}, nullptr, nullptr);
}

Status PostgresConnection::ping(std::chrono::milliseconds limit) {
    if (broken())
        return storageError("not connected to PostgreSQL");
    // Sent without waiting, and waited for here: a server that is stopped
    // but keeps its sockets (a frozen process) would hold a blocking call
    // for ever.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Any failure closes the connection: a query abandoned part way cannot be resumed, and a null
    // conn_ makes the next reconnectIfBroken open a fresh one.
    auto lost = [&](std::string why) {
        PQfinish(conn_);
        conn_ = nullptr;
        return storageError(std::move(why));
    };
    if (PQsendQuery(conn_, "SELECT 1") == 0)
        return lost(lastLine(PQerrorMessage(conn_)));
    // Each pass waits only for the time left. E.g. with a limit of 500 ms and 300 ms already
    // spent, poll waits at most 200 ms; once nothing is left it is not called and the wait counts
    // as a timeout. An EINTR goes round again with the time recomputed.
    while (PQisBusy(conn_) != 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd socket{PQsocket(conn_), POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&socket, 1, static_cast<int>(left.count())) : 0;
        if (ready == 0)
            return lost("PostgreSQL did not answer within " + std::to_string(limit.count()) +
                        " ms");
        if ((ready < 0 && errno != EINTR) || (ready > 0 && PQconsumeInput(conn_) == 0))
            return lost(lastLine(PQerrorMessage(conn_)));
    }
    std::string failed;
    // Results are read until libpq returns null, which the connection needs before it can take
    // another statement; only the first error is kept.
    while (PGresult* result = PQgetResult(conn_)) {
        if (PQresultStatus(result) != PGRES_TUPLES_OK && failed.empty())
            failed = lastLine(PQresultErrorMessage(result));
        PQclear(result);
    }
    // A connection that broke while its results were being read is also reported as lost.
    if (!failed.empty() || broken())
        return lost(failed.empty() ? lastLine(PQerrorMessage(conn_)) : failed);
    return okStatus();
}

Status PostgresConnection::reconnectIfBroken() {
    if (!broken())
        return okStatus();
    // Reopening here would hide the lost transaction and leave later statements running outside
    // it.
    if (inTransaction_) {
        // The server dropped the transaction with the connection.
        return storageError("the connection to PostgreSQL broke during a transaction");
    }
    // PQreset reopens with the same parameters; the prepared names are dropped because the new
    // session has none. If there is no handle or the reset fails, a full connect is used, without
    // creating the schema.
    if (conn_ != nullptr) {
        prepared_.clear();
        PQreset(conn_);
        if (PQstatus(conn_) == CONNECTION_OK) {
            PQsetNoticeProcessor(
                conn_, [](void*, const char*) {}, nullptr);
            return prepareSession(false);
        }
    }
    return connect(false);
}

Status PostgresConnection::run(std::string_view sql, std::span<const Value> params,
                               const std::function<void(const RowView&)>& onRow, int64_t* changed) {
    if (conn_ == nullptr)
        return storageError("not connected to PostgreSQL");
    // pg::texts fills `null` with one flag per parameter; a null parameter is passed to libpq as a
    // null pointer.
    std::vector<bool> null;
    auto text = pg::texts(params, null);
    if (!text.ok())
        return text.error();
    // The pointers point into the strings held by `text`, which live until run returns.
    std::vector<const char*> values(params.size());
    for (std::size_t i = 0; i < params.size(); ++i)
        values[i] = null[i] ? nullptr : text.value()[i].c_str();
    // The folded text is also the key in prepared_, so the same statement is found again however
    // its identifiers were quoted.
    const std::string statement = pg::foldIdentifiers(sql);
    const int count = static_cast<int>(params.size());
    PGresult* outcome = nullptr;
    // The first path sends a held-back BEGIN together with this statement. If prepared() fails to
    // prepare, it leaves the error in outcome and returns null, so the third branch is skipped and
    // that error is reported below.
    if (beginPending_) {
        outcome = execAfterBegin(statement, count, values.data());
    } else if (const std::string* name = prepared(statement, count, outcome)) {
        outcome = PQexecPrepared(conn_, name->c_str(), count, values.data(), nullptr, nullptr, 0);
    } else if (outcome == nullptr) {
        outcome = PQexecParams(conn_, statement.c_str(), count, nullptr, values.data(), nullptr,
                               nullptr, 0);
    }
    PgResult result(outcome);
    // A null result, from lost memory or a lost connection, counts as a fatal error;
    // statementFailed then reads the connection's own message.
    ExecStatusType status = result.get() ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        return statementFailed(result.get());
    // Rows are delivered only for a TUPLES_OK result; a command's result has none.
    if (onRow && status == PGRES_TUPLES_OK) {
        PgRow row(result.get());
        const int rows = PQntuples(result.get());
        for (int r = 0; r < rows; ++r) {
            row.at(r);
            onRow(row);
        }
    }
    if (changed != nullptr) {
        // PQcmdTuples gives the count as text, empty when the command reports none: "UPDATE 3"
        // gives 3, and BEGIN gives 0.
        const char* n = PQcmdTuples(result.get());
        *changed = n != nullptr && *n != '\0' ? std::atoll(n) : 0;
    }
    return okStatus();
}

// Statements without parameters are never kept, and after kPreparedLimit entries no more are
// added. Names follow the map's size, "k1" for the first and "k256" for the last; because the map
// only grows until the connection clears it, no name repeats within a session.
std::string PostgresConnection::nameToPrepare(int count) const {
    if (count == 0 || prepared_.size() >= kPreparedLimit)
        return {};
    return "k" + std::to_string(prepared_.size() + 1);
}

// A cached statement returns its stored name. A new one is prepared in a separate round trip; on
// failure `failed` takes ownership of the error result, which run's PgResult clears. The returned
// pointer is to the map's value, which stays valid when later entries are inserted.
const std::string* PostgresConnection::prepared(const std::string& statement, int count,
                                                PGresult*& failed) {
    failed = nullptr;
    if (auto it = prepared_.find(statement); it != prepared_.end())
        return &it->second;
    std::string name = nameToPrepare(count);
    if (name.empty())
        return nullptr;
    PGresult* made = PQprepare(conn_, name.c_str(), statement.c_str(), count, nullptr);
    if (made == nullptr || PQresultStatus(made) != PGRES_COMMAND_OK) {
        failed = made;
        return nullptr;
    }
    PQclear(made);
    return &prepared_.emplace(statement, std::move(name)).first->second;
}

// Sends BEGIN, a prepare for a new statement, the statement itself and a sync in a single round
// trip. A null return, when pipeline mode cannot be entered or sending fails, makes run report a
// fatal error.
PGresult* PostgresConnection::pipelined(const std::string& statement, int count,
                                        const char* const* values) {
    if (PQenterPipelineMode(conn_) != 1)
        return nullptr;
    // A statement met for the first time is prepared in the same round trip.
    auto known = prepared_.find(statement);
    // The name is the cached one for a known statement; a new statement that may be kept gets a
    // fresh name; otherwise the statement goes unnamed and null is used.
    std::string fresh = known == prepared_.end() ? nameToPrepare(count) : std::string();
    const std::string* name = known != prepared_.end() ? &known->second
                              : fresh.empty()          ? nullptr
                                                       : &fresh;
    // The expected query count is BEGIN and the statement, plus one more when a prepare is sent.
    int queries = 2;
    bool sent = PQsendQueryParams(conn_, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    if (sent && !fresh.empty()) {
        sent = PQsendPrepare(conn_, fresh.c_str(), statement.c_str(), count, nullptr) == 1;
        ++queries;
    }
    if (sent)
        sent = (name != nullptr
                    ? PQsendQueryPrepared(conn_, name->c_str(), count, values, nullptr, nullptr, 0)
                    : PQsendQueryParams(conn_, statement.c_str(), count, nullptr, values, nullptr,
                                        nullptr, 0)) == 1;
    sent = sent && PQpipelineSync(conn_) == 1;
    PGresult* failedBefore = nullptr;
    PGresult* answer = nullptr;
    if (sent) {
        // Each query's results ended by a null, the statement's last; then
        // the sync.
        for (int query = 0; query < queries; ++query) {
            const bool last = query + 1 == queries;
            while (PGresult* r = PQgetResult(conn_)) {
                // The first failure of BEGIN or the prepare is kept and returned instead of the
                // statement's own result, so the caller sees the error that stopped the statement
                // rather than a consequence of it.
                if (!last && failedBefore == nullptr && PQresultStatus(r) != PGRES_COMMAND_OK)
                    failedBefore = r;
                else if (last && answer == nullptr)
                    answer = r;
                else
                    PQclear(r);
            }
        }
        // This reads and clears the sync's own result, which comes after the last query's
        // terminating null.
        PQclear(PQgetResult(conn_));
    }
    // Leaving pipeline mode succeeds only once nothing is pending; up to eight more results are
    // read to clear what a failed send left behind.
    for (int i = 0; i < 8 && PQexitPipelineMode(conn_) != 1; ++i)
        PQclear(PQgetResult(conn_));
    if (failedBefore != nullptr) {
        PQclear(answer);
        return failedBefore;
    }
    // A fresh name is recorded only after every step succeeded, so a failed prepare is never
    // cached.
    if (sent && !fresh.empty())
        prepared_.emplace(statement, std::move(fresh));
    return answer;
}

PGresult* PostgresConnection::execAfterBegin(const std::string& statement, int count,
                                             const char* const* values) {
    // The flag is cleared first, so neither the resend below nor later statements send BEGIN
    // again.
    beginPending_ = false;
    PGresult* result = pipelined(statement, count, values);
    if (!broken())
        return result;
    // Nothing of the transaction has run: a connection found broken is
    // opened again and the two are sent once more.
    PQclear(result);
    return reopenBegun().ok() ? pipelined(statement, count, values) : nullptr;
}

Status PostgresConnection::reopenBegun() {
    // reconnectIfBroken refuses to run inside a transaction, so the flag is lowered just for the
    // call; it is raised again because the caller's transaction counts as begun.
    inTransaction_ = false;
    Status reopened = reconnectIfBroken();
    inTransaction_ = true;
    return reopened;
}

Status PostgresConnection::flushBegin() {
    if (!beginPending_)
        return okStatus();
    // The flag is cleared before run, so run sends this BEGIN directly and not through the
    // pipeline.
    beginPending_ = false;
    Status done = run("BEGIN", {}, nullptr, nullptr);
    // Only a broken connection is reopened and retried; a BEGIN refused by a live server is
    // returned as it is.
    if (!done.ok() && broken()) {
        KEST_TRY(reopenBegun());
        done = run("BEGIN", {}, nullptr, nullptr);
    }
    return done;
}

Status PostgresConnection::execute(std::string_view sql, std::span<const Value> params,
                                   int64_t* changed) {
    if (inTransaction_)
        return run(sql, params, nullptr, changed);
    // On its own a write runs in a transaction of its own: when the
    // connection turns out to be broken, the server has dropped the
    // transaction with it, so the write can safely be sent once more.
    Status done = okStatus();
    for (int attempt = 0; attempt < 2; ++attempt) {
        KEST_TRY(begin());
        done = run(sql, params, nullptr, changed);
        if (!done.ok()) {
            // Whether to retry is decided before the rollback. A failure on a live connection is
            // returned at once, because the write may have done something.
            const bool again = broken();
            (void)rollback();
            if (again)
                continue;
            return done;
        }
        return commit();
    }
    // This is reached only when both attempts failed on a broken connection, and it returns the
    // second failure.
    return done;
}

Error PostgresConnection::statementFailed(PGresult* result) {
    const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    std::string why =
        lastLine(result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(conn_));
    // 40001 serialization failure, 40P01 deadlock detected.
    transient_ = state != nullptr &&
                 (std::string_view(state) == "40001" || std::string_view(state) == "40P01");
    if (state != nullptr)
        why += std::string(" (SQLSTATE ") + state + ")";
    return storageError("the statement failed: " + why);
}

Status PostgresConnection::copyRows(std::string_view sql,
                                    const std::function<void(const RowView&)>& onRow,
                                    bool& delivered) {
    if (conn_ == nullptr)
        return storageError("not connected to PostgreSQL");
    KEST_TRY(flushBegin());
    // E.g. "SELECT a FROM t" becomes "COPY (SELECT a FROM t) TO STDOUT".
    const std::string statement = "COPY (" + pg::foldIdentifiers(sql) + ") TO STDOUT";
    {
        // The inner scope clears the start result before the rows are read.
        PgResult started(PQexec(conn_, statement.c_str()));
        if (started.get() == nullptr || PQresultStatus(started.get()) != PGRES_COPY_OUT)
            return statementFailed(started.get());
    }
    // Whatever happens to a row, the rest of the copy is read off the
    // connection, and its end too (a reader that stops part way leaves by
    // an exception), so that it is ready for the next statement.
    struct Drain {
        PGconn* conn;
        ~Drain() {
            char* line = nullptr;
            while (PQgetCopyData(conn, &line, 0) > 0)
                PQfreemem(line);
            while (PGresult* r = PQgetResult(conn))
                PQclear(r);
        }
    } drain{conn_};
    pg::CopyRow row;
    bool malformed = false;
    char* line = nullptr;
    int size = 0;
    // After one bad line the remaining lines are still read and skipped, so the stream reaches its
    // end before the error is reported.
    while ((size = PQgetCopyData(conn_, &line, 0)) > 0) {
        // Each line is freed even when onRow throws.
        std::unique_ptr<char, void (*)(void*)> owned(line, PQfreemem);
        if (malformed || !row.parse(line, static_cast<std::size_t>(size))) {
            malformed = true;
            continue;
        }
        delivered = true;
        onRow(row);
    }
    Status done = okStatus();
    while (PGresult* r = PQgetResult(conn_)) {
        PgResult finished(r);
        if (done.ok() && PQresultStatus(r) != PGRES_COMMAND_OK)
            done = statementFailed(r);
    }
    // libpq's PQgetCopyData returns -2 on an error, which ends the loop; the error is then taken
    // from the connection.
    if (done.ok() && size == -2)
        done = statementFailed(nullptr);
    if (done.ok() && malformed)
        done = storageError("PostgreSQL sent a row that could not be read");
    return done;
}

Status PostgresConnection::query(std::string_view sql, std::span<const Value> params,
                                 const std::function<void(const RowView&)>& onRow) {
    KEST_TRY(reconnectIfBroken());
    // A plain read streams its rows as COPY sends them: a table of a million
    // rows then never sits whole in libpq's result. Reads that lock rows or
    // take values go the usual way.
    if (params.empty() && onRow && pg::isRead(sql) && !pg::locksRows(sql)) {
        bool delivered = false;
        Status done = copyRows(sql, onRow, delivered);
        // A failed copy is retried only when no row reached onRow, the connection broke and no
        // transaction was lost; otherwise the caller would see rows twice.
        if (!done.ok() && !delivered && broken() && !inTransaction_) {
            KEST_TRY(reconnectIfBroken());
            done = copyRows(sql, onRow, delivered);
        }
        return done;
    }
    Status done = run(sql, params, onRow, nullptr);
    // A read outside a transaction can simply be asked again.
    if (!done.ok() && broken() && !inTransaction_ && pg::isRead(sql)) {
        KEST_TRY(reconnectIfBroken());
        done = run(sql, params, onRow, nullptr);
    }
    return done;
}

// The broken check runs before the transaction is marked as open, because once it is marked,
// reconnectIfBroken refuses to reopen.
Status PostgresConnection::begin() {
    KEST_TRY(reconnectIfBroken());
    beginPending_ = true;
    inTransaction_ = true;
    transient_ = false;
    return okStatus();
}

// The isolation level has to be in the BEGIN itself, so it is sent at once rather than held back;
// the transaction is marked as open only after it succeeds.
Status PostgresConnection::beginSnapshot() {
    KEST_TRY(reconnectIfBroken());
    transient_ = false;
    KEST_TRY(run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}, nullptr, nullptr));
    inTransaction_ = true;
    return okStatus();
}

Status PostgresConnection::startCopyIn(std::string_view statement) {
    if (conn_ == nullptr)
        return storageError("not connected to PostgreSQL");
    // A held-back BEGIN is sent first, so the COPY runs inside the transaction.
    KEST_TRY(flushBegin());
    PgResult started(PQexec(conn_, pg::foldIdentifiers(statement).c_str()));
    if (started.get() == nullptr || PQresultStatus(started.get()) != PGRES_COPY_IN)
        return statementFailed(started.get());
    return okStatus();
}

Status PostgresConnection::putCopyData(std::string_view lines) {
    // libpq's PQputCopyData returns 1 when the data is queued; any other result counts as a
    // failure.
    if (PQputCopyData(conn_, lines.data(), static_cast<int>(lines.size())) != 1)
        return statementFailed(nullptr);
    return okStatus();
}

// The server's final results are read to the end; the first one that is not COMMAND_OK becomes the
// error.
Status PostgresConnection::endCopyIn() {
    if (PQputCopyEnd(conn_, nullptr) != 1)
        return statementFailed(nullptr);
    Status done = okStatus();
    while (PGresult* r = PQgetResult(conn_)) {
        PgResult finished(r);
        if (done.ok() && PQresultStatus(r) != PGRES_COMMAND_OK)
            done = statementFailed(r);
    }
    return done;
}

void PostgresConnection::abortCopyIn() {
    // Ending with an error message makes the server fail the COPY, which aborts the transaction;
    // its results are read and dropped.
    if (PQputCopyEnd(conn_, "the copy was given up") == 1)
        while (PGresult* r = PQgetResult(conn_))
            PQclear(r);
}

Status PostgresConnection::commit() {
    // A BEGIN never sent means nothing ran on the server, so there is nothing to commit.
    if (beginPending_) {
        beginPending_ = false;
        inTransaction_ = false;
        return okStatus();
    }
    // A broken connection took the transaction with it, so the commit is reported as failed.
    if (broken()) {
        inTransaction_ = false;
        return storageError("the connection to PostgreSQL broke before the commit");
    }
    Status done = run("COMMIT", {}, nullptr, nullptr);
    // The transaction is over even when COMMIT fails, so the flag is cleared either way.
    inTransaction_ = false;
    return done;
}

Status PostgresConnection::rollback() {
    // Calling this again, or outside a transaction, does nothing.
    if (!inTransaction_)
        return okStatus();
    inTransaction_ = false;
    // With BEGIN still held back, nothing reached the server, so clearing the flags is enough.
    if (std::exchange(beginPending_, false))
        return okStatus();
    if (broken())
        return okStatus();  // the server rolled it back when the connection went
    return run("ROLLBACK", {}, nullptr, nullptr);
}

// Connects before returning; if connect fails, its error is returned and the object is destroyed.
Result<std::unique_ptr<Connection>> openPostgres(const PostgresParams& params, bool createSchema) {
    auto db = std::make_unique<PostgresConnection>(params);
    KEST_TRY(db->connect(createSchema));
    return std::unique_ptr<Connection>(std::move(db));
}

}  // namespace kest
