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
#include "service/CopyLayout.h"
#include "service/DataSources.h"
#include "service/Errors.h"
#include "service/Password.h"
#include "service/PostgresConnection.h"
#include "service/Schema.h"
#include "service/SqliteConnection.h"
#include "service/Storage.h"

namespace kest {

namespace {

using namespace copying;

constexpr std::string_view kBackupTable = "_Backup";
constexpr int64_t kProgressEvery = 8192;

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
    // Only a copy written whole and read back is told as a report of where
    // it differs; a failure on the way is told as itself.
    const bool differs = done.ok() && !report.verified();
    if (differs)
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
        if (differs)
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
    auto source = openDataSource(dataDir, from);
    if (!source.ok())
        return source.error();
    auto target = openDataSource(dataDir, to);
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
    auto source = openDataSource(dataDir, dsn);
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
    auto target = openDataSource(dataDir, dsn);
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
