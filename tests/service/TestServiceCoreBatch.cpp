#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include "Failure.h"
#include "service/Errors.h"
#include "service/EventLog.h"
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
    // One event per record, in the recordset's order: two added, then one
    // deleted and one changed.
    std::vector<int64_t> codes;
    EXPECT_TRUE(direct()
                    ->query("SELECT Code FROM Events WHERE Code BETWEEN 6 AND 8 ORDER BY EventID",
                            {}, [&](const RowView& row) { codes.push_back(row.getInt(0)); })
                    .ok());
    EXPECT_EQ(codes, (std::vector<int64_t>{6, 6, 8, 7}));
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
    const int64_t logged = scalar("SELECT COUNT(*) FROM Events");
    EXPECT_EQ(sent(second, "Options"), err::kConflict) << said_;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Events"), logged);
    EXPECT_NE(said_.find("OptionID = "), std::string::npos);
    EXPECT_EQ(second->pendingCount(), 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Options WHERE Value = 'first'"), 1);

    // Deleted meanwhile: the record is gone.
    edit(first, "Item = 'shared'", nullptr);
    ASSERT_EQ(sent(first, "Options"), 1);
    EXPECT_EQ(sent(second, "Options"), err::kRecordGone);
}

// Two administrators on one user, each on a read taken before the other's
// save, each save also writing who saved and when, as the user editor does.
TEST_P(ServiceCoreBatch, EditsOfOtherFieldsOfAUserBothLandAndOnlyTheSameFieldClashes) {
    const std::string user =
        "UserID = " + std::to_string(addUser({.name = "uli", .password = "p"}));
    bo_ = admin();
    using Edit = std::vector<std::pair<const char*, const char*>>;
    auto save = [&](RecordsetPtr& rs, const Edit& fields, const char* who, double when) {
        for (const auto& [field, value] : fields)
            edit(rs, user, field, Value(value));
        edit(rs, user, "UpdatedBy", Value(who));
        edit(rs, user, "UpdatedDate", Value(Date{when}));
        return sent(rs, "Users");
    };
    const std::tuple<Edit, Edit, int32_t, const char*> cases[] = {
        {{{"Company", "Alpha"}, {"Firstname", "Al"}},
         {{"Phone", "555"}, {"Lastname", "Bo"}},
         1,
         "Alpha|Al|555|Bo|b"},
        {{{"Company", "Gamma"}},
         {{"Company", "Beta"}, {"Phone", "777"}},
         err::kConflict,
         "Gamma|Al|555|Bo|a"},
    };
    for (const auto& [first, second, answer, stored] : cases) {
        RecordsetPtr a = table("Users"), b = table("Users");
        ASSERT_EQ(save(a, first, "a", 46000.5), 1) << said_;
        EXPECT_EQ(save(b, second, "b", 46000.75), answer) << said_;
        EXPECT_EQ(text("SELECT Company || '|' || Firstname || '|' || Phone || '|' || Lastname || "
                       "'|' || UpdatedBy FROM Users WHERE " +
                       user),
                  stored);
    }
}

TEST_P(ServiceCoreBatch, AFailingRecordLeavesTheWholeBatchUnwritten) {
    RecordsetPtr rs = table("Options");
    addOption(rs, Value::null(), "seed");
    ASSERT_EQ(sent(rs, "Options"), 1);
    const int64_t before = options();
    const int64_t batchEvents = scalar("SELECT COUNT(*) FROM Events");
    addOption(rs, Value::null(), "one");
    addOption(rs, Value::null(), "two");
    addOption(rs, Value::null(), "clash");
    edit(rs, "Item = 'clash'", "OptionID",
         Value(static_cast<int32_t>(scalar("SELECT MIN(OptionID) FROM Options"))));
    EXPECT_EQ(sent(rs, "Options"), err::kDuplicateKey);
    EXPECT_EQ(options(), before);
    EXPECT_EQ(rs->pendingCount(), 3u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Events"), batchEvents);
    rs->MoveFirst();
    rs->Find("Item = 'one'");
    EXPECT_TRUE(rs->Fields("OptionID").Value().isNull());
}

// Each saved change is one event: who, which record, each field before and
// after; a widening of rights has a code of its own; no password code or
// password is ever written; long values are cut. (Deleted events summed up
// in one event are the Events tab's test.)
TEST_P(ServiceCoreBatch, EveryChangeIsOneEventWithBeforeAndAfterAndNoSecret) {
    const int32_t id =
        addUser({.name = "jdoe", .password = "Zebra-Quokka-77", .security = 4, .remember = 3});
    const std::string user = "UserID = " + std::to_string(id);
    bo_ = admin();
    auto code = [&](const char* password) {
        std::string pw = password;
        double when = nowDate().days;
        return Value(bo_->PasswordCode(pw, when).value());
    };
    const std::string longText(5000, 'x');
    using Edit = std::vector<std::pair<const char*, Value>>;
    // The edits of one save, the event's type, and what its text holds.
    const std::tuple<Edit, const char*, std::vector<std::string>> saves[] = {
        {{{"Company", Value("Acme")}}, "Record changed", {"Company: blank → 'Acme'"}},
        {{{"Company", Value("Acme Ltd")}, {"Security", Value(int32_t{8})}},
         "Rights widened",
         {"Users UserID " + std::to_string(id) + " 'jdoe' changed by admin: ",
          "Company: 'Acme' → 'Acme Ltd'", "Security: 4 → 8"}},
        {{{"Security", Value(int32_t{2})}, {"Name", Value("jd")}},
         "Record changed",
         {"Security: 8 → 2", "Name: 'jdoe' → 'jd'", "'jd' changed"}},
        {{{"Password", code("Otter-Lemur-88")}}, "Rights widened", {"Password: password changed"}},
        {{{"Password", Value(0.0)}}, "Rights widened", {"Password: password reset to blank"}},
        {{{"LogonFailCount", Value(int32_t{3})}}, "Record changed", {"LogonFailCount: 0 → 3"}},
        {{{"LogonFailCount", Value(int32_t{0})}}, "Rights widened", {"LogonFailCount: 3 → 0"}},
        {{{"ExpiryDate", Value(Date{46000})}}, "Record changed", {"ExpiryDate: none → 2025-"}},
        {{{"ExpiryDate", Value(Date{0})}}, "Rights widened", {"00:00:00 → none"}},
        {{{"Active", Value(false)}}, "Record changed", {"Active: True → False"}},
        {{{"Active", Value(true)}, {"UpdatedBy", Value("x")}},
         "Rights widened",
         {"Active: False → True"}},
        {{{"Description", Value(longText)}},
         "Record changed",
         {"Description: blank → 'xxx", "...' (cut, 5000 characters)"}},
        {{{"", Value()}},
         "Record deleted",
         {"deleted by admin: Name: 'jd'; Firstname: 'First jdoe'"}},
    };
    const std::map<std::string, int64_t> codes{
        {"Record changed", 7}, {"Rights widened", 9}, {"Record deleted", 8}};
    auto column = [&](const char* query) {
        std::vector<std::string> out;
        Status read = direct()->query(query, {}, [&](const RowView& row) {
            if (!row.isNull(0))
                out.emplace_back(row.getText(0));
        });
        EXPECT_TRUE(read.ok());
        return out;
    };
    // Every password code stored, as it reads as text and as a number.
    std::vector<std::string> secrets{"Zebra-Quokka-77", "Otter-Lemur-88", "Yak-Ibex-99"};
    auto keepSecrets = [&] {
        for (const char* stored : {"SELECT Password FROM PasswordHistory WHERE Password <> 0",
                                   "SELECT Password FROM Users WHERE Password <> 0"})
            for (const std::string& coded : column(stored))
                secrets.insert(secrets.end(), {coded, Value(std::stod(coded)).toText()});
    };
    // The user's own change, into the password history too.
    RecordsetPtr who = std::make_shared<Recordset>(std::vector<FieldDef>{{"Name"}});
    who->appendRecord();
    who->cellRef(0, 0) = Value("jdoe");
    std::string was = "Zebra-Quokka-77", fresh = "Yak-Ibex-99";
    ASSERT_EQ(object()->ChangePassword(dsn_, who, was, fresh).value(), -1);
    bo_ = admin();
    for (const auto& [edits, type, holds] : saves) {
        SCOPED_TRACE(holds.front());
        keepSecrets();
        const int64_t last = scalar("SELECT MAX(EventID) FROM Events");
        RecordsetPtr users = table("Users");
        for (const auto& [field, value] : edits)
            edit(users, user, *field ? field : nullptr, value);
        ASSERT_EQ(sent(users, "Users"), 1) << said_;
        const std::string after = " FROM Events WHERE EventID > " + std::to_string(last);
        ASSERT_EQ(scalar("SELECT COUNT(*)" + after), 1);
        EXPECT_EQ(text("SELECT Type" + after), type);
        EXPECT_EQ(scalar("SELECT Code" + after), codes.at(type));
        const std::string said = text("SELECT Text" + after);
        for (const std::string& part : holds)
            EXPECT_NE(said.find(part), std::string::npos) << said;
        EXPECT_LT(said.size(), 1000u);
    }
    // An added user lists what it was given, its password only as set.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Events WHERE Code = 6 AND Text LIKE '%''jdoe'' "
                     "added by admin: Name: ''jdoe''%Security: 4%Password: password set%'"),
              1);
    // No password, and no password code stored now or before, is in any event.
    ASSERT_GT(secrets.size(), 9u);
    for (const std::string& said : column("SELECT Text FROM Events"))
        for (const std::string& secret : secrets)
            EXPECT_EQ(said.find(secret), std::string::npos) << secret;
}

// Retention: with the option absent, 0 or not a number nothing goes; with
// N days exactly the events older than N days go, in slices, and one event
// says how many. Two instances purging at once remove each event once.
TEST_P(ServiceCoreBatch, RetentionRemovesExactlyTheEventsOlderThanItsDaysEachOnce) {
    if (GetParam() == Mode::Remote)
        GTEST_SKIP() << "the purge runs inside the service";
    auto plant = [&](int n) {
        const double now = nowDate().days;
        std::string rows;
        for (int i = 0; i < n; ++i)  // older and younger than 30 days by a minute, in turns
            rows += (i > 0 ? ", (" : "(") + std::to_string(100000 + i) + ", 'Logon', " +
                    std::to_string(now - 30 + (i % 2 ? -1 : 1) / 1440.0) + ", 1, 'planted')";
        sql("INSERT INTO Events (EventID, Type, Date, Code, Text) VALUES " + rows);
    };
    sql("DELETE FROM Events");
    plant(4000);
    ServiceOptions quiet;
    quiet.purgeEvery = {};
    ServiceCore other(dataDir(), quiet);
    for (auto [days, removed] : {std::pair{"", 0}, {"0", 0}, {"thirty", 0}, {"30", 2000}}) {
        sql("DELETE FROM Options WHERE Item = 'EventRetentionDays'");
        sql(std::string("INSERT INTO Options (OptionID, Item, Category, Value) VALUES (900, "
                        "'EventRetentionDays', 'Events', '") +
            days + "')");
        sql("DELETE FROM Events WHERE Type = 'Events purged'");
        auto purged = core().purgeEvents(dsn_);
        ASSERT_TRUE(purged.ok()) << purged.error().description;
        EXPECT_EQ(purged.value(), removed) << days;
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM Events WHERE Type = 'Events purged' AND Code = 11 "
                         "AND Text LIKE '2000 events dated before % removed%'"),
                  removed > 0 ? 1 : 0);
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Events WHERE Text = 'planted' AND EventID % 2 = 1"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Events WHERE Text = 'planted'"), 2000);

    sql("DELETE FROM Events");
    plant(9000);
    Result<int64_t> mine = int64_t{0}, theirs = int64_t{0};
    std::thread rival([&] { theirs = other.purgeEvents(dsn_); });
    mine = core().purgeEvents(dsn_);
    rival.join();
    ASSERT_TRUE(mine.ok() && theirs.ok());
    EXPECT_EQ(mine.value() + theirs.value(), 4500);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Events WHERE Text = 'planted'"), 4500);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Events WHERE Type = 'Events purged'"),
              (mine.value() > 0) + (theirs.value() > 0));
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

TEST_P(ServiceCoreBatch, NewKeysPassOverTakenOnesAndKeysStayWhereTheCounterCanPassThem) {
    // Keys written behind the service's back, right where the counter stands
    // and far above it, are passed over, not handed out again.
    const int64_t counter = scalar("SELECT Next FROM _Keys WHERE KeyField = 'UserID'");
    sql("INSERT INTO Users (UserID, Name) VALUES (" + std::to_string(counter) + ", 'p1'), (" +
        std::to_string(counter + 1) + ", 'p2'), (500, 'planted')");
    auto a = bo_->GetUniqueID(dsn_, "UserID");
    auto b = bo_->GetUniqueID(dsn_, "userid");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_GT(a.value(), counter + 1);
    EXPECT_GT(b.value(), a.value());
    EXPECT_NE(b.value(), 500);
    for (int32_t top : {INT32_MAX, INT32_MAX - 1}) {
        RecordsetPtr rs = table("Options");
        addOption(rs, Value(top), "top");
        EXPECT_EQ(sent(rs, "Options"), err::kBadArgument) << top;
    }
    // A key the caller may give at the very top: keys go on from the bottom,
    // passing over those held, and the one key at the top ends nothing.
    RecordsetPtr rs = table("Options");
    addOption(rs, Value(INT32_MAX - 2), "highest");
    ASSERT_EQ(sent(rs, "Options"), 1) << said_;
    auto next = bo_->GetUniqueID(dsn_, "OptionID");
    ASSERT_TRUE(next.ok()) << next.error().description;
    EXPECT_EQ(
        scalar("SELECT COUNT(*) FROM Options WHERE OptionID = " + std::to_string(next.value())), 0);
}

// Rows planted behind the service's back, as an older program left them,
// or one that dropped the key's index.
TEST_P(ServiceCoreBatch, RepairGivesBrokenKeysFreshOnesAndLogsEach) {
    sql("DROP INDEX ux_ListUnits_UnitID");
    sql("INSERT INTO ListUnits (UnitID, Name, Active) VALUES (NULL, 'a', -1), (0, 'b', -1), "
        "(-3, 'c', 0), (7, 'd', -1), (7, 'e', -1), (9, 'f', 0), (2147483647, 'g', -1), "
        "(2147483646, 'h', -1)");
    auto fixed = bo_->ValidateID(dsn_, "UnitID", "ListUnits");
    ASSERT_TRUE(fixed.ok()) << fixed.error().description;
    EXPECT_EQ(fixed.value(), 6);
    auto after = keys("UnitID", "ListUnits");
    ASSERT_EQ(after.size(), 8u);
    EXPECT_EQ(after[3], 7);  // the first holder of a key keeps it
    EXPECT_EQ(after[5], 9);
    // New keys go out in the order of the rows, passing over those held.
    EXPECT_TRUE(after[0] > 0 && after[0] < after[1] && after[1] < after[2] && after[2] < after[4] &&
                after[4] < after[6] && after[6] < after[7] && after[7] < 2147483645)
        << testing::PrintToString(after);
    for (int64_t held : {7, 9})
        EXPECT_EQ(std::count(after.begin(), after.end(), held), 1) << held;
    // Each event names the record as the administrator sees it, and both keys.
    EXPECT_EQ(text("SELECT Text FROM Events WHERE Code = 4 AND Text LIKE '%''e''%'"),
              "ListUnits: 'e' had UnitID 7, now " + std::to_string(after[4]));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Events WHERE Type = 'Identifier repaired' AND "
                     "Code = 4 AND Text LIKE 'ListUnits: %'"),
              6);
    // Repaired, the table keeps its keys distinct itself.
    EXPECT_FALSE(direct()->execute("INSERT INTO ListUnits (UnitID, Name) VALUES (7, 'x')").ok());
    auto next = bo_->GetUniqueID(dsn_, "UnitID");
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(std::count(after.begin(), after.end(), next.value()), 0) << next.value();

    // Repaired once, clean afterwards.
    auto again = bo_->ValidateID(dsn_, "unitid", "listunits");
    ASSERT_TRUE(again.ok()) << again.error().description;
    EXPECT_EQ(again.value(), 0);
    EXPECT_EQ(keys("UnitID", "ListUnits"), after);

    // A key stored as text that reads as the number of another record's key
    // repeats that key, though it sorts apart from the numbers (only SQLite
    // lets text into an integer column).
    // Text that starts with a key's digits, a fraction and a number beyond
    // 32 bits are no keys either (only SQLite lets them into the column).
    if (onPostgres())
        return;
    sql("DELETE FROM ListUnits");
    sql("DROP INDEX ux_ListUnits_UnitID");
    sql("INSERT INTO ListUnits (UnitID, Name, Active) VALUES ('12abc', 'a', -1), (5, 'b', -1), "
        "(12, 'c', -1), ('12abc', 'd', -1), (7.5, 'e', -1), (3000000000, 'f', -1)");
    EXPECT_EQ(bo_->ValidateID(dsn_, "UnitID", "ListUnits").value(), 4);  // all but 'b' and 'c'
    after = keys("UnitID", "ListUnits");
    std::vector<int64_t> sorted = after;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_TRUE(after.size() == 6 && after[1] == 5 && after[2] == 12 &&
                std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end())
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
    std::size_t journaled = 0;
    setEventJournal([&](const std::string&) { ++journaled; });
    const std::shared_ptr<void> unset(nullptr, [](void*) { setEventJournal({}); });
    for (const auto& [failing, call, statement, nth, operation, raised, by] : rows) {
        SCOPED_TRACE(failing);
        const std::size_t journaledBefore = journaled;
        for (int i = 0; rs->pendingCount() < 3; ++i)
            addOption(rs, Value::null(), failing + std::to_string(i));
        const std::vector<int64_t> before = stored();
        const std::size_t pending = rs->pendingCount();
        plan_->arm(call, nth, statement);
        EXPECT_FALSE(operation());
        EXPECT_TRUE(plan_->fired);
        EXPECT_EQ(stored(), before);
        EXPECT_EQ(journaled, journaledBefore);  // nor an event line for the collectors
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
