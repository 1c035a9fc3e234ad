// Migrations on a bare SQLite file: what the service does to a database
// before it serves it.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "service/Errors.h"
#include "service/Schema.h"
#include "support/TempDir.h"

namespace kest {
namespace {

class SchemaMigrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = openSqlite(dir.path() / "s.db", true);
        ASSERT_TRUE(opened.ok());
        db = std::move(opened.value());
    }
    int64_t count(const std::string& sql) {
        int64_t n = -1;
        EXPECT_TRUE(db->query(sql, {}, [&](const RowView& r) { n = r.getInt(0); }).ok()) << sql;
        return n;
    }
    test::TempDir dir;
    std::unique_ptr<Connection> db;
};

TEST_F(SchemaMigrationTest, CreatesEveryTableOnceAndASecondRunKeepsTheData) {
    EXPECT_EQ(schemaVersion(*db).value(), 0);
    auto st = migrate(*db);
    ASSERT_TRUE(st.ok()) << st.error().description;
    EXPECT_EQ(schemaVersion(*db).value(), kSchemaVersion);
    for (const TableDef& def : publicTables())
        EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('" + def.name + "')"),
                  static_cast<int64_t>(def.fields.size()) + 1)
            << def.name << ": each field and the hidden row id";
    ASSERT_TRUE(db->execute("INSERT INTO Users (UserID, Name) VALUES (1, 'x')").ok());
    auto again = migrate(*db);
    ASSERT_TRUE(again.ok()) << again.error().description;
    EXPECT_EQ(count("SELECT COUNT(*) FROM Users"), 1);
}

TEST_F(SchemaMigrationTest, RefusesANewerDatabase) {
    ASSERT_TRUE(migrate(*db).ok());
    ASSERT_TRUE(db->execute("UPDATE _SchemaVersion SET Version = Version + 1").ok());
    auto st = migrate(*db);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().number, err::kSchemaVersion);
    EXPECT_EQ(schemaVersion(*db).value(), kSchemaVersion + 1);
}

TEST_F(SchemaMigrationTest, KeysMayBeBrokenButUserNamesAreUnique) {
    ASSERT_TRUE(migrate(*db).ok());
    // Legacy keys: null, zero and duplicates must be storable until repaired.
    EXPECT_TRUE(db->execute("INSERT INTO Options (OptionID) VALUES (NULL), (0), (3), (3)").ok());
    ASSERT_TRUE(db->execute("INSERT INTO Users (UserID, Name) VALUES (1, 'Admin')").ok());
    auto dup = db->execute("INSERT INTO Users (UserID, Name) VALUES (2, 'aDMIN')");
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().number, err::kStorage);
}

TEST_F(SchemaMigrationTest, FailedMigrationLeavesTheDatabaseEmpty) {
    // A table in the way makes version 1 fail half-way; nothing of it stays.
    ASSERT_TRUE(db->execute("CREATE TABLE Projects (x)").ok());
    ASSERT_FALSE(migrate(*db).ok());
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 1);
}

}  // namespace
}  // namespace kest
