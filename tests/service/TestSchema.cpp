// Migrations on a bare SQLite file: what the service does to a database
// before it serves it.

#include <gtest/gtest.h>

#include <string>

#include "Failure.h"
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

// A second run keeps the data; legacy keys (null, zero, repeated) stay
// storable until repaired, but user names are unique in any case.
TEST_F(SchemaMigrationTest, CreatesEveryTableOnceKeepsTheDataAndRefusesANewerDatabase) {
    EXPECT_EQ(schemaVersion(*db).value(), 0);
    auto st = migrate(*db);
    ASSERT_TRUE(st.ok()) << st.error().description;
    EXPECT_EQ(schemaVersion(*db).value(), kSchemaVersion);
    for (const TableDef& def : publicTables())
        EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('" + def.name + "')"),
                  static_cast<int64_t>(def.fields.size()) + 1)
            << def.name << ": each field and the hidden row id";
    EXPECT_TRUE(db->execute("INSERT INTO Options (OptionID) VALUES (NULL), (0), (3), (3)").ok());
    ASSERT_TRUE(db->execute("INSERT INTO Users (UserID, Name) VALUES (1, 'Admin')").ok());
    EXPECT_EQ(failure(db->execute("INSERT INTO Users (UserID, Name) VALUES (2, 'aDMIN')")),
              err::kStorage);
    auto again = migrate(*db);
    ASSERT_TRUE(again.ok()) << again.error().description;
    EXPECT_EQ(count("SELECT COUNT(*) FROM Users") + count("SELECT COUNT(*) FROM Options"), 5);

    ASSERT_TRUE(db->execute("UPDATE _SchemaVersion SET Version = Version + 1").ok());
    EXPECT_EQ(failure(migrate(*db)), err::kSchemaVersion);
    EXPECT_EQ(schemaVersion(*db).value(), kSchemaVersion + 1);
}

TEST_F(SchemaMigrationTest, FailedMigrationLeavesTheDatabaseEmpty) {
    // A table in the way makes version 1 fail half-way; nothing of it stays.
    ASSERT_TRUE(db->execute("CREATE TABLE Projects (x)").ok());
    ASSERT_FALSE(migrate(*db).ok());
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 1);
}

}  // namespace
}  // namespace kest
