#include "service/DataSourceCopy.h"

#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include "recordset/AsciiText.h"
#include "service/DataSources.h"
#include "service/Errors.h"
#include "service/Password.h"
#include "service/PostgresConnection.h"
#include "service/Schema.h"
#include "service/SqliteConnection.h"
#include "service/Storage.h"

namespace kest {

namespace {

constexpr std::string_view kBackupTable = "_Backup";
constexpr int64_t kProgressEvery = 8192;
// COPY data is sent to PostgreSQL in pieces of about this size.
constexpr std::size_t kCopyChunk = 1u << 20;

struct Column {
    std::string name;
    ValueType type;
};

// One table as the copy reads and writes it: the hidden row id and the
// public fields, or the key counters.
struct TableLayout {
    std::string table;
    std::vector<Column> columns;
    bool keyCounters = false;

    std::string columnList() const {
        std::string list;
        for (const Column& c : columns)
            list += (list.empty() ? "" : ", ") + quoteIdent(c.name);
        return list;
    }
    // Both drivers must hand the rows out in one order for the checksums to
    // agree: the row id's, or for the counters their names compared byte by
    // byte, whatever PostgreSQL's collation.
    std::string select(Dialect dialect) const {
        std::string order = keyCounters ? quoteIdent("KeyField") : quoteIdent(kRowIdColumn);
        if (keyCounters && dialect == Dialect::PostgreSQL)
            order += " COLLATE ucs_basic";
        return "SELECT " + columnList() + " FROM " + quoteIdent(table) + " ORDER BY " + order;
    }
};

const std::vector<TableLayout>& tableLayouts() {
    static const std::vector<TableLayout> layouts = [] {
        std::vector<TableLayout> all;
        for (const TableDef& def : publicTables()) {
            TableLayout layout{def.name, {{std::string(kRowIdColumn), ValueType::Integer}}, false};
            for (const FieldDef& f : def.fields)
                layout.columns.push_back({f.name, f.type});
            all.push_back(std::move(layout));
        }
        all.push_back(TableLayout{std::string(kKeysTable),
                                  {{"KeyField", ValueType::Text}, {"Next", ValueType::Integer}},
                                  true});
        return all;
    }();
    return layouts;
}

bool isInteger(ValueType t) {
    return t == ValueType::Boolean || t == ValueType::Integer;
}
bool isReal(ValueType t) {
    return t == ValueType::Double || t == ValueType::Date;
}

// The running checksum of a table: every field with its kind and, for a
// text, its length, so no two different tables give the same stream.
class Tally {
public:
    Tally() { crypto_generichash_init(&state_, nullptr, 0, kBytes); }

    void add(const RowView& row, const std::vector<Column>& columns) {
        buffer_.clear();
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const int c = static_cast<int>(i);
            if (row.isNull(c)) {
                buffer_ += 'N';
            } else if (isInteger(columns[i].type)) {
                put('I', static_cast<uint64_t>(row.getInt(c)));
            } else if (isReal(columns[i].type)) {
                // SQLite keeps no negative zero; it is the same number.
                const double d = row.getDouble(c);
                put('F', std::bit_cast<uint64_t>(d == 0.0 ? 0.0 : d));
            } else {
                const std::string_view t = row.getText(c);
                put('T', t.size());
                buffer_ += t;
            }
        }
        crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(buffer_.data()),
                                  buffer_.size());
        ++records_;
    }

    TableTally finish(const std::string& table) {
        std::array<unsigned char, kBytes> out{};
        crypto_generichash_final(&state_, out.data(), out.size());
        char hex[kBytes * 2 + 1];
        sodium_bin2hex(hex, sizeof hex, out.data(), out.size());
        return TableTally{table, records_, hex};
    }

private:
    static constexpr std::size_t kBytes = 16;
    void put(char kind, uint64_t n) {
        buffer_ += kind;
        for (int i = 0; i < 8; ++i)
            buffer_ += static_cast<char>((n >> (8 * i)) & 0xff);
    }
    crypto_generichash_state state_{};
    std::string buffer_;
    int64_t records_ = 0;
};

// Reads every row of a table; the first failure of `onRow` stops the rest.
Status eachRow(Connection& db, const TableLayout& layout,
               const std::function<Status(const RowView&)>& onRow) {
    Status failed = okStatus();
    Status read = db.query(layout.select(db.dialect()), {}, [&](const RowView& row) {
        if (failed.ok())
            failed = onRow(row);
    });
    return failed.ok() ? read : failed;
}

Result<TableTally> tallyOf(Connection& db, const TableLayout& layout) {
    Tally tally;
    KEST_TRY(eachRow(db, layout, [&](const RowView& row) {
        tally.add(row, layout.columns);
        return okStatus();
    }));
    return tally.finish(layout.table);
}

Result<int64_t> countOf(Connection& db, const std::string& table) {
    int64_t n = 0;
    KEST_TRY(db.query("SELECT COUNT(*) FROM " + quoteIdent(table), {},
                      [&](const RowView& row) { n = row.getInt(0); }));
    return n;
}

// Where the rows of one table go.
class TableWriter {
public:
    virtual ~TableWriter() = default;
    virtual Status start(const TableLayout& layout) = 0;
    virtual Status row(const RowView& row) = 0;
    virtual Status finish() = 0;
    // After a failure between start and finish.
    virtual void abandon() {}
};

// COPY's text format: tab between fields, \N for NULL, and backslash
// escapes for what would end a field or a line.
class PostgresWriter final : public TableWriter {
public:
    explicit PostgresWriter(PostgresConnection& db) : db_(db) {}
    Status start(const TableLayout& layout) override {
        columns_ = &layout.columns;
        buffer_.clear();
        // The table was emptied in this transaction, so its rows may be
        // written frozen: nobody else sees them before the commit, and the
        // read back and every later read skip the visibility checks.
        return db_.startCopyIn("COPY " + quoteIdent(layout.table) + " (" + layout.columnList() +
                               ") FROM STDIN WITH (FREEZE)");
    }
    Status row(const RowView& row) override {
        for (std::size_t i = 0; i < columns_->size(); ++i) {
            const int c = static_cast<int>(i);
            if (i > 0)
                buffer_ += '\t';
            const ValueType type = (*columns_)[i].type;
            if (row.isNull(c))
                buffer_ += "\\N";
            else if (isInteger(type))
                number(row.getInt(c));
            else if (isReal(type))
                real(row.getDouble(c));
            else
                text(row.getText(c));
        }
        buffer_ += '\n';
        if (buffer_.size() < kCopyChunk)
            return okStatus();
        Status sent = db_.putCopyData(buffer_);
        buffer_.clear();
        return sent;
    }
    Status finish() override {
        if (!buffer_.empty())
            KEST_TRY(db_.putCopyData(buffer_));
        buffer_.clear();
        return db_.endCopyIn();
    }
    void abandon() override { db_.abortCopyIn(); }

private:
    template <class T>
    void number(T v) {
        char digits[32];
        // Shortest form that reads back to the same double, every digit.
        buffer_.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
    }
    void real(double d) {
        if (std::isnan(d))
            buffer_ += "NaN";
        else if (std::isinf(d))
            buffer_ += d > 0 ? "Infinity" : "-Infinity";
        else
            number(d);
    }
    void text(std::string_view t) {
        for (char ch : t) {
            switch (ch) {
                case '\\':
                    buffer_ += "\\\\";
                    break;
                case '\t':
                    buffer_ += "\\t";
                    break;
                case '\n':
                    buffer_ += "\\n";
                    break;
                case '\r':
                    buffer_ += "\\r";
                    break;
                default:
                    buffer_ += ch;
            }
        }
    }

    PostgresConnection& db_;
    const std::vector<Column>* columns_ = nullptr;
    std::string buffer_;
};

// Prepared inserts of many rows each, bound natively: 64-bit integers and
// doubles go in as they are.
class SqliteWriter final : public TableWriter {
public:
    explicit SqliteWriter(sqlite3* db) : db_(db) {}
    ~SqliteWriter() override { sqlite3_finalize(full_); }

    Status start(const TableLayout& layout) override {
        layout_ = &layout;
        const std::size_t width = layout.columns.size();
        // Well below SQLite's limit of 32766 parameters a statement.
        rowsPerInsert_ = std::max<std::size_t>(1, std::min<std::size_t>(256, 16000 / width));
        cells_.assign(rowsPerInsert_ * width, Cell{});
        held_ = 0;
        sqlite3_finalize(std::exchange(full_, nullptr));
        return prepare(rowsPerInsert_, full_);
    }
    Status row(const RowView& row) override {
        const std::size_t width = layout_->columns.size();
        for (std::size_t i = 0; i < width; ++i) {
            Cell& cell = cells_[held_ * width + i];
            const int c = static_cast<int>(i);
            const ValueType type = layout_->columns[i].type;
            if (row.isNull(c)) {
                cell.kind = Cell::Null;
            } else if (isInteger(type)) {
                cell.kind = Cell::Int;
                cell.i = row.getInt(c);
            } else if (isReal(type)) {
                cell.kind = Cell::Real;
                cell.d = row.getDouble(c);
            } else {
                cell.kind = Cell::Text;
                cell.t.assign(row.getText(c));
            }
        }
        if (++held_ < rowsPerInsert_)
            return okStatus();
        return flush(full_);
    }
    Status finish() override {
        if (held_ == 0)
            return okStatus();
        sqlite3_stmt* rest = nullptr;
        Status made = prepare(held_, rest);
        Status done = made.ok() ? flush(rest) : made;
        sqlite3_finalize(rest);
        return done;
    }

private:
    struct Cell {
        enum Kind { Null, Int, Real, Text } kind = Null;
        int64_t i = 0;
        double d = 0;
        std::string t;
    };

    Error failure(const std::string& what) const {
        return Error{err::kStorage, what + ": " + sqlite3_errmsg(db_)};
    }
    Status prepare(std::size_t rows, sqlite3_stmt*& stmt) {
        std::string one = "(";
        for (std::size_t i = 0; i < layout_->columns.size(); ++i)
            one += i == 0 ? "?" : ", ?";
        one += ")";
        std::string sql = "INSERT INTO " + quoteIdent(layout_->table) + " (" +
                          layout_->columnList() + ") VALUES " + one;
        for (std::size_t r = 1; r < rows; ++r)
            sql += ", " + one;
        if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) !=
            SQLITE_OK)
            return failure("cannot prepare the insert into " + layout_->table);
        return okStatus();
    }
    Status flush(sqlite3_stmt* stmt) {
        const std::size_t count = held_ * layout_->columns.size();
        for (std::size_t n = 0; n < count; ++n) {
            const Cell& cell = cells_[n];
            const int at = static_cast<int>(n) + 1;
            switch (cell.kind) {
                case Cell::Null:
                    sqlite3_bind_null(stmt, at);
                    break;
                case Cell::Int:
                    sqlite3_bind_int64(stmt, at, cell.i);
                    break;
                case Cell::Real:
                    sqlite3_bind_double(stmt, at, cell.d);
                    break;
                case Cell::Text:
                    sqlite3_bind_text(stmt, at, cell.t.data(), static_cast<int>(cell.t.size()),
                                      SQLITE_STATIC);
                    break;
            }
        }
        held_ = 0;
        const int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        if (rc != SQLITE_DONE)
            return failure("cannot insert into " + layout_->table);
        return okStatus();
    }

    sqlite3* db_;
    const TableLayout* layout_ = nullptr;
    std::vector<Cell> cells_;
    std::size_t rowsPerInsert_ = 1, held_ = 0;
    sqlite3_stmt* full_ = nullptr;
};

std::unique_ptr<TableWriter> writerFor(Connection& db) {
    if (auto* pg = dynamic_cast<PostgresConnection*>(&db))
        return std::make_unique<PostgresWriter>(*pg);
    if (auto* lite = dynamic_cast<SqliteConnection*>(&db))
        return std::make_unique<SqliteWriter>(lite->handle());
    return nullptr;
}

Status currentSchema(Connection& db, const std::string& what) {
    auto version = schemaVersion(db);
    if (!version.ok())
        return version.error();
    if (version.value() == kSchemaVersion)
        return okStatus();
    return fail(err::kSchemaVersion,
                what + " has schema version " + std::to_string(version.value()) + ", not " +
                    std::to_string(kSchemaVersion) +
                    "; bring it up to date with kestlogon migrate (or make it with kestlogon init) "
                    "and copy again");
}

// Whether the target holds anything but what init writes: the administrator
// and the list of lookup lists (with the counters, which the copy replaces
// in any case).
Result<bool> holdsData(Connection& db) {
    for (const TableDef& def : publicTables()) {
        if (def.name == "AdministerTables")
            continue;
        auto n = countOf(db, def.name);
        if (!n.ok())
            return n.error();
        if (n.value() > (def.name == "Users" ? 1 : 0))
            return true;
    }
    return false;
}

// PostgreSQL's row ids come from a sequence, which must go on past the ids
// the copy wrote itself.
Status continueRowIds(Connection& db) {
    if (db.dialect() != Dialect::PostgreSQL)
        return okStatus();
    for (const TableDef& def : publicTables())
        KEST_TRY(db.execute("SELECT setval(pg_get_serial_sequence('" + asciiLower(def.name) +
                            "', '" + std::string(kRowIdColumn) + "'), COALESCE(MAX(" +
                            quoteIdent(kRowIdColumn) + "), 0) + 1, false) FROM " +
                            quoteIdent(def.name)));
    return okStatus();
}

Status clearTarget(Connection& db) {
    std::vector<std::string> tables;
    for (const TableDef& def : publicTables())
        tables.push_back(def.name);
    tables.emplace_back(kKeysTable);
    tables.emplace_back(kSessionsTable);
    if (db.dialect() == Dialect::PostgreSQL) {
        std::string list;
        for (const std::string& t : tables)
            list += (list.empty() ? "" : ", ") + quoteIdent(t);
        return db.execute("TRUNCATE " + list);
    }
    for (const std::string& t : tables)
        KEST_TRY(db.execute("DELETE FROM " + quoteIdent(t)));
    return okStatus();
}

struct CopyPlan {
    CopyPlan(Connection* from, std::string fromName, Connection* to, std::string toName)
        : source(from),
          sourceName(std::move(fromName)),
          target(to),
          targetName(std::move(toName)) {}
    Connection* source;
    std::string sourceName;
    Connection* target;
    std::string targetName;
    // Runs on the source's snapshot before the target is touched.
    std::function<Status(Connection& source)> checkSource;
    // Writes of its own into the target's transaction.
    std::function<Status(Connection& target)> alsoWrite;
    // Around the target's commit.
    std::function<Status()> beforeCommit;
    std::function<Status()> afterCommit;
    std::function<void()> abandoned;
};

// Fills the report's source side and the target inside its transaction;
// the caller rolls back on failure.
Status copyRows(const CopyPlan& plan, const CopyOptions& options, CopyReport& report) {
    Connection& from = *plan.source;
    Connection& to = *plan.target;
    KEST_TRY(currentSchema(from, "the data source " + plan.sourceName));
    int64_t total = 0;
    for (const TableLayout& layout : tableLayouts()) {
        auto n = countOf(from, layout.table);
        if (!n.ok())
            return n.error();
        total += n.value();
    }
    if (plan.checkSource)
        KEST_TRY(plan.checkSource(from));

    KEST_TRY(to.begin());
    KEST_TRY(currentSchema(to, "the data source " + plan.targetName));
    if (!options.replace) {
        auto full = holdsData(to);
        if (!full.ok())
            return full.error();
        if (full.value())
            return fail(err::kBadArgument,
                        "the data source " + plan.targetName +
                            " already holds data; nothing was copied. Copy with --replace to "
                            "replace everything it holds");
    }
    KEST_TRY(clearTarget(to));
    auto writer = writerFor(to);
    if (!writer)
        return fail(err::kInternal, "the copy knows no way to write this data source");
    int64_t done = 0;
    for (const TableLayout& layout : tableLayouts()) {
        Tally tally;
        KEST_TRY(writer->start(layout));
        Status copied = eachRow(from, layout, [&](const RowView& row) {
            tally.add(row, layout.columns);
            if (++done % kProgressEvery == 0 && options.progress)
                options.progress(done, total);
            return writer->row(row);
        });
        if (copied.ok())
            copied = writer->finish();
        else
            writer->abandon();
        KEST_TRY(copied);
        report.source.push_back(tally.finish(layout.table));
    }
    report.records = done;
    KEST_TRY(continueRowIds(to));
    if (options.progress)
        options.progress(done, total);
    if (plan.alsoWrite)
        KEST_TRY(plan.alsoWrite(to));
    for (const TableLayout& layout : tableLayouts()) {
        auto tally = tallyOf(to, layout);
        if (!tally.ok())
            return tally.error();
        report.target.push_back(tally.value());
    }
    return okStatus();
}

Result<CopyReport> runCopy(const CopyPlan& plan, const CopyOptions& options) {
    CopyReport report;
    Status done = plan.source->beginSnapshot();
    if (done.ok())
        done = copyRows(plan, options, report);
    (void)plan.source->rollback();  // only read
    if (done.ok() && !report.verified())
        done = fail(err::kStorage, "the copy read back from " + plan.targetName +
                                       " differs from its source; nothing was written");
    if (done.ok() && plan.beforeCommit)
        done = plan.beforeCommit();
    if (done.ok())
        done = plan.target->commit();
    if (!done.ok()) {
        (void)plan.target->rollback();
        if (plan.abandoned)
            plan.abandoned();
        if (!report.source.empty() && !report.target.empty() && !report.verified())
            return report;  // for the caller to show where they differ
        return done.error();
    }
    if (plan.afterCommit)
        KEST_TRY(plan.afterCommit());
    return report;
}

bool sameKey(const KeyMaterial& a, const KeyMaterial& b) {
    return sodium_memcmp(a.pepper.data(), b.pepper.data(), a.pepper.size()) == 0 &&
           a.opsLimit == b.opsLimit && a.memLimit == b.memLimit;
}

Status syncFolder(const std::filesystem::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return okStatus();
    ::fsync(fd);
    ::close(fd);
    return okStatus();
}

// Writes a whole new file of mode 0600 that did not exist.
Status writePrivateFile(const std::filesystem::path& file, std::string text) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(err::kKeyFile, "cannot create " + file.string() + ": " + std::strerror(errno));
    bool good = ::fchmod(fd, 0600) == 0 && writeFully(fd, text) && ::fsync(fd) == 0;
    const int e = errno;
    ::close(fd);
    sodium_memzero(text.data(), text.size());
    if (!good) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        return fail(err::kKeyFile, "cannot write " + file.string() + ": " + std::strerror(e));
    }
    return okStatus();
}

// The target's key file takes the source's key. Data and key must never
// disagree, yet no file system commits together with a database. So the
// whole key is written beside the old one before the data is committed and
// only renamed over it after: a copy that fails or dies before its commit
// leaves the old data with its old key (the spare file is removed, or is
// harmless); one that dies in the instant between commit and rename leaves
// the right key complete in "<keyfile>.new", and in the source: renaming it
// over the key file mends the target, and so does the copy run again with
// --replace. No key is ever lost.
void placeKey(CopyPlan& plan, const std::filesystem::path& keyFile, const KeyMaterial& key) {
    auto current = loadKeyFile(keyFile);
    if (current.ok() && sameKey(current.value(), key))
        return;
    auto spare = std::make_shared<std::filesystem::path>(keyFile.string() + ".new");
    plan.beforeCommit = [spare, key] {
        std::error_code ignored;
        std::filesystem::remove(*spare, ignored);
        return writePrivateFile(*spare, keyFileText(key));
    };
    plan.afterCommit = [spare, keyFile]() -> Status {
        std::error_code ec;
        std::filesystem::rename(*spare, keyFile, ec);
        if (ec)
            return fail(err::kKeyFile,
                        "the data was copied, but its key could not take the place "
                        "of the old key file: rename " +
                            spare->string() + " to " + keyFile.string() +
                            " before the service serves it (" + ec.message() + ")");
        return syncFolder(keyFile.parent_path());
    };
    plan.abandoned = [spare] {
        std::error_code ignored;
        std::filesystem::remove(*spare, ignored);
    };
}

// A keyed hash of the users' table under the key's own pepper: only the key
// that belongs to the data gives it, and it reveals nothing of the key.
Result<std::string> keyFingerprint(Connection& db, const KeyMaterial& key) {
    const TableLayout* users = nullptr;
    for (const TableLayout& layout : tableLayouts())
        if (layout.table == "Users")
            users = &layout;
    auto tally = tallyOf(db, *users);
    if (!tally.ok())
        return tally.error();
    const std::string text = "kestlogon key of " + tally.value().checksum + " ops " +
                             std::to_string(key.opsLimit) + " mem " + std::to_string(key.memLimit);
    std::array<unsigned char, 32> out{};
    crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), key.pepper.data(), key.pepper.size());
    char hex[out.size() * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, out.data(), out.size());
    return std::string(hex);
}

struct Opened {
    DataSourceConfig config;
    std::unique_ptr<Connection> db;
};

Result<Opened> openNamed(const std::filesystem::path& dataDir, const std::string& name) {
    auto config = findDataSource(dataDir, name);
    if (!config.ok())
        return config.error();
    auto db = openStorage(dataDir, config.value(), false);
    if (!db.ok())
        return db.error();
    return Opened{config.value(), std::move(db.value())};
}

// A value of the backup's own table; a file made to hold a huge one is
// refused before it is read.
Result<std::string> backupValue(Connection& db, const std::string& name) {
    std::string value;
    bool found = false;
    Value n(name);
    KEST_TRY(db.query("SELECT " + quoteIdent("Value") + " FROM " + quoteIdent(kBackupTable) +
                          " WHERE " + quoteIdent("Name") + " = " + db.param(1) + " AND length(" +
                          quoteIdent("Value") + ") <= 65536",
                      std::span<const Value>(&n, 1), [&](const RowView& row) {
                          found = true;
                          value = std::string(row.getText(0));
                      }));
    if (!found)
        return fail(err::kKeyFile, "the backup lacks its " + name);
    return value;
}

std::string utcNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

}  // namespace

Result<CopyReport> copyDataSource(const std::filesystem::path& dataDir, const std::string& from,
                                  const std::string& to, const CopyOptions& options) {
    auto source = openNamed(dataDir, from);
    if (!source.ok())
        return source.error();
    auto target = openNamed(dataDir, to);
    if (!target.ok())
        return target.error();
    if (equalsIgnoringCase(source.value().config.name, target.value().config.name))
        return fail(err::kBadArgument, "a data source cannot be copied into itself");
    // A key that cannot be read is refused before anything is written.
    auto key = loadKeyFile(resolvePath(dataDir, source.value().config.keyFile));
    if (!key.ok())
        return key.error();
    CopyPlan plan(source.value().db.get(), source.value().config.name, target.value().db.get(),
                  target.value().config.name);
    placeKey(plan, resolvePath(dataDir, target.value().config.keyFile), key.value());
    return runCopy(plan, options);
}

Result<CopyReport> backupDataSource(const std::filesystem::path& dataDir, const std::string& dsn,
                                    const std::filesystem::path& file, const CopyOptions& options) {
    auto source = openNamed(dataDir, dsn);
    if (!source.ok())
        return source.error();
    auto key = loadKeyFile(resolvePath(dataDir, source.value().config.keyFile));
    if (!key.ok())
        return key.error();
    std::error_code ec;
    if (std::filesystem::exists(file, ec))
        return fail(err::kBadArgument, "the backup file " + file.string() +
                                           " already exists; it is never overwritten");
    // Made under a name of its own, private from its first byte, and given
    // the backup's name only once complete.
    const std::filesystem::path partial = file.string() + ".partial-" + std::to_string(::getpid());
    auto cleanUp = [&] {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            std::filesystem::remove(partial.string() + suffix, ec);
    };
    cleanUp();
    KEST_TRY(writePrivateFile(partial, ""));
    auto made = [&]() -> Result<CopyReport> {
        auto db = openSqlite(partial, true);
        if (!db.ok())
            return db.error();
        Connection& target = *db.value();
        // A file nobody reads before it is complete, and thrown away unless
        // it is: written once, with no log beside it, and made durable as a
        // whole before it takes the backup's name.
        KEST_TRY(target.query("PRAGMA journal_mode=MEMORY", {}, nullptr));
        KEST_TRY(target.execute("PRAGMA synchronous=OFF"));
        KEST_TRY(migrate(target));
        CopyPlan plan(source.value().db.get(), source.value().config.name, &target, "backup");
        std::string fingerprint;
        plan.checkSource = [&](Connection& snapshot) -> Status {
            auto f = keyFingerprint(snapshot, key.value());
            if (!f.ok())
                return f.error();
            fingerprint = f.value();
            return okStatus();
        };
        plan.alsoWrite = [&](Connection& out) -> Status {
            KEST_TRY(out.execute("CREATE TABLE " + quoteIdent(kBackupTable) + " (" +
                                 quoteIdent("Name") + " TEXT PRIMARY KEY, " + quoteIdent("Value") +
                                 " TEXT NOT NULL)"));
            for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
                     {"format", "1"},
                     {"source", source.value().config.name},
                     {"taken", utcNow()},
                     {"key", keyFileText(key.value())},
                     {"fingerprint", fingerprint}}) {
                std::array<Value, 2> row{Value(name), Value(value)};
                KEST_TRY(
                    out.execute("INSERT INTO " + quoteIdent(kBackupTable) + " VALUES (?, ?)", row));
            }
            return okStatus();
        };
        auto report = runCopy(plan, options);
        if (!report.ok() || !report.value().verified())
            return report;
        const int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
        const bool durable = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!durable)
            return fail(err::kStorage, "cannot write the backup " + file.string() + " to disk");
        return report;
    }();
    if (made.ok() && made.value().verified()) {
        std::filesystem::rename(partial, file, ec);
        if (!ec)
            (void)syncFolder(file.parent_path());
        else
            made = fail(err::kStorage,
                        "cannot name the backup " + file.string() + ": " + ec.message());
    }
    if (!made.ok() || !made.value().verified())
        cleanUp();
    return made;
}

Result<CopyReport> restoreDataSource(const std::filesystem::path& dataDir,
                                     const std::filesystem::path& file, const std::string& dsn,
                                     const CopyOptions& options) {
    auto target = openNamed(dataDir, dsn);
    if (!target.ok())
        return target.error();
    // Read only: a backup is never changed by restoring it.
    sqlite3* raw = nullptr;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec) ||
        sqlite3_open_v2(file.c_str(), &raw,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                        nullptr) != SQLITE_OK) {
        sqlite3_close_v2(raw);
        return fail(err::kBadArgument, "cannot open the backup " + file.string());
    }
    SqliteConnection backup(raw);
    auto isBackup = databaseHas(backup, DatabaseObject::Table, std::string(kBackupTable));
    if (!isBackup.ok() || !isBackup.value())
        return fail(err::kBadArgument, file.string() + " is not a kestlogon backup");
    auto keyText = backupValue(backup, "key");
    if (!keyText.ok())
        return keyText.error();
    auto key = parseKeyFile(keyText.value(), file.string() + " (its key)");
    sodium_memzero(keyText.value().data(), keyText.value().size());
    if (!key.ok())
        return key.error();
    auto stored = backupValue(backup, "fingerprint");
    if (!stored.ok())
        return stored.error();
    CopyPlan plan(&backup, "backup " + file.string(), target.value().db.get(),
                  target.value().config.name);
    plan.checkSource = [&](Connection& snapshot) -> Status {
        auto fingerprint = keyFingerprint(snapshot, key.value());
        if (!fingerprint.ok())
            return fingerprint.error();
        if (fingerprint.value().size() != stored.value().size() ||
            sodium_memcmp(fingerprint.value().data(), stored.value().data(),
                          stored.value().size()) != 0)
            return fail(err::kKeyFile, "the key in the backup " + file.string() +
                                           " does not belong to its data; nothing was restored");
        return okStatus();
    };
    placeKey(plan, resolvePath(dataDir, target.value().config.keyFile), key.value());
    return runCopy(plan, options);
}

}  // namespace kest
