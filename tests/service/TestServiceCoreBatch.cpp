#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>
#include <vector>

#include "Failure.h"
#include "service/Errors.h"
#include "support/FaultyConnection.h"
#include "support/Postgres.h"
#include "support/ServiceFixture.h"

namespace kest::test {
namespace {

class ServiceCoreBatch : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        bo_ = admin();
    }
    RecordsetPtr table(const std::string& name) {
        auto r = bo_->GetTable(dsn_, name);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().description);
        return r.ok() ? r.value() : nullptr;
    }
    // What a batch answers: the records written, or the error's number (its
    // description in said_).
    int32_t sent(RecordsetPtr& rs, std::string name) {
        rs->SetFilter(1);
        auto r = bo_->UpdateRS(dsn_, rs, name);
        rs->SetFilter(0);
        said_ = r.ok() ? "" : r.error().description;
        return r.ok() ? r.value() : r.error().number;
    }
    void addOption(RecordsetPtr& rs, Value key, const std::string& item) {
        rs->AddNew();
        rs->Fields("OptionID").SetValue(key);
        rs->Fields("Item").SetValue(Value(item));
        rs->Fields("Category").SetValue(Value("Test"));
        rs->Fields("Value").SetValue(Value("v-" + item));
        rs->Update();
    }
    // Finds the first record matching `where` and changes one field, or
    // deletes the record when `field` is null.
    static void edit(RecordsetPtr& rs, const std::string& where, const char* field,
                     const Value& value = {}) {
        rs->MoveFirst();
        rs->Find(where);
        ASSERT_GT(rs->AbsolutePosition(), 0) << where;
        if (!field)
            return rs->Delete();
        rs->Fields(field).SetValue(value);
        rs->Update();
    }
    int64_t options() { return scalar("SELECT COUNT(*) FROM Options"); }
    // The keys of `table` in the order of its rows, -999 for a null.
    std::vector<int64_t> keys(const std::string& key, const std::string& table) {
        std::vector<int64_t> out;
        Status s = direct()->query(
            "SELECT " + key + " FROM " + table + " ORDER BY _rid", {},
            [&](const RowView& row) { out.push_back(row.isNull(0) ? -999 : row.getInt(0)); });
        EXPECT_TRUE(s.ok());
        return out;
    }
    BusinessObjectPtr bo_;
    std::string said_;
};

TEST_P(ServiceCoreBatch, InsertUpdateAndDeleteAreWrittenAndSettledAndSameValuesWriteNothing) {
    RecordsetPtr rs = table("Options");
    const int64_t before = options();
    auto id = bo_->GetUniqueID(dsn_, "OptionID");
    ASSERT_TRUE(id.ok());
    addOption(rs, Value(id.value()), "given");
    addOption(rs, Value::null(), "fresh");
    EXPECT_EQ(sent(rs, "Options"), 2);
    EXPECT_EQ(rs->pendingCount(), 0u);
    EXPECT_EQ(options(), before + 2);
    edit(rs, "Item = 'fresh'", "Value", Value("changed"));
    const int32_t freshKey = rs->Fields("OptionID").Value().toInt();
    EXPECT_GT(freshKey, id.value());
    EXPECT_EQ(scalar("SELECT OptionID FROM Options WHERE Item = 'fresh'"), freshKey);
    edit(rs, "OptionID = " + std::to_string(id.value()), nullptr);
    EXPECT_EQ(sent(rs, "Options"), 2);
    EXPECT_EQ(options(), before + 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Options WHERE Value = 'changed'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Events WHERE Code = 5 AND Text LIKE "
                     "'Options: 0 inserted, 1 updated, 1 deleted by admin'"),
              1);
    // A value set to what it already was writes nothing.
    rs = table("Options");
    edit(rs, "Item = 'fresh'", "Value", Value("changed"));
    EXPECT_EQ(sent(rs, "Options"), 0);
    EXPECT_EQ(rs->pendingCount(), 0u);
}

TEST_P(ServiceCoreBatch, ConcurrentChangeIsAConflictAndTheFirstChangeStays) {
    RecordsetPtr rs = table("Options");
    addOption(rs, Value::null(), "shared");
    ASSERT_EQ(sent(rs, "Options"), 1);
    RecordsetPtr first = table("Options"), second = table("Options");
    edit(first, "Item = 'shared'", "Value", Value("first"));
    edit(second, "Item = 'shared'", "Value", Value("second"));
    ASSERT_EQ(sent(first, "Options"), 1);
    EXPECT_EQ(sent(second, "Options"), err::kConflict) << said_;
    EXPECT_NE(said_.find("OptionID = "), std::string::npos);
    EXPECT_EQ(second->pendingCount(), 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Options WHERE Value = 'first'"), 1);

    // Deleted meanwhile: the record is gone.
    edit(first, "Item = 'shared'", nullptr);
    ASSERT_EQ(sent(first, "Options"), 1);
    EXPECT_EQ(sent(second, "Options"), err::kRecordGone);
}

TEST_P(ServiceCoreBatch, AFailingRecordLeavesTheWholeBatchUnwritten) {
    RecordsetPtr rs = table("Options");
    addOption(rs, Value::null(), "seed");
    ASSERT_EQ(sent(rs, "Options"), 1);
    const int64_t before = options();
    const int64_t batchEvents = events("Batch update");
    addOption(rs, Value::null(), "one");
    addOption(rs, Value::null(), "two");
    addOption(rs, Value::null(), "clash");
    edit(rs, "Item = 'clash'", "OptionID",
         Value(static_cast<int32_t>(scalar("SELECT MIN(OptionID) FROM Options"))));
    EXPECT_EQ(sent(rs, "Options"), err::kDuplicateKey);
    EXPECT_EQ(options(), before);
    EXPECT_EQ(rs->pendingCount(), 3u);
    EXPECT_EQ(events("Batch update"), batchEvents);
    rs->MoveFirst();
    rs->Find("Item = 'one'");
    EXPECT_TRUE(rs->Fields("OptionID").Value().isNull());
}

// Names reach SQL only after the schema let them through.
TEST_P(ServiceCoreBatch, HostileNamesAndWrongTypesAreRefusedByBatchesAndKeyOperations) {
    RecordsetPtr rs = table("Options");
    addOption(rs, Value::null(), "x");
    for (std::string name :
         {"Options; DROP TABLE Users", "Options\" --", "' OR 1=1 --", "_Keys", "sqlite_master", ""})
        EXPECT_EQ(sent(rs, name), err::kUnknownTable) << name;
    // A NaN would be stored as NULL: in Password, a blank password.
    const std::tuple<std::string, std::string, Value, int32_t> fields[] = {
        {"Options", "Bogus", Value("x"), err::kUnknownField},
        {"Options", "Item\" = 1; --", Value("x"), err::kUnknownField},
        {"Options", "Value'); DROP TABLE Options; --", Value("x"), err::kUnknownField},
        {"Users", "Security", Value("high"), err::kWrongType},
        {"Users", "Password", Value(std::nan("")), err::kWrongType},
        {"Users", "Password", Value(HUGE_VAL), err::kWrongType},
        {"Users", "ExpiryDate", Value(int32_t{99999998}), err::kWrongType}};
    for (const auto& [into, field, value, number] : fields) {
        SCOPED_TRACE(into + "." + field);
        RecordsetPtr bad = std::make_shared<Recordset>(std::vector<FieldDef>{
            {into == "Users" ? "UserID" : "OptionID", ValueType::Integer, false},
            {field, value.type()}});
        bad->AddNew();
        bad->Fields(1).SetValue(value);
        bad->Update();
        const int64_t before = scalar("SELECT COUNT(*) FROM " + into);
        EXPECT_EQ(sent(bad, into), number) << said_;
        EXPECT_NE(said_.find(field), std::string::npos);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + into), before);
    }
    // Key operations take only key fields and their tables.
    for (std::string field : {"Name", "Nothing", "", "UserID; DROP TABLE Users", "\"UserID\""})
        EXPECT_EQ(failure(bo_->GetUniqueID(dsn_, field)), err::kUnknownField) << field;
    EXPECT_EQ(failure(bo_->ValidateID(dsn_, "UserID", "ListUnits")), err::kUnknownField);
    for (std::string table : {"Nothing", "Users; DROP TABLE Users", "_Keys", "_Sessions",
                              "Users\" --", "sqlite_master"})
        EXPECT_EQ(failure(bo_->ValidateID(dsn_, "UserID", table)), err::kUnknownTable) << table;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Options WHERE Item = 'x'"), 0);
    EXPECT_GE(scalar("SELECT COUNT(*) FROM Users"), 1);
}

TEST_P(ServiceCoreBatch, UserNamesStayUniqueAndUserOneStays) {
    int32_t id = addUser({.name = "zoe", .password = "pw"});
    bo_ = admin();
    RecordsetPtr users = table("Users");
    users->AddNew();
    users->Fields("Name").SetValue(Value(" ZOE "));
    users->Update();
    EXPECT_EQ(sent(users, "Users"), err::kDuplicateUserName) << said_;
    EXPECT_NE(said_.find("ZOE"), std::string::npos);

    // Each on a fresh read: a name another has in other letters; a changed
    // key (account 1 stays, and sessions and password history stay with
    // their user); account 1 deleted.
    const std::string zoe = "UserID = " + std::to_string(id);
    const std::tuple<std::string, const char*, Value, int32_t> refused[] = {
        {zoe, "Name", Value("Admin"), err::kDuplicateUserName},
        {"UserID = 1", "UserID", Value(int32_t{424242}), err::kBadArgument},
        {zoe, "UserID", Value(int32_t{424242}), err::kBadArgument},
        {"UserID = 1", nullptr, Value(), err::kAccessDenied}};
    for (const auto& [where, field, value, number] : refused) {
        SCOPED_TRACE(where + (field ? std::string(" ") + field : " deleted"));
        users = table("Users");
        edit(users, where, field, value);
        EXPECT_EQ(sent(users, "Users"), number) << said_;
        EXPECT_TRUE(number != err::kBadArgument || said_.find(where) != std::string::npos);
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Users WHERE UserID = 424242"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Users WHERE UserID = 1 AND Name = 'admin'"), 1);

    users = table("Users");
    edit(users, zoe, nullptr);
    ASSERT_EQ(sent(users, "Users"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Users WHERE Name = 'zoe'"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM PasswordHistory WHERE UserID = " + std::to_string(id)),
              0);
}

TEST_P(ServiceCoreBatch, AFlagStoredAsOneIsTrueWhenCheckingForConflicts) {
    sql("DELETE FROM ListGroups");
    sql("INSERT INTO ListGroups (GroupID, Name, Active) VALUES "
        "(1, 'One', 1), (2, 'Minus', -1), (3, 'Off', 0)");
    RecordsetPtr rs = table("ListGroups");
    for (auto [id, turned] : {std::pair{1, false}, {2, false}, {3, true}})
        edit(rs, "GroupID = " + std::to_string(id), "Active", Value(turned));
    EXPECT_EQ(sent(rs, "ListGroups"), 3);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ListGroups WHERE Active = 0"), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ListGroups WHERE GroupID = 3 AND Active = -1"), 1);

    // A flag someone else turned meanwhile is still a conflict.
    rs = table("ListGroups");
    sql("UPDATE ListGroups SET Active = 1 WHERE GroupID = 1");
    edit(rs, "GroupID = 1", "Name", Value("Uno"));
    edit(rs, "GroupID = 1", "Active", Value(true));
    EXPECT_EQ(sent(rs, "ListGroups"), err::kConflict);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ListGroups WHERE Name = 'One' AND Active = 1"), 1);
}

TEST_P(ServiceCoreBatch, TablesComeBackTypedAndAStoredDateOutsideTheRangeAsNull) {
    // A whole number beyond 32 bits left by another program reads the same
    // in process and over the network (PostgreSQL's columns cannot hold one).
    if (!onPostgres()) {
        sql("UPDATE Users SET LogonFailCount = 5000000000");
        EXPECT_EQ(table("Users")->Fields("LogonFailCount").Value(), Value(5e9));
    }
    // So does a date no calendar has, as Null: the table stays readable.
    sql("UPDATE Users SET LogonFailDate = 99999998");
    RecordsetPtr users = table("Users");
    ASSERT_TRUE(users);
    EXPECT_TRUE(users->Fields("LogonFailDate").Value().isNull());
    EXPECT_TRUE(users->Fields("Active").Value().asBool());
    for (auto [field, type] : {std::pair{"Active", ValueType::Boolean},
                               {"PasswordChangeDate", ValueType::Date},
                               {"UserID", ValueType::Integer}})
        EXPECT_EQ(users->Fields(field).Value().type(), type) << field;
}

TEST_P(ServiceCoreBatch, NewKeysAreDistinctAboveEveryKeyAndKeysStayWhereTheCounterCanPassThem) {
    sql("INSERT INTO Users (UserID, Name) VALUES (500, 'planted')");
    auto a = bo_->GetUniqueID(dsn_, "UserID");
    auto b = bo_->GetUniqueID(dsn_, "userid");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_GT(a.value(), 500);
    EXPECT_GT(b.value(), a.value());
    for (int32_t top : {INT32_MAX, INT32_MAX - 1}) {
        RecordsetPtr rs = table("Options");
        addOption(rs, Value(top), "top");
        EXPECT_EQ(sent(rs, "Options"), err::kBadArgument) << top;
    }
    auto c = bo_->GetUniqueID(dsn_, "OptionID");
    ASSERT_TRUE(c.ok());
    EXPECT_GT(c.value(), scalar("SELECT MAX(OptionID) FROM Options"));
    // A counter run up to the top by a key since deleted does not end the keys.
    sql("UPDATE _Keys SET Next = 2147483647 WHERE KeyField = 'OptionID'");
    auto next = bo_->GetUniqueID(dsn_, "OptionID");
    ASSERT_TRUE(next.ok()) << next.error().description;
    EXPECT_EQ(next.value(), scalar("SELECT MAX(OptionID) FROM Options") + 1);
}

// Rows planted behind the service's back, as an older program left them.
TEST_P(ServiceCoreBatch, RepairGivesBrokenKeysFreshOnesAndLogsEach) {
    sql("INSERT INTO ListUnits (UnitID, Name, Active) VALUES "
        "(NULL, 'a', -1), (0, 'b', -1), (-3, 'c', 0), (7, 'd', -1), (7, 'e', -1), (9, 'f', 0)");
    auto fixed = bo_->ValidateID(dsn_, "UnitID", "ListUnits");
    ASSERT_TRUE(fixed.ok()) << fixed.error().description;
    EXPECT_EQ(fixed.value(), 4);
    auto after = keys("UnitID", "ListUnits");
    ASSERT_EQ(after.size(), 6u);
    EXPECT_EQ(after[3], 7);  // the first holder of a key keeps it
    EXPECT_EQ(after[5], 9);
    // New keys go out in the order of the rows.
    EXPECT_TRUE(after[0] > 9 && after[0] < after[1] && after[1] < after[2] && after[2] < after[4])
        << testing::PrintToString(after);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Events WHERE Type = 'Identifier repaired' AND "
                     "Code = 4 AND Text LIKE '%ListUnits%'"),
              4);
    auto next = bo_->GetUniqueID(dsn_, "UnitID");
    ASSERT_TRUE(next.ok());
    EXPECT_GT(next.value(), *std::max_element(after.begin(), after.end()));

    // Repaired once, clean afterwards.
    auto again = bo_->ValidateID(dsn_, "unitid", "listunits");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), 0);
    EXPECT_EQ(keys("UnitID", "ListUnits"), after);

    // A key stored as text that reads as the number of another record's key
    // repeats that key, though it sorts apart from the numbers (only SQLite
    // lets text into an integer column).
    if (onPostgres())
        return;
    sql("DELETE FROM ListUnits");
    sql("INSERT INTO ListUnits (UnitID, Name, Active) VALUES "
        "('12abc', 'a', -1), (5, 'b', -1), (12, 'c', -1), ('12abc', 'd', -1)");
    EXPECT_EQ(bo_->ValidateID(dsn_, "UnitID", "ListUnits").value(), 2);  // 'c' and 'd'
    after = keys("UnitID", "ListUnits");
    EXPECT_TRUE(after.size() == 4 && after[0] == 12 && after[1] == 5 && after[2] > 12 &&
                after[3] > after[2])
        << testing::PrintToString(after);
}

INSTANTIATE_TEST_SUITE_P(Modes, ServiceCoreBatch, testing::Values(Mode::Local, Mode::Remote),
                         modeName);

using Call = FaultPlan::Call;

class FaultInjection : public ServiceCoreBatch {
protected:
    void SetUp() override {
        serviceOptions_ = ServiceOptions{};
        serviceOptions_->wrapConnection = [plan = plan_](std::unique_ptr<Connection> db) {
            return faultyConnection(std::move(db), plan);
        };
        ServiceCoreBatch::SetUp();
    }
    // What any of the operations below changes when it succeeds. On
    // PostgreSQL keys come from blocks taken before a transaction begins, so
    // the counters may move even when the transaction fails.
    std::vector<int64_t> stored() {
        return {scalar("SELECT COUNT(*) FROM Options"), scalar("SELECT COUNT(*) FROM Events"),
                scalar("SELECT COUNT(*) FROM _Sessions"),
                scalar("SELECT COUNT(*) FROM PasswordHistory"),
                onPostgres() ? 0 : scalar("SELECT SUM(Next) FROM _Keys")};
    }
    std::shared_ptr<FaultPlan> plan_ = std::make_shared<FaultPlan>();
};

TEST_P(FaultInjection, AFailureAnywhereInATransactionLeavesNothingOfIt) {
    RecordsetPtr rs = table("Options");
    auto batch = [&] { return sent(rs, "Options") >= 0; };
    std::string password = "secret";
    auto changePassword = [&] {
        RecordsetPtr record = std::make_shared<Recordset>(std::vector<FieldDef>{{"Name"}});
        record->appendRecord();
        record->cellRef(0, 0) = Value("admin");
        std::string fresh = password + "!";
        auto r = bo_->ChangePassword(dsn_, record, password, fresh);
        if (r.ok() && r.value() == -1)
            password = fresh;
        return r.ok() && r.value() == -1;
    };
    auto logon = [&] {
        std::string name = "admin";
        RecordsetPtr record;
        auto r = object()->ValidLogon(dsn_, name, password, record);
        return r.ok() && r.value() == -1;
    };
    auto newKey = [&] { return bo_->GetUniqueID(dsn_, "OptionID").ok(); };

    // What fails (the call, a statement it names, its nth), the operation, and
    // which of the stored() counts it raises by `by` when it succeeds.
    using Row = std::tuple<const char*, Call, const char*, int, std::function<bool()>, int, int>;
    const Row rows[] = {
        {"the second insert of a batch", Call::Execute, "INSERT INTO \"Options\"", 2, batch, 0, 3},
        {"the event of a batch", Call::Execute, "INSERT INTO \"Events\"", 1, batch, 0, 3},
        {"the commit of a batch", Call::Commit, "", 1, batch, 0, 3},
        {"the history row of a password change", Call::Execute, "INTO \"PasswordHistory\"", 1,
         changePassword, 1, 1},
        {"the commit of a password change", Call::Commit, "", 1, changePassword, 1, 1},
        {"the session of a logon", Call::Execute, "INTO \"_Sessions\"", 1, logon, 2, 1},
        {"the commit of a new key", Call::Commit, "", 1, newKey, 4, onPostgres() ? 0 : 1},
    };
    for (const auto& [failing, call, statement, nth, operation, raised, by] : rows) {
        SCOPED_TRACE(failing);
        for (int i = 0; rs->pendingCount() < 3; ++i)
            addOption(rs, Value::null(), failing + std::to_string(i));
        const std::vector<int64_t> before = stored();
        const std::size_t pending = rs->pendingCount();
        plan_->arm(call, nth, statement);
        EXPECT_FALSE(operation());
        EXPECT_TRUE(plan_->fired);
        EXPECT_EQ(stored(), before);
        EXPECT_EQ(rs->pendingCount(), pending);
        // Nothing is left half done: the same call goes through afterwards,
        // and writes once what it writes.
        EXPECT_TRUE(operation());
        EXPECT_EQ(stored()[raised], before[raised] + by);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultInjection, testing::Values(Mode::Local), modeName);

}  // namespace
}  // namespace kest::test
