// The PostgreSQL driver on the tests' throwaway server: values, names,
// statements, transactions and a connection that breaks under it.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "service/Errors.h"
#include "service/Schema.h"
#include "service/Storage.h"
#include "support/Postgres.h"
#include "support/TempDir.h"

namespace kest {
namespace {

// Each test runs in a fresh schema made by newPostgresSchema and gets a Things table with four
// columns. Every test is skipped unless the suite runs against PostgreSQL.
class PostgresConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::onPostgres())
            GTEST_SKIP() << "runs on the tests' PostgreSQL server (the pg: tests)";
        config_ = test::newPostgresSchema();
        config_.name = "Pg";
        db_ = open(true);
        ASSERT_TRUE(db_);
        ASSERT_TRUE(db_->execute("CREATE TABLE \"Things\" (\"ID\" INTEGER, \"Flag\" INTEGER, "
                                 "\"Amount\" DOUBLE PRECISION, \"Label\" TEXT)")
                        .ok());
    }
    // The connection is released before its schema is dropped. The drop is skipped when SetUp
    // stopped before a schema was made.
    void TearDown() override {
        db_.reset();
        if (!config_.schema.empty())
            test::dropPostgresSchema(config_);
    }
    // Returns nullptr when opening fails; the EXPECT has already recorded the error text.
    std::unique_ptr<Connection> open(bool create) {
        auto db = openStorage(dir_.path(), config_, create);
        EXPECT_TRUE(db.ok()) << db.error().description;
        return db.ok() ? std::move(db.value()) : nullptr;
    }
    // The parameters bind in column order: ID, Flag, Amount, Label.
    Status insert(std::vector<Value> row) {
        return db_->execute("INSERT INTO \"Things\" VALUES ($1, $2, $3, $4)", row);
    }
    // The table is named unquoted and in lower case, so every count also relies on name folding.
    // It returns -1 if the query yields no row.
    int64_t count(Connection& db, const std::string& where = "TRUE") {
        int64_t n = -1;
        Status s = db.query("SELECT COUNT(*) FROM things WHERE " + where, {},
                            [&](const RowView& r) { n = r.getInt(0); });
        EXPECT_TRUE(s.ok()) << s.error().description;
        return n;
    }
    int64_t backendPid() {
        int64_t pid = -1;
        EXPECT_TRUE(
            db_->query("SELECT pg_backend_pid()", {}, [&](const RowView& r) { pid = r.getInt(0); })
                .ok());
        return pid;
    }
    // Ends the session of that server process, as a restart would.
    void cutConnection(int64_t pid) {
        auto other = open(false);
        ASSERT_TRUE(other);
        Value v(static_cast<int32_t>(pid));
        bool ended = false;
        Status cut = other->query("SELECT pg_terminate_backend($1)", std::span<const Value>(&v, 1),
                                  [&](const RowView& r) { ended = r.getText(0) == "t"; });
        ASSERT_TRUE(cut.ok()) << cut.error().description;
        ASSERT_TRUE(ended);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    test::TempDir dir_;
    DataSourceConfig config_;
    std::unique_ptr<Connection> db_;
};

TEST_F(PostgresConnectionTest, ValuesComeBackAsTheyWereBound) {
    const double third = 1.0 / 3.0;
    // Everything a streamed read has to unescape.
    const std::string awkward = "it's \"quoted\" ü\t\\N\\\n\r\b\x7f \\x41 \\101";
    ASSERT_TRUE(insert({Value(int32_t{7}), Value(true), Value(third), Value(awkward)}).ok());
    // A Date value goes into the DOUBLE PRECISION column and must come back as the same number.
    ASSERT_TRUE(insert({Value(int32_t{-2147483647}), Value(false), Value(Date{45000.999988426}),
                        Value::null()})
                    .ok());
    ASSERT_TRUE(insert({Value(int32_t{9}), Value(), Value(-0.0), Value("")}).ok());
    std::vector<std::string> seen;
    Status read = db_->query(
        "SELECT \"ID\", \"Flag\", \"Amount\", \"Label\" FROM \"Things\" ORDER BY \"ID\"", {},
        [&](const RowView& r) {
            std::string line = std::to_string(r.getInt(0)) + "|" +
                               (r.isNull(1) ? "null" : std::to_string(r.getInt(1))) + "|";
            // An exact comparison against 1.0/3.0 shows that the double makes the round trip bit
            // for bit.
            line += r.getDouble(2) == third ? "third" : std::to_string(r.getDouble(2));
            line += "|" + (r.isNull(3) ? std::string("null") : std::string(r.getText(3)));
            seen.push_back(line);
        });
    ASSERT_TRUE(read.ok()) << read.error().description;
    ASSERT_EQ(seen.size(), 3u);
    // The rows come back ordered by ID, so -2147483647 is first. A bound false reads back as 0,
    // and the bound true in the next row as -1.
    EXPECT_EQ(seen[0], "-2147483647|0|45000.999988|null");
    EXPECT_EQ(seen[1], "7|-1|third|" + awkward);
    EXPECT_EQ(seen[2], "9|null|-0.000000|");  // Empty is stored as NULL, "" stays ""

    // The dates keep every digit: a second is 1/86400 of a day.
    int64_t exact = -1;
    Value date(Date{45000.999988426});
    // The equality match finds the row only if no digit of 45000.999988426 was lost on the way in
    // or out.
    ASSERT_TRUE(db_->query("SELECT COUNT(*) FROM \"Things\" WHERE \"Amount\" = $1",
                           std::span<const Value>(&date, 1),
                           [&](const RowView& r) { exact = r.getInt(0); })
                    .ok());
    EXPECT_EQ(exact, 1);

    // Text with a NUL cannot be stored: refused, not cut short.
    Status nul =
        insert({Value(int32_t{10}), Value(true), Value(1.0), Value(std::string("a\0b", 3))});
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error().number, err::kStorage);
    // The count stays at 3, so the refused insert left no partial row.
    EXPECT_EQ(count(*db_), 3);
}

TEST_F(PostgresConnectionTest, NamesAreFoldedButLiteralsAreNot) {
    ASSERT_TRUE(insert({Value(int32_t{1}), Value(true), Value(1.0), Value("MiXeD")}).ok());
    // Quoted or not, in any case: the same table.
    EXPECT_EQ(count(*db_, "\"Label\" = 'MiXeD'"), 1);
    EXPECT_EQ(count(*db_, "label = 'MiXeD'"), 1);
    // Identifiers fold, but the string literal is compared as written, so 'mixed' does not match
    // 'MiXeD'.
    EXPECT_EQ(count(*db_, "\"LABEL\" = 'mixed'"), 0);
    int64_t changed = -1;
    // Even the quoted upper-case table name reaches Things. The double quotes inside the string
    // literal are kept as text, as the count on the next line confirms.
    ASSERT_TRUE(db_->execute("UPDATE \"THINGS\" SET \"Label\" = 'Say \"Hi\"'", {}, &changed).ok());
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(count(*db_, "label = 'Say \"Hi\"'"), 1);
}

TEST_F(PostgresConnectionTest, OneStatementPerCallAndErrorsNameTheirCause) {
    Status two = db_->execute("DELETE FROM things WHERE \"ID\" = $1; DROP TABLE things",
                              std::vector<Value>{Value(int32_t{1})});
    ASSERT_FALSE(two.ok());
    // The count can only succeed if the table still exists, which shows the DROP never ran.
    EXPECT_EQ(count(*db_), 0) << "the table is still there";
    Status bad = db_->execute("SELECT * FROM nowhere");
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().description.find("nowhere"), std::string::npos);
    // 42P01 is PostgreSQL's SQLSTATE for an undefined table. The message carries both this code
    // and the missing name.
    EXPECT_NE(bad.error().description.find("42P01"), std::string::npos);
}

TEST_F(PostgresConnectionTest, ARolledBackTransactionLeavesNothingAndADeadlockIsTransient) {
    ASSERT_TRUE(db_->begin().ok());
    ASSERT_TRUE(insert({Value(int32_t{1}), Value(true), Value(1.0), Value("a")}).ok());
    ASSERT_TRUE(db_->rollback().ok());
    EXPECT_EQ(count(*db_), 0);

    // Writers of different rows do not wait for each other; two that then
    // want each other's rows deadlock, and the one the server aborts hears
    // that running the transaction again may succeed.
    ASSERT_TRUE(insert({Value(int32_t{1}), Value(true), Value(1.0), Value("a")}).ok());
    ASSERT_TRUE(insert({Value(int32_t{2}), Value(true), Value(1.0), Value("b")}).ok());
    auto other = open(false);
    ASSERT_TRUE(other);
    const char* update = "UPDATE things SET \"Label\" = 'x' WHERE \"ID\" = ";
    ASSERT_TRUE(db_->begin().ok());
    ASSERT_TRUE(other->begin().ok());
    ASSERT_TRUE(db_->execute(std::string(update) + "1").ok());
    ASSERT_TRUE(other->execute(std::string(update) + "2").ok());
    Status second = okStatus();
    // The thread is needed because other blocks waiting for row 1, which db_ has locked. The main
    // thread then asks for row 2, which other holds, and this closes the cycle that the server
    // breaks by aborting one side.
    std::thread crossing([&] { second = other->execute(std::string(update) + "1"); });
    Status first = db_->execute(std::string(update) + "2");
    crossing.join();
    // Exactly one of the two statements fails, and which one depends on the server.
    ASSERT_NE(first.ok(), second.ok());
    // Only the aborted side reports a transient failure; the side that succeeded reports none.
    EXPECT_TRUE(first.ok() ? other->lastFailureTransient() : db_->lastFailureTransient());
    EXPECT_FALSE(first.ok() ? db_->lastFailureTransient() : other->lastFailureTransient());
    EXPECT_TRUE(db_->rollback().ok());
    EXPECT_TRUE(other->rollback().ok());
}

TEST_F(PostgresConnectionTest, ABrokenConnectionIsOpenedAgain) {
    ASSERT_TRUE(insert({Value(int32_t{1}), Value(true), Value(1.0), Value("a")}).ok());
    // A read after the cut: asked again on a new connection, unnoticed.
    cutConnection(backendPid());
    EXPECT_EQ(count(*db_), 1);
    // A write after the cut: the connection is opened again first.
    cutConnection(backendPid());
    EXPECT_TRUE(insert({Value(int32_t{2}), Value(true), Value(1.0), Value("b")}).ok());
    // In a transaction the cut loses it; the next one works.
    const int64_t pid = backendPid();
    ASSERT_TRUE(db_->begin().ok());
    ASSERT_TRUE(insert({Value(int32_t{3}), Value(true), Value(1.0), Value("c")}).ok());
    cutConnection(pid);
    // The commit fails and the rollback is still accepted. Row 3 is absent, so the count stays at
    // 2 until the transaction is run again.
    EXPECT_FALSE(db_->commit().ok());
    EXPECT_TRUE(db_->rollback().ok());
    EXPECT_EQ(count(*db_), 2);
    ASSERT_TRUE(db_->begin().ok());
    ASSERT_TRUE(insert({Value(int32_t{3}), Value(true), Value(1.0), Value("c")}).ok());
    ASSERT_TRUE(db_->commit().ok());
    EXPECT_EQ(count(*db_), 3);
}

TEST_F(PostgresConnectionTest, AMissingSchemaOrServerIsAClearError) {
    DataSourceConfig missing = config_;
    // A suffixed name gives a schema that was never created in this test's database.
    missing.schema = config_.schema + "_none";
    auto none = openStorage(dir_.path(), missing, false);
    ASSERT_FALSE(none.ok());
    EXPECT_NE(none.error().description.find("has no schema"), std::string::npos);

    DataSourceConfig away = config_;
    // Port 1 is expected to have no PostgreSQL server listening, so the connection is refused.
    away.port = "1";
    auto refused = openStorage(dir_.path(), away, false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().number, err::kStorage);
    EXPECT_NE(refused.error().description.find("cannot connect"), std::string::npos);

    DataSourceConfig withFile = config_;
    // The password file is named but does not exist in the data folder.
    withFile.passwordFile = "absent.password";
    auto noFile = openStorage(dir_.path(), withFile, false);
    ASSERT_FALSE(noFile.ok());
    EXPECT_NE(noFile.error().description.find("password file"), std::string::npos);
}

}  // namespace
}  // namespace kest
