// The storage drivers through the one interface the service uses: SQLite
// on a file, PostgreSQL on the tests' throwaway server (the pg: run). What
// both must do is checked on both; what only one can do, on that one.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

#include "Failure.h"
#include "service/Errors.h"
#include "service/SqliteConnection.h"
#include "service/Storage.h"
#include "support/Postgres.h"
#include "support/TempDir.h"

namespace kest {
namespace {

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (pg()) {
            config_ = test::newPostgresSchema();
        } else {
            config_.driver = "sqlite";
            config_.database = "t.db";
        }
        config_.name = "Db";
        db_ = open(true);
        ASSERT_TRUE(db_);
        ASSERT_TRUE(db_->execute("CREATE TABLE \"Things\" (\"ID\" INTEGER, \"Flag\" INTEGER, "
                                 "\"Amount\" DOUBLE PRECISION, \"Label\" TEXT)")
                        .ok());
    }
    void TearDown() override {
        db_.reset();
        if (!config_.schema.empty())
            test::dropPostgresSchema(config_);
    }
    static bool pg() { return test::onPostgres(); }
    std::unique_ptr<Connection> open(bool create) {
        auto db = openStorage(dir_.path(), config_, create);
        EXPECT_TRUE(db.ok()) << db.error().description;
        return db.ok() ? std::move(db.value()) : nullptr;
    }
    Status insert(std::vector<Value> row) {
        return db_->execute("INSERT INTO \"Things\" VALUES (" + db_->param(1) + ", " +
                                db_->param(2) + ", " + db_->param(3) + ", " + db_->param(4) + ")",
                            row);
    }
    Status insert(int32_t id) { return insert({Value(id), Value(true), Value(1.0), Value("a")}); }
    // The first column of the last row `sql` reads on `c` (by default db_).
    int64_t number(const std::string& sql, std::vector<Value> params = {},
                   Connection* c = nullptr) {
        int64_t n = -1;
        Status s =
            (c ? c : db_.get())->query(sql, params, [&](const RowView& r) { n = r.getInt(0); });
        EXPECT_TRUE(s.ok()) << s.error().description;
        return n;
    }
    int64_t count(const std::string& where = "1 = 1") {
        return number("SELECT COUNT(*) FROM things WHERE " + where);
    }
    // Ends the session of that server process (by default db_'s), as a
    // restart would.
    void cutConnection(int64_t pid = 0) {
        if (!pid)
            pid = number("SELECT pg_backend_pid()");
        auto other = open(false);
        ASSERT_TRUE(other);
        ASSERT_EQ(
            number("SELECT pg_terminate_backend($1)::int", {Value(int32_t(pid))}, other.get()), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    test::TempDir dir_;
    DataSourceConfig config_;
    std::unique_ptr<Connection> db_;
};

TEST_F(ConnectionTest, ValuesComeBackAsTheyWereBoundHostileTextIncluded) {
    const double third = 1.0 / 3.0;
    // With what a streamed read has to unescape: tab, backslashes, \N.
    const std::string hostile =
        "x'); DROP TABLE Things; -- \"quoted\" ;\n\xc3\xa9\t\\N\\\r\b\x7f \\x41 \\101";
    ASSERT_TRUE(insert({Value(int32_t{7}), Value(true), Value(third), Value(hostile)}).ok());
    ASSERT_TRUE(insert({Value(int32_t{-2147483647}), Value(false), Value(Date{45000.999988426}),
                        Value::null()})
                    .ok());
    ASSERT_TRUE(insert({Value(int32_t{9}), Value(), Value(2.5), Value("")}).ok());
    if (pg()) {
        // Read back as a role whose settings cut doubles to 15 digits (the
        // default before version 12) and show dates in another style.
        ASSERT_TRUE(db_->execute("DO $$ BEGIN CREATE ROLE kest_terse LOGIN SUPERUSER; "
                                 "ALTER ROLE kest_terse SET extra_float_digits = 0; "
                                 "ALTER ROLE kest_terse SET DateStyle = 'SQL, DMY'; "
                                 "EXCEPTION WHEN OTHERS THEN NULL; END $$")
                        .ok());
        config_.user = "kest_terse";
        ASSERT_TRUE(db_ = open(false));
    }
    double kept = 0;
    ASSERT_TRUE(db_->query("SELECT \"Amount\" FROM things WHERE \"ID\" = " + db_->param(1),
                           std::vector<Value>{Value(int32_t{7})},
                           [&](const RowView& r) { kept = r.getDouble(0); })
                    .ok());
    EXPECT_EQ(kept, third);
    std::vector<std::string> seen;
    Status read = db_->query(
        "SELECT \"ID\", \"Flag\", \"Amount\", \"Label\" FROM \"Things\" ORDER BY \"ID\"", {},
        [&](const RowView& r) {
            std::string line = std::to_string(r.getInt(0)) + "|" +
                               (r.isNull(1) ? "null" : std::to_string(r.getInt(1))) + "|";
            line += r.getDouble(2) == third ? "third" : std::to_string(r.getDouble(2));
            line += "|" + (r.isNull(3) ? std::string("null") : std::string(r.getText(3)));
            seen.push_back(line);
        });
    ASSERT_TRUE(read.ok()) << read.error().description;
    EXPECT_EQ(seen, (std::vector<std::string>{"-2147483647|0|45000.999988|null",
                                              "7|-1|third|" + hostile, "9|null|2.500000|"}));
    // The dates keep every digit: a second is 1/86400 of a day.
    EXPECT_EQ(number("SELECT COUNT(*) FROM \"Things\" WHERE \"Amount\" = " + db_->param(1),
                     {Value(Date{45000.999988426})}),
              1);
}

TEST_F(ConnectionTest, OneStatementPerCallAndErrorsNameTheirCause) {
    EXPECT_EQ(failure(db_->execute("INSERT INTO things VALUES (1, 1, 1, 'a'); DROP TABLE things")),
              err::kStorage);
    EXPECT_EQ(count(), 0) << "the table is still there and nothing went in";
    EXPECT_TRUE(db_->execute("INSERT INTO things VALUES (1, 1, 1, 'a');  ").ok());

    Status bad = db_->execute("SELECT * FROM nowhere");
    ASSERT_EQ(failure(bad), err::kStorage);
    EXPECT_NE(bad.error().description.find(pg() ? "42P01" : "no such table"), std::string::npos)
        << bad.error().description;
    EXPECT_FALSE(insert({Value(int32_t{1})}).ok()) << "too few parameters";
    EXPECT_EQ(count(), 1);
}

TEST_F(ConnectionTest, NestedQueriesAndMoreStatementsThanTheCacheHolds) {
    for (int32_t id : {0, 1, 2})
        ASSERT_TRUE(insert(id).ok());
    // The same statement run again from inside its own callback.
    const std::string sql = "SELECT \"ID\" FROM things WHERE \"ID\" >= " + db_->param(1);
    int inner = 0;
    auto from = [&](int64_t id, const std::function<void(const RowView&)>& row) {
        return db_->query(sql, std::vector<Value>{Value(int32_t(id))}, row).ok();
    };
    ASSERT_TRUE(from(0, [&](const RowView& outer) {
        ASSERT_TRUE(from(outer.getInt(0), [&](const RowView&) { ++inner; }));
    }));
    EXPECT_EQ(inner, 3 + 2 + 1);
    // A reader that leaves part way, by an exception, leaves the connection
    // ready for a transaction.
    struct Enough {};
    EXPECT_THROW(
        db_->query("SELECT \"ID\" FROM things", {}, [](const RowView&) { throw Enough{}; }),
        Enough);
    ASSERT_TRUE(db_->begin().ok());
    EXPECT_TRUE(insert(3).ok());
    EXPECT_TRUE(db_->commit().ok());
    for (std::size_t i = 0; i < SqliteConnection::kStatementCacheSize * 2; ++i)
        EXPECT_EQ(number("SELECT COUNT(*) + " + std::to_string(i) + " FROM things"), 4 + int(i));
}

// What only one driver does: SQLite opens in WAL mode with foreign keys;
// PostgreSQL folds names but not literals and refuses a NUL.
TEST_F(ConnectionTest, EachDriverKeepsItsOwnRules) {
    if (!pg()) {
        EXPECT_EQ(number("SELECT journal_mode = 'wal' FROM pragma_journal_mode"), 1);
        EXPECT_EQ(number("SELECT foreign_keys FROM pragma_foreign_keys"), 1);
        return;
    }
    ASSERT_TRUE(insert({Value(int32_t{1}), Value(true), Value(1.0), Value("MiXeD")}).ok());
    EXPECT_EQ(count("\"Label\" = 'MiXeD'"), 1);
    EXPECT_EQ(count("label = 'MiXeD'"), 1);
    EXPECT_EQ(count("\"LABEL\" = 'mixed'"), 0);
    // Text with a NUL cannot be stored: refused, not cut short.
    EXPECT_EQ(failure(insert(
                  {Value(int32_t{2}), Value(true), Value(1.0), Value(std::string("a\0b", 3))})),
              err::kStorage);
    EXPECT_EQ(count(), 1);
}

// Writers of different rows do not wait for each other; two that then want
// each other's rows deadlock, and the one the server aborts hears that
// running the transaction again may succeed.
TEST_F(ConnectionTest, PostgreSQLReportsADeadlockAsTransient) {
    if (!pg())
        GTEST_SKIP() << "SQLite has one writer at a time";
    ASSERT_TRUE(insert(1).ok());
    ASSERT_TRUE(insert(2).ok());
    auto other = open(false);
    ASSERT_TRUE(other);
    const std::string update = "UPDATE things SET \"Label\" = 'x' WHERE \"ID\" = ";
    ASSERT_TRUE(db_->begin().ok());
    ASSERT_TRUE(other->begin().ok());
    ASSERT_TRUE(db_->execute(update + "1").ok());
    ASSERT_TRUE(other->execute(update + "2").ok());
    Status second = okStatus();
    std::thread crossing([&] { second = other->execute(update + "1"); });
    Status first = db_->execute(update + "2");
    crossing.join();
    ASSERT_NE(first.ok(), second.ok());
    EXPECT_TRUE(first.ok() ? other->lastFailureTransient() : db_->lastFailureTransient());
    EXPECT_FALSE(first.ok() ? db_->lastFailureTransient() : other->lastFailureTransient());
    EXPECT_TRUE(db_->rollback().ok());
    EXPECT_TRUE(other->rollback().ok());
}

TEST_F(ConnectionTest, PostgreSQLOpensABrokenConnectionAgain) {
    if (!pg())
        GTEST_SKIP() << "a file does not go away";
    ASSERT_TRUE(insert(1).ok());
    cutConnection();  // a read after the cut: asked again, unnoticed
    EXPECT_EQ(count(), 1);
    cutConnection();  // a write after the cut: opened again first
    EXPECT_TRUE(insert(2).ok());
    // In a transaction the cut loses it; the next one works.
    const int64_t pid = number("SELECT pg_backend_pid()");
    ASSERT_TRUE(db_->begin().ok());
    ASSERT_TRUE(insert(3).ok());
    cutConnection(pid);
    EXPECT_FALSE(db_->commit().ok());
    EXPECT_TRUE(db_->rollback().ok());
    EXPECT_EQ(count(), 2);
    ASSERT_TRUE(db_->begin().ok());
    ASSERT_TRUE(insert(3).ok());
    ASSERT_TRUE(db_->commit().ok());
    EXPECT_EQ(count(), 3);
}

// What cannot be opened says why, and creates nothing.
TEST_F(ConnectionTest, WhatCannotBeOpenedIsAClearError) {
    // scenario, the setting spoilt, its value, what the error says
    using Row = std::tuple<const char*, std::string DataSourceConfig::*, const char*, const char*>;
    using C = DataSourceConfig;
    const std::vector<Row> rows =
        pg() ? std::vector<Row>{{"a missing schema", &C::schema, "no_such_schema", "has no schema"},
                                {"no server on the port", &C::port, "1", "cannot connect"},
                                {"a missing password file", &C::passwordFile, "absent.password",
                                 "password file"}}
             : std::vector<Row>{{"a missing file", &C::database, "absent.db", ""},
                                {"a file that is no database", &C::database, "junk.db", ""}};
    std::ofstream(dir_.path() / "junk.db") << std::string(4096, 'x');
    for (const auto& [scenario, setting, value, says] : rows) {
        SCOPED_TRACE(scenario);
        DataSourceConfig config = config_;
        config.*setting = value;
        auto opened = openStorage(dir_.path(), config, false);
        ASSERT_EQ(failure(opened), err::kStorage);
        EXPECT_NE(opened.error().description.find(says), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "absent.db"));
}

}  // namespace
}  // namespace kest
