#include <gtest/gtest.h>

#include <cmath>

#include "Failure.h"
#include "service/Errors.h"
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
        auto r = bo_->GetTable(db_, name);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().description);
        return r.ok() ? r.value() : nullptr;
    }
    Result<int32_t> send(RecordsetPtr& rs, std::string name) {
        rs->SetFilter(1);
        auto r = bo_->UpdateRS(db_, rs, name);
        rs->SetFilter(0);
        return r;
    }
    // What a batch answers: the records written, or the error's number.
    int32_t sent(RecordsetPtr& rs, const std::string& name) {
        auto r = send(rs, name);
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
    static void expectError(const Result<int32_t>& r, int32_t number) {
        EXPECT_EQ(failure(r), number) << (r.ok() ? "" : r.error().description);
    }
    BusinessObjectPtr bo_;
    std::string db_ = "Test";
};

TEST_P(ServiceCoreBatch, InsertUpdateAndDeleteAreWrittenAndSettled) {
    RecordsetPtr rs = table("Options");
    const int64_t before = options();
    auto id = bo_->GetUniqueID(db_, "OptionID");
    ASSERT_TRUE(id.ok());
    addOption(rs, Value(id.value()), "given");
    addOption(rs, Value::null(), "fresh");
    EXPECT_EQ(sent(rs, "Options"), 2);
    EXPECT_EQ(rs->pendingCount(), 0u);
    EXPECT_EQ(options(), before + 2);
    rs->MoveFirst();
    rs->Find("Item = 'fresh'");
    ASSERT_GT(rs->AbsolutePosition(), 0);
    const int32_t freshKey = rs->Fields("OptionID").Value().toInt();
    EXPECT_GT(freshKey, id.value());
    EXPECT_EQ(scalar("SELECT OptionID FROM Options WHERE Item = 'fresh'"), freshKey);

    rs->Fields("Value").SetValue(Value("changed"));
    rs->Update();
    edit(rs, "OptionID = " + std::to_string(id.value()), nullptr);
    EXPECT_EQ(sent(rs, "Options"), 2);
    EXPECT_EQ(options(), before + 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Options WHERE Value = 'changed'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Events WHERE Code = 5 AND Text LIKE "
                     "'Options: 0 inserted, 1 updated, 1 deleted by admin'"),
              1);
}

TEST_P(ServiceCoreBatch, ConcurrentChangeIsAConflictAndTheFirstChangeStays) {
    RecordsetPtr rs = table("Options");
    addOption(rs, Value::null(), "shared");
    ASSERT_EQ(sent(rs, "Options"), 1);
    RecordsetPtr first = table("Options");
    RecordsetPtr second = table("Options");
    edit(first, "Item = 'shared'", "Value", Value("first"));
    edit(second, "Item = 'shared'", "Value", Value("second"));
    ASSERT_EQ(sent(first, "Options"), 1);
    auto late = send(second, "Options");
    expectError(late, err::kConflict);
    EXPECT_NE(late.error().description.find("OptionID = "), std::string::npos);
    EXPECT_EQ(second->pendingCount(), 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Options WHERE Value = 'first'"), 1);

    // Deleted meanwhile: the record is gone.
    edit(first, "Item = 'shared'", nullptr);
    ASSERT_EQ(sent(first, "Options"), 1);
    EXPECT_EQ(sent(second, "Options"), err::kRecordGone);
}

TEST_P(ServiceCoreBatch, AFailingRecordLeavesTheWholeBatchUnwritten) {
    RecordsetPtr seed = table("Options");
    addOption(seed, Value::null(), "seed");
    ASSERT_EQ(sent(seed, "Options"), 1);
    RecordsetPtr rs = table("Options");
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

TEST_P(ServiceCoreBatch, HostileTableAndFieldNamesAreRefused) {
    RecordsetPtr rs = table("Options");
    addOption(rs, Value::null(), "x");
    for (std::string name : {"Options; DROP TABLE Users", "Options\" --", "' OR 1=1 --", "_Keys",
                             "sqlite_master", ""}) {
        RecordsetPtr r = rs;
        EXPECT_EQ(sent(r, name), err::kUnknownTable) << name;
    }
    for (std::string field : {"Bogus", "Item\" = 1; --", "Value'); DROP TABLE Options; --"}) {
        RecordsetPtr bad = std::make_shared<Recordset>(
            std::vector<FieldDef>{{"OptionID", ValueType::Integer, false}, {"Item"}, {field}});
        bad->AddNew();
        bad->Fields(1).SetValue(Value("x"));
        bad->Update();
        auto r = send(bad, "Options");
        expectError(r, err::kUnknownField);
        EXPECT_NE(r.error().description.find(field), std::string::npos);
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Options WHERE Item = 'x'"), 0);
    EXPECT_GE(scalar("SELECT COUNT(*) FROM Users"), 1);
}

TEST_P(ServiceCoreBatch, WrongTypesAreRefused) {
    // A NaN would be stored as NULL: in Password, a blank password.
    const std::pair<const char*, Value> wrong[] = {{"Security", Value("high")},
                                                   {"Password", Value(std::nan(""))},
                                                   {"Password", Value(HUGE_VAL)}};
    for (const auto& [field, value] : wrong) {
        RecordsetPtr rs = std::make_shared<Recordset>(
            std::vector<FieldDef>{{"UserID", ValueType::Integer, false}, {field, value.type()}});
        rs->AddNew();
        rs->Fields(field).SetValue(value);
        rs->Update();
        const int64_t before = scalar("SELECT COUNT(*) FROM Users");
        auto r = send(rs, "Users");
        expectError(r, err::kWrongType);
        EXPECT_NE(r.error().description.find(field), std::string::npos);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM Users"), before);
    }
}

TEST_P(ServiceCoreBatch, UserNamesStayUniqueAndUserOneStays) {
    int32_t id = addUser({.name = "zoe", .password = "pw"});
    bo_ = admin();
    RecordsetPtr users = table("Users");
    users->AddNew();
    users->Fields("Name").SetValue(Value(" ZOE "));
    users->Update();
    auto dup = send(users, "Users");
    expectError(dup, err::kDuplicateUserName);
    EXPECT_NE(dup.error().description.find("ZOE"), std::string::npos);

    users = table("Users");
    edit(users, "UserID = " + std::to_string(id), "Name", Value("Admin"));
    EXPECT_EQ(sent(users, "Users"), err::kDuplicateUserName);

    // A key is never changed: account 1 stays, and sessions and password
    // history stay with their user.
    for (int32_t from : {1, id}) {
        users = table("Users");
        edit(users, "UserID = " + std::to_string(from), "UserID", Value(int32_t{424242}));
        auto moved = send(users, "Users");
        expectError(moved, err::kBadArgument);
        EXPECT_NE(moved.error().description.find("UserID = " + std::to_string(from)),
                  std::string::npos);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM Users WHERE UserID = 424242"), 0);
    }

    users = table("Users");
    edit(users, "UserID = 1", nullptr);
    EXPECT_EQ(sent(users, "Users"), err::kAccessDenied);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Users WHERE UserID = 1"), 1);

    users = table("Users");
    edit(users, "UserID = " + std::to_string(id), nullptr);
    ASSERT_EQ(sent(users, "Users"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Users WHERE Name = 'zoe'"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM PasswordHistory WHERE UserID = " + std::to_string(id)),
              0);
}

TEST_P(ServiceCoreBatch, UnchangedValuesWriteNothing) {
    RecordsetPtr rs = table("Options");
    addOption(rs, Value::null(), "same");
    ASSERT_EQ(sent(rs, "Options"), 1);
    rs = table("Options");
    edit(rs, "Item = 'same'", "Value", Value("v-same"));
    EXPECT_EQ(sent(rs, "Options"), 0);
    EXPECT_EQ(rs->pendingCount(), 0u);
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

TEST_P(ServiceCoreBatch, TablesComeBackTypedAndUnknownOnesAreRefused) {
    // A whole number beyond 32 bits left by another program reads the same
    // in process and over the network (PostgreSQL's columns cannot hold one).
    if (!onPostgres()) {
        sql("UPDATE Users SET LogonFailCount = 5000000000");
        EXPECT_EQ(table("Users")->Fields("LogonFailCount").Value(), Value(5e9));
    }
    RecordsetPtr users = table("Users");
    ASSERT_TRUE(users);
    EXPECT_EQ(users->RecordCount(), 1);
    users->MoveFirst();
    EXPECT_EQ(users->Fields("Active").Value().type(), ValueType::Boolean);
    EXPECT_TRUE(users->Fields("Active").Value().asBool());
    EXPECT_EQ(users->Fields("PasswordChangeDate").Value().type(), ValueType::Date);
    EXPECT_EQ(users->Fields("UserID").Value().type(), ValueType::Integer);
    EXPECT_EQ(failure(bo_->GetTable(db_, "Users; DROP TABLE Users")), err::kUnknownTable);
}

INSTANTIATE_TEST_SUITE_P(Modes, ServiceCoreBatch, testing::Values(Mode::Local, Mode::Remote),
                         modeName);

}  // namespace
}  // namespace kest::test
