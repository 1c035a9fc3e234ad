#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Connection.h"

struct pg_conn;
struct pg_result;

namespace kest {

// Where a PostgreSQL database is; empty fields take libpq's defaults (and its
// PGHOST, PGPORT, PGUSER, PGPASSWORD and ~/.pgpass).
struct PostgresParams {
    std::string host, port, dbname, user;
    std::string schema;                // empty: the server's search path
    std::string password;              // read by the caller from a file; empty: libpq's own
    std::string sslMode, sslRootCert;  // empty: libpq's defaults
    // Above 0: connecting, and every packet sent, give up after this long
    // (the health probe's connections); else connecting after
    // kConnectTimeoutSeconds.
    int timeoutSeconds = 0;
};

// The PostgreSQL driver behind Connection. Values travel as text parameters
// ($1, $2, ...). Quoted names are folded to lower case, so the tables read
// as users and options in psql, unquoted. Transactions are read committed and
// take no lock of their own: writers of different rows, from any number of
// service instances, run side by side, and the service locks what it must
// (the rows of a batch, a key counter). A deadlock or serialization failure
// is reported as transient, for the caller to run the transaction again.
// A connection that broke (a server restart) is
// opened again, and a read, a BEGIN or a write outside a transaction that
// failed only because the connection broke is sent once more; a transaction
// that was open is lost with the connection and reported as failed.
class PostgresConnection : public Connection {
public:
    static constexpr int kConnectTimeoutSeconds = 10;

    explicit PostgresConnection(PostgresParams params);
    ~PostgresConnection() override;
    PostgresConnection(const PostgresConnection&) = delete;
    PostgresConnection& operator=(const PostgresConnection&) = delete;

    // Connects; with `createSchema` makes the schema when it is missing.
    Status connect(bool createSchema);

    Dialect dialect() const override { return Dialect::PostgreSQL; }
    std::string param(int n) const override;
    Status execute(std::string_view sql, std::span<const Value> params = {},
                   int64_t* changed = nullptr) override;
    Status query(std::string_view sql, std::span<const Value> params,
                 const std::function<void(const RowView&)>& onRow) override;
    Status begin() override;
    Status beginSnapshot() override;
    Status commit() override;
    Status rollback() override;
    bool lastFailureTransient() const override { return transient_; }
    // Whether the server answers a statement within `limit`; a server that
    // does not loses the connection, which the next connect() opens again.
    Status ping(std::chrono::milliseconds limit);

    // COPY of many rows into a table inside the open transaction:
    // `statement` is "COPY table (columns) FROM STDIN"; then COPY's text
    // lines, in pieces as large as the caller likes; then the end, or
    // abortCopyIn() when the caller failed before it, which fails the
    // statement and with it the transaction.
    Status startCopyIn(std::string_view statement);
    Status putCopyData(std::string_view lines);
    Status endCopyIn();
    void abortCopyIn();

    // The raw handle, for benchmarks that compare against libpq itself.
    pg_conn* handle() const { return conn_; }

private:
    Status run(std::string_view sql, std::span<const Value> params,
               const std::function<void(const RowView&)>& onRow, int64_t* changed);
    // A read without parameters, streamed through COPY; `delivered` tells
    // whether any row reached `onRow`, after which it cannot be asked again.
    Status copyRows(std::string_view sql, const std::function<void(const RowView&)>& onRow,
                    bool& delivered);
    // A transaction's BEGIN travels with its first statement, one round trip
    // for the two: the statement's result, or BEGIN's when that failed.
    pg_result* execAfterBegin(const std::string& statement, int count, const char* const* values);
    pg_result* pipelined(const std::string& statement, int count, const char* const* values);
    // The name `statement` is prepared under on this connection (prepared
    // here when new), or null for one not kept prepared; `failed` then holds
    // the error of a prepare that failed.
    const std::string* prepared(const std::string& statement, int count, pg_result*& failed);
    // The name a new statement with `count` parameters gets, or "" for one
    // that is not to be kept prepared.
    std::string nameToPrepare(int count) const;
    // Opens again a connection found broken in a transaction of which
    // nothing has run yet.
    Status reopenBegun();
    // Sends a BEGIN still held back, before anything that cannot take it along.
    Status flushBegin();
    // The error of a failed statement; notes whether it is worth a retry.
    Error statementFailed(pg_result* result);
    Status reconnectIfBroken();
    Status prepareSession(bool createSchema);
    bool broken() const;

    PostgresParams params_;
    pg_conn* conn_ = nullptr;
    bool inTransaction_ = false;
    bool beginPending_ = false;  // begun, BEGIN not yet sent
    // Statements with parameters, parsed and planned once a connection: the
    // server's parsing was most of its work for a batch. By text, at most
    // kPreparedLimit; emptied with the connection.
    static constexpr std::size_t kPreparedLimit = 256;
    std::unordered_map<std::string, std::string> prepared_;
    bool transient_ = false;
};

Result<std::unique_ptr<Connection>> openPostgres(const PostgresParams& params, bool createSchema);

}  // namespace kest
