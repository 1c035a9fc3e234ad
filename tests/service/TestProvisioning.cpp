/*
 * Tests provisioning of a new data source and schema migration on real SQLite files inside a
 * temporary directory. The fixture points every InitOptions at a "data" folder in its TempDir,
 * reopens a provisioned source by finding its entry and resolving its database path, and reads
 * single numbers back with count. The first test checks a fresh source and that each refused
 * request changes nothing; the second checks the demo data's coverage and speed; the third
 * migrates bare files directly, with no data source entry.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "Failure.h"
#include "service/DataSources.h"
#include "service/Errors.h"
#include "service/Password.h"
#include "service/Provisioning.h"
#include "service/Schema.h"
#include "support/Processes.h"
#include "support/TempDir.h"

namespace kest {
namespace {

class ProvisioningTest : public ::testing::Test {
protected:
    // Fields go in InitOptions' order: data folder, name, administrator, password, demo flag; by
    // default the administrator is "Admin" with password "Secret".
    InitOptions options(const std::string& dsn, bool demo = false,
                        const std::string& admin = "Admin", const std::string& pw = "Secret") {
        return {dir.path() / "data", dsn, admin, pw, demo};
    }
    std::unique_ptr<Connection> open(const std::string& dsn) {
        auto config = findDataSource(dir.path() / "data", dsn);
        EXPECT_TRUE(config.ok());
        auto db = openSqlite(resolvePath(dir.path() / "data", config.value().database), false);
        EXPECT_TRUE(db.ok());
        return std::move(db.value());
    }
    int64_t count(Connection& db, const std::string& sql) {
        // Stays -1 when the query returns no row, so a missing row is told apart from a count of
        // zero.
        int64_t n = -1;
        // The callback overwrites n for each row, so the last row's first column is returned; the
        // SQL is printed on failure.
        EXPECT_TRUE(db.query(sql, {}, [&](const RowView& r) { n = r.getInt(0); }).ok()) << sql;
        return n;
    }
    test::TempDir dir;
};

// The administrator's logon and record are checked over the wire by the
// logon tests; here what only a fresh file shows. A refusal creates nothing,
// and touches nothing that was there.
TEST_F(ProvisioningTest, CreatesAPrivateKeyTheListsAndCountersPastThemAndRefusalsCreateNothing) {
    ASSERT_TRUE(initDataSource(options("Main")).ok());
    // Looked up as "main" though created as "Main", so lookup ignores letter case; this is also
    // why "MAIN" is refused below.
    auto config = findDataSource(dir.path() / "data", "main");
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config.value().driver, "sqlite");
    // The key file must be readable and writable by its owner alone.
    EXPECT_EQ(std::filesystem::status(resolvePath(dir.path() / "data", config.value().keyFile))
                  .permissions(),
              static_cast<std::filesystem::perms>(0600));
    auto db = open("Main");
    EXPECT_EQ(count(*db,
                    "SELECT count(*) FROM Users WHERE UserID = 1 AND Name = 'Admin' AND "
                    "Security = 8 AND CreatedBy = 'kestlogon'"),
              1);
    EXPECT_EQ(count(*db,
                    "SELECT count(*) FROM AdministerTables a WHERE Description <> '' AND "
                    "Name IN (SELECT name FROM sqlite_master)"),
              9);
    // Admin holds UserID 1, so the UserID counter already stands at 2.
    EXPECT_EQ(count(*db, "SELECT Next FROM _Keys WHERE KeyField = 'UserID'"), 2);
    EXPECT_EQ(count(*db, "SELECT Next FROM _Keys WHERE KeyField = 'ListID'"), 10);

    // A database file with no data source entry, filled with known text so that any overwrite
    // shows.
    std::ofstream(dir.path() / "data" / "left.db") << "precious";
    const std::pair<const char*, InitOptions> cases[] = {
        {"an existing name in other letters", options("MAIN")},
        {"a leftover database file without an entry", options("Left")},
        {"a name with slashes", options("a/../b")},
        {"a blank password", options("Other", false, "Admin", "   ")},
        {"a blank administrator", options("Other", false, " ")}};
    // Each case must fail; the checks after the loop prove none added a user, an entry or a key
    // file.
    for (const auto& [scenario, refused] : cases)
        EXPECT_FALSE(initDataSource(refused).ok()) << scenario;
    EXPECT_EQ(count(*db, "SELECT count(*) FROM Users"), 1);
    auto sources = loadDataSources(dir.path() / "data");
    ASSERT_TRUE(sources.ok());
    EXPECT_EQ(sources.value().size(), 1u);
    // The key file that a source named "Left" would have got must not appear.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "left.key"));
    EXPECT_EQ(test::readFile(dir.path() / "data" / "left.db"), "precious");
}

// The demo shows every state a view has an icon or a message for.
TEST_F(ProvisioningTest, DemoDataCoversEveryCase) {
    auto start = std::chrono::steady_clock::now();
    auto st = initDataSource(options("Demo", true));
    ASSERT_TRUE(st.ok()) << st.error().description;
    // Provisioning the demo, data included, must finish within five seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    auto db = open("Demo");
    // Dates are compared as day numbers, so today's day count goes straight into the SQL.
    const std::string now = std::to_string(nowDate().days);
    std::vector<std::string> present = {
        "Users WHERE Active = 0",
        "Users WHERE ExpiryDate > 0 AND ExpiryDate < " + now,
        "Users WHERE LogonFailCount > 0 AND LogonFailDate IS NOT NULL",
        "Users WHERE PasswordLifetime > 0 AND PasswordChangeDate + PasswordLifetime < " + now,
        "Options WHERE Value = ''",
        "ListGroups WHERE Active = 0"};
    present.insert(present.end(), {"Projects", "Documents", "Milestones", "Minutes", "History"});
    for (int level : {0, 1, 2, 4, 8})
        present.push_back("Users WHERE Security = " + std::to_string(level));
    // Incremented before use, so "Logon" pairs with code 1 and "Batch update" with code 5.
    int code = 0;
    for (const char* type :
         {"Logon", "Logon failed", "Password changed", "Identifier repaired", "Batch update"})
        present.push_back("Events WHERE Type = '" + std::string(type) +
                          "' AND Code = " + std::to_string(++code));
    for (const std::string& rows : present)
        EXPECT_GT(count(*db, "SELECT count(*) FROM " + rows), 0) << rows;
    EXPECT_GE(count(*db, "SELECT count(*) FROM Users"), 30);
    EXPECT_GE(count(*db, "SELECT count(*) FROM Events"), 900);
    // No event may be dated later than tomorrow.
    EXPECT_EQ(count(*db, "SELECT count(*) FROM Events WHERE Date > " + now + " + 1"), 0);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM Users WHERE Password IS NULL OR Password = 0"), 0);
    // The counter must stand exactly one past the highest user key, so the next user added cannot
    // collide.
    EXPECT_EQ(count(*db, "SELECT Next FROM _Keys WHERE KeyField = 'UserID'"),
              count(*db, "SELECT max(UserID) + 1 FROM Users"));
}

// Migrations on a bare SQLite file. Every service test works on migrated
// tables, migrated again as its service opens them, data kept. User names
// are unique in any case even behind the service's back, a newer database
// is refused, and a migration that fails half-way leaves nothing of itself.
TEST_F(ProvisioningTest, MigrationKeepsNamesUniqueRefusesANewerDatabaseAndFailsWhole) {
    // Opened directly and migrated by hand, without the service.
    auto opened = openSqlite(dir.path() / "s.db", true);
    ASSERT_TRUE(opened.ok());
    Connection& db = *opened.value();
    ASSERT_TRUE(migrate(db).ok());
    ASSERT_TRUE(db.execute("INSERT INTO Users (UserID, Name) VALUES (1, 'Admin')").ok());
    // 'aDMIN' repeats a name in other letters and (1, 'Other') repeats key 1; both must be refused
    // by the storage itself.
    for (const char* twin : {"(2, 'aDMIN')", "(1, 'Other')"})
        EXPECT_EQ(
            failure(db.execute(std::string("INSERT INTO Users (UserID, Name) VALUES ") + twin)),
            err::kStorage)
            << twin;
    // Repeated keys of a version 1 database are repaired on the way to
    // keys that the database keeps unique.
    ASSERT_TRUE(db.execute("UPDATE _SchemaVersion SET Version = 1").ok());
    // Without the unique index, a repeated OptionID can be planted as a version 1 database could
    // hold it.
    ASSERT_TRUE(db.execute("DROP INDEX ux_Options_OptionID").ok());
    ASSERT_TRUE(db.execute("INSERT INTO Options (OptionID, Item) VALUES (5, 'a'), (5, 'b')").ok());
    ASSERT_TRUE(migrate(db).ok());
    EXPECT_EQ(count(db, "SELECT COUNT(DISTINCT OptionID) FROM Options"), 2);
    // One event names the record 'b', whose repeated key was replaced.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM Events WHERE Text LIKE 'Options: ''b'' had%'"), 1);
    // A version above the one the code knows is refused, and the stored version is left as it was.
    ASSERT_TRUE(db.execute("UPDATE _SchemaVersion SET Version = Version + 1").ok());
    EXPECT_EQ(failure(migrate(db)), err::kSchemaVersion);
    EXPECT_EQ(schemaVersion(db).value(), kSchemaVersion + 1);

    auto fresh = openSqlite(dir.path() / "f.db", true);
    ASSERT_TRUE(fresh.ok());
    // A table already named Projects makes version 1 fail part way; afterwards only this table is
    // left.
    ASSERT_TRUE(fresh.value()->execute("CREATE TABLE Projects (x)").ok());  // in version 1's way
    ASSERT_FALSE(migrate(*fresh.value()).ok());
    EXPECT_EQ(count(*fresh.value(), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 1);
}

}  // namespace
}  // namespace kest
