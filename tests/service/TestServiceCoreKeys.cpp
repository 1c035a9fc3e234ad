#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "Failure.h"
#include "service/Errors.h"
#include "support/Postgres.h"
#include "support/ServiceFixture.h"

namespace kest::test {
namespace {

class ServiceCoreKeys : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        bo_ = admin();
    }
    std::vector<int64_t> keys(const std::string& key, const std::string& table) {
        std::vector<int64_t> out;
        auto db = direct();
        Status s = db->query(
            "SELECT " + key + " FROM " + table + " ORDER BY _rid", {},
            [&](const RowView& row) { out.push_back(row.isNull(0) ? -999 : row.getInt(0)); });
        EXPECT_TRUE(s.ok());
        return out;
    }
    BusinessObjectPtr bo_;
    std::string db_ = "Test";
};

TEST_P(ServiceCoreKeys, UniqueIdsAreDistinctAndAboveEveryKey) {
    sql("INSERT INTO Users (UserID, Name) VALUES (500, 'planted')");
    auto a = bo_->GetUniqueID(db_, "UserID");
    auto b = bo_->GetUniqueID(db_, "userid");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_GT(a.value(), 500);
    EXPECT_GT(b.value(), a.value());
    auto c = bo_->GetUniqueID(db_, "OptionID");
    ASSERT_TRUE(c.ok());
    EXPECT_GT(c.value(), scalar("SELECT MAX(OptionID) FROM Options"));
}

TEST_P(ServiceCoreKeys, KeysStayWhereTheCounterCanPassThem) {
    for (int32_t top : {INT32_MAX, INT32_MAX - 1}) {
        RecordsetPtr rs = std::make_shared<Recordset>(
            std::vector<FieldDef>{{"OptionID", ValueType::Integer, false}, {"Item"}});
        rs->AddNew();
        rs->Fields("OptionID").SetValue(Value(top));
        rs->Update();
        std::string name = "Options";
        EXPECT_EQ(failure(bo_->UpdateRS(db_, rs, name)), err::kBadArgument) << top;
    }
    // A counter run up to the top by a key since deleted does not end the keys.
    ASSERT_TRUE(bo_->GetUniqueID(db_, "OptionID").ok());
    sql("UPDATE _Keys SET Next = 2147483647 WHERE KeyField = 'OptionID'");
    auto next = bo_->GetUniqueID(db_, "OptionID");
    ASSERT_TRUE(next.ok()) << next.error().description;
    EXPECT_EQ(next.value(), scalar("SELECT MAX(OptionID) FROM Options") + 1);
}

// Rows planted behind the service's back, as an older program left them.
TEST_P(ServiceCoreKeys, RepairGivesBrokenKeysFreshOnesAndLogsEach) {
    sql("INSERT INTO ListUnits (UnitID, Name, Active) VALUES "
        "(NULL, 'a', -1), (0, 'b', -1), (-3, 'c', 0), (7, 'd', -1), (7, 'e', -1), (9, 'f', 0)");
    int64_t eventsBefore = events("Identifier repaired");
    auto fixed = bo_->ValidateID(db_, "UnitID", "ListUnits");
    ASSERT_TRUE(fixed.ok()) << fixed.error().description;
    EXPECT_EQ(fixed.value(), 4);
    auto after = keys("UnitID", "ListUnits");
    ASSERT_EQ(after.size(), 6u);
    EXPECT_EQ(after[3], 7);  // the first holder of a key keeps it
    EXPECT_EQ(after[5], 9);
    // New keys go out in the order of the rows.
    EXPECT_TRUE(after[0] > 9 && after[0] < after[1] && after[1] < after[2] && after[2] < after[4])
        << testing::PrintToString(after);
    EXPECT_EQ(events("Identifier repaired"), eventsBefore + 4);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Events WHERE Code = 4 AND Text LIKE '%ListUnits%'"), 4);
    auto next = bo_->GetUniqueID(db_, "UnitID");
    ASSERT_TRUE(next.ok());
    EXPECT_GT(next.value(), *std::max_element(after.begin(), after.end()));

    // Repaired once, clean afterwards.
    auto again = bo_->ValidateID(db_, "unitid", "listunits");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), 0);
    EXPECT_EQ(keys("UnitID", "ListUnits"), after);
}

// A key stored as text that reads as the number of another record's key
// repeats that key, though it sorts apart from the numbers.
TEST_P(ServiceCoreKeys, ATextKeyThatRepeatsANumberIsRepairedToo) {
    if (onPostgres())
        GTEST_SKIP() << "only SQLite lets text into an integer column";
    sql("INSERT INTO ListUnits (UnitID, Name, Active) VALUES "
        "('12abc', 'a', -1), (5, 'b', -1), (12, 'c', -1), ('12abc', 'd', -1)");
    auto fixed = bo_->ValidateID(db_, "UnitID", "ListUnits");
    ASSERT_TRUE(fixed.ok()) << fixed.error().description;
    EXPECT_EQ(fixed.value(), 2);  // 'c' and 'd': the first holder of 12 is 'a'
    auto after = keys("UnitID", "ListUnits");
    ASSERT_EQ(after.size(), 4u);
    EXPECT_TRUE(after[0] == 12 && after[1] == 5 && after[2] > 12 && after[3] > after[2])
        << testing::PrintToString(after);
}

// Names reach SQL only after the schema let them through.
TEST_P(ServiceCoreKeys, OnlyKeyFieldsAndTheirTablesAreAccepted) {
    for (std::string field : {"Name", "Nothing", "", "UserID; DROP TABLE Users", "\"UserID\""})
        EXPECT_EQ(failure(bo_->GetUniqueID(db_, field)), err::kUnknownField) << field;
    EXPECT_EQ(failure(bo_->ValidateID(db_, "UserID", "ListUnits")), err::kUnknownField);
    for (std::string table : {"Nothing", "Users; DROP TABLE Users", "_Keys", "_Sessions",
                              "Users\" --", "sqlite_master"})
        EXPECT_EQ(failure(bo_->ValidateID(db_, "UserID", table)), err::kUnknownTable) << table;
    EXPECT_GE(scalar("SELECT COUNT(*) FROM Users"), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, ServiceCoreKeys, testing::Values(Mode::Local, Mode::Remote),
                         modeName);

}  // namespace
}  // namespace kest::test
