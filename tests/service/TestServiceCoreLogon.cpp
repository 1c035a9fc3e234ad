#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <tuple>
#include <vector>

#include "Failure.h"
#include "recordset/Value.h"
#include "service/Errors.h"
#include "service/ServiceCore.h"
#include "service/TicketCache.h"
#include "support/ServiceFixture.h"

namespace kest::test {
namespace {

class ServiceCoreLogon : public ServiceFixture {
protected:
    // A change for the user of that name, with no session of the caller's.
    int32_t change(BusinessObjectPtr bo, const std::string& name, const std::string& oldPw,
                   const std::string& newPw) {
        RecordsetPtr record = std::make_shared<Recordset>(
            std::vector<FieldDef>{{"UserID", ValueType::Integer, false}, {"Name"}});
        record->appendRecord();
        record->cellRef(0, 0) = Value::null();
        record->cellRef(0, 1) = Value(name);
        return change(bo, record, oldPw, newPw);
    }
    int32_t change(BusinessObjectPtr bo, RecordsetPtr& record, const std::string& oldPw,
                   const std::string& newPw) {
        std::string db = dsn_, o = oldPw, n = newPw;
        auto r = bo->ChangePassword(db, record, o, n);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().description);
        return r.ok() ? r.value() : 99;
    }
    int64_t userField(int32_t id, const std::string& field) {
        return scalar("SELECT " + field + " FROM Users WHERE UserID = " + std::to_string(id));
    }
    // Every operation that needs an administrator's session fails with
    // `number` and changes nothing.
    void expectAllRefused(BusinessObjectPtr bo, int32_t number) {
        const int64_t options = scalar("SELECT COUNT(*) FROM Options");
        std::string db = dsn_, table = "Options", pw = "x";
        double moment = 45000;
        RecordsetPtr rs = std::make_shared<Recordset>(
            std::vector<FieldDef>{{"OptionID", ValueType::Integer, false}, {"Item"}});
        rs->AddNew();
        rs->Fields("Item").SetValue(Value("x"));
        rs->Update();
        EXPECT_EQ(failure(bo->GetTable(db, "Users")), number);
        EXPECT_EQ(failure(bo->GetUniqueID(db, "UserID")), number);
        EXPECT_EQ(failure(bo->ValidateID(db, "UserID", "Users")), number);
        EXPECT_EQ(failure(bo->UpdateRS(db, rs, table)), number);
        EXPECT_EQ(failure(bo->PasswordCode(pw, moment)), number);
        EXPECT_EQ(rs->pendingCount(), 1u);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM Options"), options);
    }
};

// An unknown data source is an error that names no path and creates nothing.
TEST_P(ServiceCoreLogon, UnknownUserDataSourceAndWrongPasswordAreRejectedAndLeaveTheRecordAlone) {
    const auto before = std::distance(std::filesystem::directory_iterator(dataDir()), {});
    auto bo = object();
    std::string db = "Nowhere", user = "admin", pw = "secret";
    RecordsetPtr given = std::make_shared<Recordset>(std::vector<FieldDef>{{"X"}});
    RecordsetPtr record = given;
    auto nowhere = bo->ValidLogon(db, user, pw, record);
    ASSERT_EQ(failure(nowhere), err::kUnknownDataSource);
    EXPECT_EQ(nowhere.error().description.find(dataDir().string()), std::string::npos)
        << nowhere.error().description;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dataDir()), {}), before);
    db = dsn_;
    user = std::string(10000, 'n');
    auto r = bo->ValidLogon(db, user, pw, record);
    ASSERT_TRUE(r.ok() && r.value() == 0);
    EXPECT_EQ(record, given);
    EXPECT_EQ(logon("admin", "wrong"), 0);
    // Unknown names are summarised, not written one row each, and a name is
    // shown cut short; a password too long is just wrong, for any name.
    EXPECT_EQ(logon("", ""), 0);
    // Lower-casing lengthens "İ" from two bytes to three: the limit holds
    // for what is coded, and a failure is counted, for a known name too.
    std::string dotted;
    for (int i = 0; i < 2048; ++i)
        dotted += "İ";
    for (const std::string& long_ : {std::string(5000, 'p'), dotted})
        for (const char* name : {"admin", "nobody"})
            EXPECT_EQ(logon(name, long_), 0) << name;
    EXPECT_EQ(events("Logon failed"), 4);
    EXPECT_LE(scalar("SELECT MAX(LENGTH(Text)) FROM Events"), 100);
    EXPECT_EQ(events("Logon"), 0);
}

// What ValidLogon answers for each state of an account (password "pw"); -1
// is a session. The name in any case and the password trimmed and lowered.
TEST_P(ServiceCoreLogon, EachAccountStateGetsItsAnswer) {
    const double today = nowDate().days, longAgo = today - 100;
    const std::pair<NewUser, int32_t> rows[] = {
        {{.name = "anna", .password = "pw"}, -1},
        {{.name = "sleeper", .password = "pw", .active = false}, 0},
        {{.name = "gone", .password = "pw", .expiry = today - 1}, 0},
        {{.name = "lasts", .password = "pw", .expiry = today + 1}, -1},
        {{.name = "old", .password = "pw", .changed = longAgo, .lifetime = 30}, -2},
        {{.name = "fresh", .password = "pw", .changed = longAgo, .lifetime = 365}, -1},
    };
    for (const auto& [user, expected] : rows) {
        addUser(user);
        std::string typed = "  " + user.name + " ";
        std::transform(typed.begin(), typed.end(), typed.begin(), ::toupper);
        EXPECT_EQ(logon(typed, " Pw  "), expected) << user.name;
    }
    // Nor does a password change tell an expired account's right password
    // from a wrong one.
    for (const char* pw : {"pw", "wrong"})
        EXPECT_EQ(change(object(), "gone", pw, "new"), -3) << pw;
}

TEST_P(ServiceCoreLogon, BlankPasswordGivesARestrictedSessionUntilChanged) {
    addUser({.name = "blank", .password = "", .blank = true});
    EXPECT_EQ(logon("blank", "anything"), 0);
    RecordsetPtr record;
    ASSERT_EQ(logon("blank", "  "), -2);
    auto bo = object();
    EXPECT_EQ(failure(bo->GetTable(dsn_, "Users")), err::kPasswordChangeRequired);
    ASSERT_EQ(logon("blank", "", &record), -2);
    ASSERT_TRUE(record);
    EXPECT_EQ(change(bo, record, "", "newpass"), -1);
    EXPECT_TRUE(bo->GetTable(dsn_, "Users").ok());
}

TEST_P(ServiceCoreLogon, ChangePasswordAnswersEachRuleAndFailuresAreCountedAndReset) {
    int32_t id = addUser({.name = "carol", .password = "one", .minLength = 3, .remember = 2});
    RecordsetPtr record;
    ASSERT_EQ(logon("carol", "one", &record), -1);
    auto bo = object();
    // Wrong old password, too short, the same, accepted twice, a remembered one.
    const std::tuple<const char*, const char*, int32_t> steps[] = {
        {"wrong", "four", -3}, {"one", " ab ", 0},   {"one", "one", -4},
        {"one", "two", -1},    {"two", "three", -1}, {"three", "TWO", -4}};
    for (const auto& [from, to, answer] : steps)
        EXPECT_EQ(change(bo, record, from, to), answer) << from << " -> " << to;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM PasswordHistory WHERE UserID = " + std::to_string(id)),
              2);
    // "one" has dropped out of the two remembered passwords.
    EXPECT_EQ(change(bo, record, "three", "one"), -1);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Fields("UserID").Value().toInt(), id);
    EXPECT_EQ(record->fieldIndex("Password"), -1);
    EXPECT_EQ(logon("CAROL", "three"), 0);
    // The refused change and the refused logon since the last logon are
    // counted and dated, reported once, and reset.
    EXPECT_EQ(userField(id, "LogonFailCount"), 2);
    EXPECT_GT(userField(id, "LogonFailDate"), 0);
    EXPECT_EQ(logon("carol", "one"), 2);
    EXPECT_EQ(userField(id, "LogonFailCount"), 0);
    EXPECT_EQ(logon("carol", "one"), -1);
    EXPECT_EQ(events("Password changed"), 3);
}

TEST_P(ServiceCoreLogon, OldPasswordAloneAllowsAChangeAndOpensASession) {
    int32_t id = addUser({.name = "erin", .password = "before"});
    forgetTickets();
    auto bo = object();
    // An unknown name answers as a wrong password does.
    EXPECT_EQ(change(bo, "nobody", "before", "after"), -3);
    EXPECT_EQ(change(bo, "ERIN", "wrong", "after"), -3);
    EXPECT_EQ(change(bo, "ERIN", "before", "after"), -1);
    EXPECT_TRUE(bo->GetTable(dsn_, "Options").ok());
    EXPECT_EQ(logon("erin", "after"), 1);
    // Without remembered passwords the same one may be kept, and only it is.
    EXPECT_EQ(change(bo, "erin", "after", "after"), -1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM PasswordHistory WHERE UserID = " + std::to_string(id)),
              1);
}

// Passwords are lower-cased letter by letter as the program's fields do it,
// whatever the alphabet; "ß" is no "ss".
TEST_P(ServiceCoreLogon, PasswordsIgnoreTheCaseOfEveryAlphabet) {
    // name, stored, typed, answer
    const std::tuple<const char*, const char*, const char*, int32_t> rows[] = {
        {"umlaut", "Äpfel", "äPFEL", -1}, {"umlaut2", "äpfel", "ÄPFEL", -1},
        {"slash", "Øre", "øRE", -1},      {"slash2", "øre", "ØRE", -1},
        {"sharp", "Maß", "MAẞ", -1},      {"sharp2", "maß", "mass", 0},
        {"sigma", "ΟΔΟΣ", "οδοσ", -1},    {"sigma2", "οδοσ", "ΟΔΟΣ", -1},
        {"dotted", "İz", "i\u0307z", -1}, {"dotted2", "iz", "İZ", 0}};
    for (const auto& [name, stored, typed, answer] : rows) {
        addUser({.name = name, .password = stored});
        EXPECT_EQ(logon(name, typed), answer) << name;
        EXPECT_EQ(logon(name, stored), answer == -1 ? -1 : 1) << name;
    }
}

TEST_P(ServiceCoreLogon, WithoutALogonOrBelowSecurityEightAtTheCallEverythingIsRefused) {
    expectAllRefused(object(), err::kNotLoggedOn);
    addUser({.name = "worker", .password = "pw", .security = 4});
    ASSERT_EQ(logon("worker", "pw"), -1);
    expectAllRefused(object(), err::kAccessDenied);
    // Rights are read at every call: a session opened with Security 8 loses
    // them once the level is lowered, whoever lowers it.
    ASSERT_EQ(logon("admin", "secret"), -1);
    auto bo = object();
    ASSERT_TRUE(bo->GetTable(dsn_, "Users").ok());
    sql("UPDATE Users SET Security = 4 WHERE UserID = 1");
    EXPECT_EQ(failure(bo->GetTable(dsn_, "Users")), err::kAccessDenied);
}

// A logon hands back the user's record without the password. Its session is
// known by a ticket that only its holder has: the database keeps no copy,
// and a forged one or one of another data source is refused.
TEST_P(ServiceCoreLogon, AdminGetsHisRecordAndALaterObjectSharesTheSessionOnlyByItsTicket) {
    addDataSource("Other");
    RecordsetPtr record;
    ASSERT_EQ(logon("admin", "secret", &record), -1);
    ASSERT_TRUE(record && record->RecordCount() == 1);
    EXPECT_EQ(record->Fields("UserID").Value().toInt(), 1);
    for (const char* field : {"Firstname", "Lastname", "PasswordMinLength"})
        EXPECT_GE(record->fieldIndex(field), 0) << field;
    EXPECT_EQ(record->fieldIndex("Password"), -1);
    EXPECT_GT(userField(1, "LogonLastDate"), 0);
    EXPECT_EQ(events("Logon"), 1);
    const std::string t = ticket();
    ASSERT_EQ(t.rfind(dsn_ + "/", 0), 0u);
    EXPECT_EQ(t.size(), dsn_.size() + 1 + 64);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM _Sessions"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM _Sessions WHERE Ticket = '" + t + "'"), 0);

    std::string db = "TEST", other = "Other";  // names ignore letter case
    EXPECT_TRUE(object()->GetTable(db, "Events").ok());
    // A moment that is no date is the caller's mistake, not the service's.
    std::string pw = "x";
    for (double moment : {std::nan(""), -HUGE_VAL, 3e6})
        EXPECT_EQ(failure(object()->PasswordCode(pw, moment)), err::kBadArgument) << moment;

    auto bo = object();
    TicketCache::instance().put(serverKey(), "Other", t);
    EXPECT_EQ(failure(bo->GetTable(other, "Users")), err::kNotLoggedOn);
    TicketCache::instance().put(serverKey(), dsn_, dsn_ + "/" + std::string(64, '0'));
    EXPECT_EQ(failure(bo->GetTable(dsn_, "Users")), err::kNotLoggedOn);
}

INSTANTIATE_TEST_SUITE_P(Modes, ServiceCoreLogon, testing::Values(Mode::Local, Mode::Remote),
                         modeName);

// A core whose sessions end after `idle` seconds without a call, that delays
// the checks for a name from its second failure on, by `step` a failure up
// to `max`.
template <int step, int max, int idle = 3600>
class ServiceCoreWith : public ServiceCoreLogon {
protected:
    void SetUp() override {
        serviceOptions_ = ServiceOptions{};
        serviceOptions_->sessionIdle = std::chrono::seconds(idle);
        serviceOptions_->failuresBeforeDelay = 1;
        serviceOptions_->delayStep = std::chrono::milliseconds(step);
        serviceOptions_->delayMax = std::chrono::milliseconds(max);
        ServiceCoreLogon::SetUp();
    }
};

// Guessing, on a core whose delay outlasts the test.
using ServiceCoreGuessing = ServiceCoreWith<600000, 600000>;

TEST_P(ServiceCoreGuessing, GuessesForOneNameAreCheckedOneAfterAnotherAndItsOwnerGetsIn) {
    EXPECT_EQ(logon("admin", "x"), 0);
    EXPECT_EQ(logon("ADMIN", "y"), 0);
    // Now no guess from this caller is checked before the delay has passed,
    // however many ask at once, through either door or through another
    // instance: not even the right password.
    std::vector<std::jthread> guessers;
    for (int i = 0; i < 8; ++i)
        guessers.emplace_back([&, i] { EXPECT_EQ(logon("admin", "z" + std::to_string(i)), 0); });
    guessers.clear();  // joins them
    EXPECT_EQ(logon("admin", "secret"), 0);
    EXPECT_EQ(change(object(), "admin", "secret", "new"), -3);
    ServiceCore other(dataDir(), *serviceOptions_);
    const std::string guesser =
        GetParam() == Mode::Local ? ServiceCore::kLocalSource : "ipv4:127.0.0.1";
    EXPECT_EQ(other.validLogon(dsn_, "admin", "secret", guesser).value().result, 0);
    EXPECT_EQ(userField(1, "LogonFailCount"), 2);
    // A source that has not guessed is checked: the owner gets in, another
    // guesser earns its one check and then waits with the first.
    struct Attempt {
        const char* source;
        const char* password;
        int32_t result;
    };
    for (const Attempt& a :
         {Attempt{"ipv4:192.0.2.9", "w", 0}, Attempt{"ipv4:192.0.2.9", "secret", 0},
          Attempt{"ipv6:[2001:db8::1]", "secret", 3}}) {
        auto r = other.validLogon(dsn_, "admin", a.password, a.source);
        ASSERT_TRUE(r.ok()) << r.error().description;
        EXPECT_EQ(r.value().result, a.result) << a.source << " " << a.password;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ServiceCoreGuessing, testing::Values(Mode::Local, Mode::Remote),
                         modeName);

// The delay grows by its step with each failure up to its ceiling, and a
// success ends it; sessions end at their first idle moment.
using ServiceCoreDelay = ServiceCoreWith<2000, 3000, 0>;

TEST_P(ServiceCoreDelay, AnIdleSessionExpires) {
    ASSERT_EQ(logon("admin", "secret"), -1);
    EXPECT_EQ(failure(object()->GetTable(dsn_, "Users")), err::kNotLoggedOn);
}

TEST_P(ServiceCoreDelay, TheDelayGrowsToItsCeilingAndEndsWithASuccess) {
    auto after = [this](long ms, const char* pw) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return logon("admin", pw);
    };
    EXPECT_EQ(logon("admin", "x"), 0);  // the first failure earns no delay
    EXPECT_EQ(logon("admin", "x"), 0);  // the second one step: 2 s
    EXPECT_EQ(after(1000, "secret"), 0);
    EXPECT_EQ(after(1500, "x"), 0);  // checked: the delay is now at its 3 s ceiling
    EXPECT_EQ(after(1500, "secret"), 0);
    EXPECT_EQ(after(2000, "secret"), 3);
    EXPECT_EQ(logon("admin", "x"), 0);
    EXPECT_EQ(logon("admin", "secret"), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, ServiceCoreDelay, testing::Values(Mode::Local, Mode::Remote),
                         modeName);

}  // namespace
}  // namespace kest::test
