// Copies, backups and restores of whole data sources, on the storage of the
// run (SQLite, or PostgreSQL for the "pg:" copies) and SQLite beside it.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <thread>

#include "service/DataSourceCopy.h"
#include "service/Errors.h"
#include "service/Provisioning.h"
#include "service/Schema.h"
#include "service/Storage.h"
#include "support/Postgres.h"
#include "support/Processes.h"
#include "support/ServiceFixture.h"

namespace kest {
namespace {

using test::Mode;
// Copy options that let a copy or restore overwrite a target that already exists, with no progress
// callback.
const CopyOptions kReplace{.replace = true, .progress = nullptr};

// Fixture helpers for copy, backup and restore tests: they create extra data sources, open them,
// and turn a data source's contents and key into values that can be compared before and after an
// operation.
class DataSourceCopy : public test::ServiceFixture {
protected:
    // Creates a SQLite data source named `dsn`, whatever storage the run uses, with the same admin
    // name and password as the test's own. It asserts, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void addSqlite(const std::string& dsn) {
        InitOptions init{
            .dataDir = dataDir(), .dsn = dsn, .adminName = "admin", .password = "secret"};
        Status made = initDataSource(init);
        ASSERT_TRUE(made.ok()) << made.error().description;
    }
    // Opens an existing data source by name without creating it. A failed open is recorded as a
    // non-fatal failure and gives nullptr. The lookup's value() assumes the name is registered.
    std::unique_ptr<Connection> open(const std::string& dsn) {
        auto config = findDataSource(dataDir(), dsn);
        auto db = openStorage(dataDir(), config.value(), false);
        EXPECT_TRUE(db.ok()) << db.error().description;
        return db.ok() ? std::move(db.value()) : nullptr;
    }
    // The data source's key file setting, resolved against the data directory.
    std::filesystem::path keyFile(const std::string& dsn) {
        return resolvePath(dataDir(), findDataSource(dataDir(), dsn).value().keyFile);
    }
    // Every field of every table and the counters, in stored order, each
    // value with its kind and every bit of a double.
    std::vector<std::string> dump(const std::string& dsn) {
        std::vector<std::string> rows;
        auto db = open(dsn);
        // Reads every row of one table, in `order`, as a single text line per row, so two data
        // sources compare by plain vector equality.
        auto read = [&](const std::string& table, const std::vector<FieldDef>& fields,
                        const std::string& order) {
            std::string sql;
            for (const FieldDef& f : fields)
                sql += (sql.empty() ? "SELECT " : ", ") + quoteIdent(f.name);
            Status s = db->query(
                sql + " FROM " + quoteIdent(table) + " ORDER BY " + order, {},
                [&](const RowView& row) {
                    std::string line = table;
                    // Large enough for the longest %a form of a double, such as
                    // -0x1.fffffffffffffp+1023, plus its terminator.
                    char hex[40];
                    for (std::size_t i = 0; i < fields.size(); ++i) {
                        const int c = static_cast<int>(i);
                        const ValueType t = fields[i].type;
                        // Null gets its own word and text is quoted, so an empty string ('') and
                        // null stay distinct. Doubles and dates print in hex (%a), so a value that
                        // lost its last bit in a round trip would show.
                        if (row.isNull(c))
                            line += "|null";
                        else if (t == ValueType::Double || t == ValueType::Date)
                            line += (std::snprintf(hex, sizeof hex, "|%a", row.getDouble(c)), hex);
                        else if (t == ValueType::Text)
                            line += "|'" + std::string(row.getText(c)) + "'";
                        else
                            line += "|" + std::to_string(row.getInt(c));
                    }
                    rows.push_back(line);
                });
            EXPECT_TRUE(s.ok()) << s.error().description;
        };
        // Rows are ordered by the row id column, so the comparison also covers the order in which
        // rows are stored.
        for (const TableDef& def : publicTables())
            read(def.name, def.fields, quoteIdent(kRowIdColumn));
        // The counters table is read with its two columns spelled out, ordered by key name.
        read(std::string(kKeysTable),
             {{"KeyField", ValueType::Text, true}, {"Next", ValueType::Integer, true}},
             quoteIdent("KeyField"));
        return rows;
    }
    // The raw bytes of the data source's key file.
    std::string keyText(const std::string& dsn) { return test::readFile(keyFile(dsn)); }
    // `count` events more on the data source of the test, in one statement.
    void addEvents(int count) {
        // The recursive CTE counts i from 1 to `count`. Ids start at 100001, clear of the small
        // ids the tests insert by hand. For count 3 it inserts ids 100001 to 100003 with dates
        // 0.5, 1.0 and 1.5.
        sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(count) +
            ") INSERT INTO Events (EventID, Type, Date, Code, Text) SELECT i + 100000, 'Bulk', "
            "i * 0.5, i, 'event ' || i FROM n");
    }
};

TEST_P(DataSourceCopy, RoundTripThroughTheOtherDriverKeepsEveryValueAndEveryPassword) {
    // A password with non-ASCII letters, which has to log on after two copies.
    ASSERT_GT(addUser({.name = "ann", .password = "Pässwort 1"}), 0);
    auto db = direct();
    // Text that a streamed read must unescape (tab, line breaks, backslash, \N), multibyte UTF-8,
    // an empty string and null.
    const std::vector<Value> texts{Value("tab\there"),
                                   Value("line\nbreak\r\n"),
                                   Value("back\\slash \\N"),
                                   Value("Grüße ✓ 日本"),
                                   Value(""),
                                   Value::null()};
    // Doubles at the edges: the largest finite value, the smallest subnormal, and values with no
    // exact decimal form.
    const std::vector<double> reals{
        0.1, 1.0 / 3, 1e-300, 1.7976931348623157e308, 4.9e-324, -2.5e-17, 45678.123456789012};
    const std::vector<int32_t> ints{INT32_MIN, INT32_MAX, 0, -1};
    // 42 rows is 6 × 7, and 6 and 7 share no factor, so each text in Type meets each double in
    // Date exactly once.
    for (int i = 0; i < 42; ++i) {
        std::vector<Value> row{Value(int32_t{1000 + i}), texts[i % texts.size()],
                               Value(Date{reals[i % reals.size()]}), Value(ints[i % ints.size()]),
                               texts[(i + 1) % texts.size()]};
        Status s = db->execute("INSERT INTO Events (EventID, Type, Date, Code, Text) VALUES (" +
                                   db->param(1) + ", " + db->param(2) + ", " + db->param(3) + ", " +
                                   db->param(4) + ", " + db->param(5) + ")",
                               row);
        ASSERT_TRUE(s.ok()) << s.error().description;
    }
    db.reset();
    // The SQLite run also stores a value that needs more than 32 bits, so the copy through Mid
    // must keep 64-bit integers.
    if (!test::onPostgres())  // whose INTEGER has 32 bits
        sql("UPDATE Events SET Code = -5000000000 WHERE EventID = 1000");
    // On the run's storage, through SQLite, and back onto the run's storage.
    ASSERT_NO_FATAL_FAILURE(addSqlite("Mid"));
    ASSERT_NO_FATAL_FAILURE(addDataSource("Back"));
    // Test goes to Mid (SQLite), then Mid goes to Back (the run's storage). Each copy must verify,
    // and must leave the target's key file readable and writable only by its owner (0600).
    for (auto [from, to] : {std::pair{"Test", "Mid"}, std::pair{"Mid", "Back"}}) {
        auto copied = copyDataSource(dataDir(), from, to, {});
        ASSERT_TRUE(copied.ok()) << copied.error().description;
        EXPECT_TRUE(copied.value().verified());
        struct stat st {};
        ASSERT_EQ(::stat(keyFile(to).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    const auto original = dump("Test");
    EXPECT_EQ(dump("Mid"), original);
    EXPECT_EQ(dump("Back"), original);
    dsn_ = "Back";
    // Both users must still log on to Back with their original passwords.
    EXPECT_EQ(logon("admin", "secret"), -1);
    EXPECT_EQ(logon("ann", "Pässwort 1"), -1);
}

// Whatever refuses a copy refuses it before the target, its key file or
// the backup's file changes.
TEST_P(DataSourceCopy, RefusedCopiesAndRestoresChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(addDataSource("Full"));
    ASSERT_NO_FATAL_FAILURE(addSqlite("Other"));
    const auto backup = dataDir() / "test.backup";
    // The backup is taken before bob is added, so it holds Test as it was before that.
    ASSERT_TRUE(backupDataSource(dataDir(), "Test", backup, {}).ok());
    {
        // dsn_ is switched for a moment so addUser works on Full. This makes Full differ from
        // Test.
        dsn_ = "Full";
        ASSERT_GT(addUser({.name = "bob", .password = "pw"}), 0);
        dsn_ = "Test";
    }
    // A backup whose key was swapped for another data source's.
    const auto swapped = dataDir() / "swapped.backup";
    std::filesystem::copy_file(backup, swapped);
    {
        // Puts Other's key text into the backup's own key record, so the backup and its key no
        // longer match.
        auto file = openSqlite(swapped, false);
        ASSERT_TRUE(file.ok());
        Value other(keyText("Other"));
        ASSERT_TRUE(file.value()
                        ->execute("UPDATE _Backup SET Value = ? WHERE Name = 'key'",
                                  std::span<const Value>(&other, 1))
                        .ok());
        // Leaving WAL mode moves the logged change into the backup file itself before it is
        // closed.
        ASSERT_TRUE(file.value()->query("PRAGMA journal_mode=DELETE", {}, nullptr).ok());
    }
    // Each case is a refused operation paired with the error number it must give. In order: a copy
    // onto an existing target without replace; a target whose name differs from the source only in
    // letter case; a restore whose key belongs to another data source; a backup onto an existing
    // file; and a source whose schema version was set back.
    const struct {
        std::function<Result<CopyReport>()> run;
        int32_t error;
    } cases[] = {
        {[&] { return copyDataSource(dataDir(), "Test", "Full", {}); }, err::kBadArgument},
        {[&] { return copyDataSource(dataDir(), "Test", "test", kReplace); }, err::kBadArgument},
        {[&] { return restoreDataSource(dataDir(), swapped, "Full", kReplace); }, err::kKeyFile},
        {[&] { return backupDataSource(dataDir(), "Test", backup, {}); }, err::kBadArgument},
        {[&] {
             // Kept last, because it leaves Test's schema version spoilt for any case after it.
             sql("UPDATE _SchemaVersion SET Version = 1");
             return copyDataSource(dataDir(), "Test", "Full", kReplace);
         },
         err::kSchemaVersion},
    };
    // Full's rows, its key and the backup's bytes are captured before any case runs. After every
    // case they must be unchanged, and no key file with ".new" appended may be left beside the
    // key.
    const auto full = dump("Full");
    const auto key = keyText("Full");
    const auto backupBytes = test::readFile(backup);
    for (const auto& c : cases) {
        auto r = c.run();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().number, c.error) << r.error().description;
        EXPECT_EQ(dump("Full"), full);
        EXPECT_EQ(keyText("Full"), key);
        EXPECT_FALSE(std::filesystem::exists(keyFile("Full").string() + ".new"));
        EXPECT_EQ(test::readFile(backup), backupBytes);
    }
    // The same backup with its own key restores, and bob is gone.
    auto restored = restoreDataSource(dataDir(), backup, "Full", kReplace);
    ASSERT_TRUE(restored.ok()) << restored.error().description;
    // The restore also takes the key stored in the backup, so Full now carries Test's key.
    EXPECT_EQ(keyText("Full"), keyText("Test"));
}

// A copy that dies half-way, or loses its connection to the target's
// server, leaves the target and its key as they were.
TEST_P(DataSourceCopy, InterruptedCopyLeavesTheTargetAsItWas) {
    // 12000 extra events make the copy long enough to report progress part way through.
    ASSERT_NO_FATAL_FAILURE(addEvents(12000));
    ASSERT_NO_FATAL_FAILURE(addDataSource("Copy"));
    const auto before = dump("Copy");
    const auto key = keyText("Copy");
    // Builds options whose progress callback calls `stop` from the halfway report until just
    // before the last one. With a total of 100, that is every report with done from 50 to 99.
    auto halfWay = [](const std::function<void()>& stop) {
        return CopyOptions{.replace = false, .progress = [stop](int64_t done, int64_t total) {
                               if (done * 2 >= total && done < total)
                                   stop();
                           }};
    };
    // The tool killed.
    const pid_t child = fork();
    if (child == 0) {
        (void)copyDataSource(dataDir(), "Test", "Copy", halfWay([] { raise(SIGKILL); }));
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(dump("Copy"), before);
    EXPECT_EQ(keyText("Copy"), key);
    // On PostgreSQL, every backend that holds a lock on a table in Copy's schema is ended, except
    // admin's own. The schema name is lowercased to match how PostgreSQL folds names.
    if (test::onPostgres()) {
        // The target's connection cut: the one that holds its tables locked.
        auto admin = open("Copy");
        const std::string schema = findDataSource(dataDir(), "Copy").value().schema;
        auto r = copyDataSource(dataDir(), "Test", "Copy", halfWay([&] {
                                    (void)admin->execute(
                                        "SELECT pg_terminate_backend(l.pid) FROM pg_locks l JOIN "
                                        "pg_class c ON c.oid = l.relation JOIN pg_namespace n ON "
                                        "n.oid = c.relnamespace WHERE n.nspname = lower('" +
                                        schema + "') AND l.pid <> pg_backend_pid()");
                                }));
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(dump("Copy"), before);
        EXPECT_EQ(keyText("Copy"), key);
    }
    // After the failed attempts, a plain copy still succeeds and makes Copy equal to Test.
    auto whole = copyDataSource(dataDir(), "Test", "Copy", {});
    ASSERT_TRUE(whole.ok()) << whole.error().description;
    EXPECT_EQ(dump("Copy"), dump("Test"));
}

// 32 writers each set a pair of records in two tables to one number in one
// transaction; the backup taken meanwhile holds every pair agreeing.
TEST_P(DataSourceCopy, BackupWhileWritersRunRestoresOneInstant) {
    constexpr int kWriters = 32;
    // Writer w owns Options row w and Events row w. Both start at 0, so they agree.
    for (int w = 1; w <= kWriters; ++w) {
        sql("INSERT INTO Options (OptionID, Item, Category, Value) VALUES (" + std::to_string(w) +
            ", 'pair', 'test', '0')");
        sql("INSERT INTO Events (EventID, Type, Code) VALUES (" + std::to_string(w) +
            ", 'pair', 0)");
    }
    // Bulk events lengthen the backup, so writers commit while it runs.
    ASSERT_NO_FATAL_FAILURE(addEvents(8000));
    std::atomic<bool> stop{false};
    std::atomic<int64_t> batches{0};
    std::vector<std::thread> writers;
    for (int w = 1; w <= kWriters; ++w)
        writers.emplace_back([&, w] {
            auto db = direct();
            for (int n = 1; !stop; ++n) {
                const std::string id = std::to_string(w), v = std::to_string(n);
                if (!db->begin().ok())
                    continue;
                bool good =
                    db->execute("UPDATE Options SET Value = '" + v + "' WHERE OptionID = " + id)
                        .ok() &&
                    db->execute("UPDATE Events SET Code = " + v + " WHERE EventID = " + id).ok();
                if (good && db->commit().ok())
                    ++batches;
                else
                    (void)db->rollback();
                // A client's pace, not a spin that starves the backup of
                // the processors.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    // The backup starts only after 4 × 32 = 128 commits, so the writers are already running.
    while (batches < kWriters * 4)
        std::this_thread::yield();
    const int64_t atStart = batches;
    auto backup = backupDataSource(dataDir(), "Test", dataDir() / "busy.backup", {});
    // Commits counted while the backup ran. The check on it below shows that the backup overlapped
    // writes.
    const int64_t during = batches - atStart;
    stop = true;
    for (auto& t : writers)
        t.join();
    ASSERT_TRUE(backup.ok()) << backup.error().description;
    EXPECT_GT(during, 0);
    // The backup is restored into SQLite, whatever the run's storage.
    ASSERT_NO_FATAL_FAILURE(addSqlite("Restored"));
    auto restored = restoreDataSource(dataDir(), dataDir() / "busy.backup", "Restored", {});
    ASSERT_TRUE(restored.ok()) << restored.error().description;
    auto db = open("Restored");
    int pairs = 0;
    // Each pair must agree: an Options value of '17' needs an Events code of 17. The count must be
    // 32, so no pair is missing.
    ASSERT_TRUE(db->query("SELECT o.Value, e.Code FROM Options o JOIN Events e ON e.EventID = "
                          "o.OptionID WHERE o.Item = 'pair'",
                          {},
                          [&](const RowView& row) {
                              ++pairs;
                              EXPECT_EQ(std::string(row.getText(0)), std::to_string(row.getInt(1)));
                          })
                    .ok());
    EXPECT_EQ(pairs, kWriters);
}

// The suite runs in local mode only.
INSTANTIATE_TEST_SUITE_P(Local, DataSourceCopy, ::testing::Values(Mode::Local), test::modeName);

}  // namespace
}  // namespace kest
