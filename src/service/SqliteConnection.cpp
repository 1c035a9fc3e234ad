/*
 * Implements the SQLite side of Connection. openSqlite checks the path, opens the handle, switches
 * to WAL, sets synchronous mode and foreign keys, then reads once to prove the file is a database.
 * Every statement runs through query: it takes a prepared statement from a cache keyed by SQL
 * text, or prepares a fresh one when the cached one is still stepping. It then binds all
 * parameters and steps to the end, showing each row to the callback through one SqliteRow view. A
 * Lease hands the statement back on every exit path, and execute and the transaction calls are
 * query without a row callback.
 */
#include "service/SqliteConnection.h"

#include <sqlite3.h>

#include <system_error>
#include <utility>

#include "service/Errors.h"

namespace kest {

namespace {

Error storageError(std::string text) {
    return Error{err::kStorage, std::move(text)};
}

// Column access for one row; the statement is borrowed, nothing is copied.
class SqliteRow final : public RowView {
public:
    // The column count of a prepared statement is fixed, so it is read once here.
    explicit SqliteRow(sqlite3_stmt* stmt) : stmt_(stmt), columns_(sqlite3_column_count(stmt)) {}
    int columnCount() const override { return columns_; }
    bool isNull(int column) const override {
        return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
    }
    int64_t getInt(int column) const override { return sqlite3_column_int64(stmt_, column); }
    double getDouble(int column) const override { return sqlite3_column_double(stmt_, column); }
    // The view points into SQLite's own buffer and is valid only until the next step or reset, so
    // a caller that keeps the text must copy it, as openSqlite does with the journal mode.
    std::string_view getText(int column) const override {
        const unsigned char* text = sqlite3_column_text(stmt_, column);
        if (text == nullptr)
            return {};
        return {reinterpret_cast<const char*>(text),
                static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
    }

private:
    sqlite3_stmt* stmt_;
    int columns_;
};

// Accepts only blanks and semicolons, so "SELECT 1; " passes while "SELECT 1; DELETE ..." or even
// a trailing "-- note" counts as more text.
bool onlyBlanks(const char* text) {
    for (; *text != '\0'; ++text) {
        if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r' && *text != ';')
            return false;
    }
    return true;
}

}  // namespace

// A statement borrowed for one call: taken from the cache, or prepared for
// this call alone when the cached one is busy. Giving it back resets it and
// drops its bindings, so no bound text outlives the call.
class SqliteConnection::Lease {
public:
    // A null `cached` means the lease owns the statement and finalizes it; otherwise the statement
    // stays in the cache.
    Lease(sqlite3_stmt* stmt, Cached* cached) : stmt_(stmt), cached_(cached) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // Reset ends any unfinished stepping, and clearing inUse lets the next query take this cached
    // statement again.
    ~Lease() {
        if (stmt_ == nullptr)
            return;
        if (cached_ != nullptr) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
            cached_->inUse = false;
        } else {
            sqlite3_finalize(stmt_);
        }
    }
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_;
    Cached* cached_;
};

SqliteConnection::SqliteConnection(sqlite3* db) : db_(db) {}

// Cached statements are finalized first; sqlite3_close_v2 keeps the handle alive until every
// statement on it is finalized.
SqliteConnection::~SqliteConnection() {
    for (auto& entry : cache_)
        sqlite3_finalize(entry.second.stmt);
    sqlite3_close_v2(db_);
}

// SQLite binds "?" by position, so `n` is not needed; parameters bind in the order they were
// appended.
std::string SqliteConnection::param(int n) const {
    (void)n;
    return "?";
}

// sqlite3_errmsg describes the latest failed call on this handle, so this must run before any
// other call on db_.
Error SqliteConnection::failure(std::string_view what) const {
    std::string text(what);
    text += ": ";
    text += sqlite3_errmsg(db_);
    return storageError(std::move(text));
}

Result<sqlite3_stmt*> SqliteConnection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // Only the first statement is compiled; `tail` points just past it.
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return failure("cannot prepare a statement");
    }
    // SQLite succeeds with no statement when the text is empty or only blanks or comments.
    if (stmt == nullptr)
        return storageError("cannot prepare a statement: the SQL text is empty");
    // One call runs exactly one statement, whatever follows a semicolon.
    std::string rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    if (!onlyBlanks(rest.c_str())) {
        sqlite3_finalize(stmt);
        return storageError("cannot prepare a statement: the SQL text holds more than one");
    }
    return stmt;
}

Status SqliteConnection::bindAll(sqlite3_stmt* stmt, std::span<const Value> params) {
    // SQLite would leave unbound parameters NULL without complaint; here a count mismatch is an
    // error.
    int expected = sqlite3_bind_parameter_count(stmt);
    if (static_cast<std::size_t>(expected) != params.size()) {
        return storageError("the statement takes " + std::to_string(expected) + " parameters, " +
                            std::to_string(params.size()) + " were given");
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Value& v = params[i];
        // SQLite numbers parameters from 1.
        int index = static_cast<int>(i) + 1;
        int rc = SQLITE_OK;
        switch (v.type()) {
            case ValueType::Empty:
            case ValueType::Null:
                rc = sqlite3_bind_null(stmt, index);
                break;
            case ValueType::Boolean:
                // True is written as -1, the form nullSafeEquals and readCell expect in stored
                // cells.
                rc = sqlite3_bind_int(stmt, index, v.asBool() ? -1 : 0);
                break;
            case ValueType::Integer:
                // sqlite3_bind_int takes 32 bits; row ids beyond that range reach here as Double
                // through ridValue.
                rc = sqlite3_bind_int(stmt, index, v.asInt());
                break;
            case ValueType::Double:
                rc = sqlite3_bind_double(stmt, index, v.asDouble());
                break;
            case ValueType::Date:
                // A date is stored as its day count.
                rc = sqlite3_bind_double(stmt, index, v.asDate().days);
                break;
            case ValueType::Text: {
                const std::string_view text = v.asText();
                // The lease outlives the step, so SQLite need not copy the text.
                rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC,
                                         SQLITE_UTF8);
                break;
            }
        }
        // The first failing bind ends the call; the lease clears whatever was bound.
        if (rc != SQLITE_OK)
            return failure("cannot bind parameter " + std::to_string(index));
    }
    return okStatus();
}

Status SqliteConnection::execute(std::string_view sql, std::span<const Value> params,
                                 int64_t* changed) {
    // With no callback every row is stepped and dropped.
    KEST_TRY(query(sql, params, nullptr));
    if (changed != nullptr)
        *changed = sqlite3_changes64(db_);
    return okStatus();
}

Status SqliteConnection::query(std::string_view sql, std::span<const Value> params,
                               const std::function<void(const RowView&)>& onRow) {
    sqlite3_stmt* stmt = nullptr;
    Cached* cached = nullptr;
    // The transparent Hash lets the string_view be looked up without building a string.
    auto found = cache_.find(sql);
    // A statement in use belongs to a query still running on this SQL, such as one started from
    // inside its own callback, so a second copy is prepared.
    if (found != cache_.end() && !found->second.inUse) {
        stmt = found->second.stmt;
        cached = &found->second;
    } else {
        auto prepared = prepare(sql);
        if (!prepared.ok())
            return prepared.error();
        stmt = prepared.value();
        // When the entry exists but is busy, the fresh statement stays uncached and the lease
        // finalizes it.
        if (found == cache_.end()) {
            // Evicts the least recently used idle statement; if all 64 are in use nothing is
            // evicted and the new one is not cached.
            if (cache_.size() >= kStatementCacheSize) {
                auto oldest = cache_.end();
                for (auto it = cache_.begin(); it != cache_.end(); ++it) {
                    if (!it->second.inUse &&
                        (oldest == cache_.end() || it->second.lastUse < oldest->second.lastUse))
                        oldest = it;
                }
                if (oldest != cache_.end()) {
                    sqlite3_finalize(oldest->second.stmt);
                    cache_.erase(oldest);
                }
            }
            if (cache_.size() < kStatementCacheSize) {
                auto inserted = cache_.emplace(std::string(sql), Cached{stmt, 0, false});
                cached = &inserted.first->second;
            }
        }
    }
    if (cached != nullptr) {
        cached->inUse = true;
        // A higher stamp means newer use: one stamped 7 is evicted before one stamped 9.
        cached->lastUse = ++useClock_;
    }
    // The lease exists before binding and stepping, so every early return below still resets or
    // finalizes the statement.
    Lease lease(stmt, cached);
    KEST_TRY(bindAll(stmt, params));

    SqliteRow row(stmt);
    for (;;) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            if (onRow)
                onRow(row);
            continue;
        }
        if (rc == SQLITE_DONE)
            return okStatus();
        // The message is read while the return value is built, before the lease resets the
        // statement.
        return failure("the statement failed");
    }
}

// IMMEDIATE takes the write lock at once, so a write transaction waits up to the busy timeout at
// its start instead of failing later when it first writes.
Status SqliteConnection::begin() {
    return execute("BEGIN IMMEDIATE");
}
Status SqliteConnection::beginSnapshot() {
    // Deferred, a reader in WAL mode never takes the write lock.
    return execute("BEGIN DEFERRED");
}
Status SqliteConnection::commit() {
    return execute("COMMIT");
}

Status SqliteConnection::rollback() {
    // After some failures SQLite has already rolled back on its own.
    if (!inTransaction())
        return okStatus();
    return execute("ROLLBACK");
}

bool SqliteConnection::inTransaction() const {
    // Autocommit is off exactly while a BEGIN is open.
    return sqlite3_get_autocommit(db_) == 0;
}

Result<std::unique_ptr<Connection>> openSqlite(const std::filesystem::path& file, bool create) {
    std::error_code ec;
    // An error from exists leaves it false, so such a path counts as missing.
    bool exists = std::filesystem::exists(file, ec);
    if (!create && !exists)
        return storageError("the database file " + file.string() + " does not exist");
    // A directory or other non-regular file is refused before SQLite sees it.
    if (exists && !std::filesystem::is_regular_file(file, ec))
        return storageError("the database path " + file.string() + " is not a file");

    // NOMUTEX leaves the handle unserialized, so one connection must be used by one thread at a
    // time; EXRESCODE gives extended result codes.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    if (create)
        flags |= SQLITE_OPEN_CREATE;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string text = "cannot open the database " + file.string() + ": " +
                           (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        // SQLite may return a handle even when opening fails; it is closed here.
        sqlite3_close_v2(raw);
        return storageError(std::move(text));
    }
    // Owned from here on, so every error return below closes the handle through the destructor.
    auto db = std::make_unique<SqliteConnection>(raw);
    sqlite3_busy_timeout(raw, SqliteConnection::kBusyTimeoutMs);
    // journal_mode answers with a row, so it goes through query().
    std::string mode;
    KEST_TRY(db->query("PRAGMA journal_mode=WAL", {},
                       [&](const RowView& r) { mode = std::string(r.getText(0)); }));
    if (mode != "wal")
        return storageError("cannot switch the database " + file.string() + " to WAL mode");
    // In WAL mode NORMAL keeps every commit atomic; a crash can lose only the
    // last commits, never leave half of one.
    KEST_TRY(db->execute("PRAGMA synchronous=NORMAL"));
    // Foreign keys are off by default and set per connection, so every open sets them.
    KEST_TRY(db->execute("PRAGMA foreign_keys=ON"));
    // A file that is not a database shows itself at the first read.
    KEST_TRY(db->query("SELECT count(*) FROM sqlite_master", {}, nullptr));
    return std::unique_ptr<Connection>(std::move(db));
}

}  // namespace kest
