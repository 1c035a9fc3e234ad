/*
 * Tests that the service core grants its administrative calls only to a session of Security 8, in
 * both Local and Remote mode. expectAllRefused makes five such calls on one object and checks that
 * each fails with the expected number, while neither a pending recordset row nor the Options table
 * changes. The later tests show that the level is read again at each call, and that a session is
 * found only through a ticket held in TicketCache, never stored in _Sessions. The last test shows
 * that a session with an idle limit of zero expires at once.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Failure.h"
#include "service/Errors.h"
#include "service/Provisioning.h"
#include "service/ServiceCore.h"
#include "service/TicketCache.h"
#include "support/ServiceFixture.h"
#include "support/TempDir.h"

namespace kest::test {
namespace {

class ServiceCoreRights : public ServiceFixture {
protected:
    // Every operation that needs an administrator's session fails with
    // `number` and changes nothing.
    void expectAllRefused(BusinessObjectPtr bo, int32_t number) {
        // Counted before the calls, so the final check can show that the refused UpdateRS added no
        // row.
        const int64_t options = scalar("SELECT COUNT(*) FROM Options");
        std::string db = dsn_, table = "Options", pw = "x";
        double moment = 45000;
        // A recordset with one new, unsent row: after the refused UpdateRS it must still hold
        // exactly one pending change.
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

TEST_P(ServiceCoreRights, WithoutALogonOrBelowSecurityEightEverythingIsRefused) {
    // Before any logon the refusal is kNotLoggedOn; with a Security 4 user logged on it becomes
    // kAccessDenied, so the two numbers tell a missing session from missing rights.
    expectAllRefused(object(), err::kNotLoggedOn);
    addUser({.name = "worker", .password = "pw", .security = 4});
    // ValidLogon answers -1 for a successful logon.
    ASSERT_EQ(logon("worker", "pw"), -1);
    expectAllRefused(object(), err::kAccessDenied);
}

// A session opened with Security 8 loses its rights with the next call
// once the level is lowered, whoever lowers it.
TEST_P(ServiceCoreRights, RightsAreReadAtEveryCall) {
    int32_t id = addUser({.name = "boss", .password = "pw"});
    ASSERT_EQ(logon("boss", "pw"), -1);
    auto bo = object();
    std::string db = dsn_;
    ASSERT_TRUE(bo->GetTable(db, "Users").ok());
    // The level is lowered directly in the database, behind the session, and the same object's
    // next call is refused.
    sql("UPDATE Users SET Security = 4 WHERE UserID = " + std::to_string(id));
    EXPECT_EQ(failure(bo->GetTable(db, "Users")), err::kAccessDenied);
}

// The session is known by a ticket that only its holder has: the database
// keeps no copy, and a forged one or one of another data source is refused.
TEST_P(ServiceCoreRights, ALaterObjectSharesTheLogonsSessionOnlyByItsTicket) {
    addDataSource("Other");
    ASSERT_EQ(logon("admin", "secret"), -1);
    const std::string t = ticket();
    // The ticket is the data source name, a slash and 64 characters; for a dsn_ of "Test" its size
    // is 4 + 1 + 64 = 69.
    ASSERT_EQ(t.rfind(dsn_ + "/", 0), 0u);
    EXPECT_EQ(t.size(), dsn_.size() + 1 + 64);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM _Sessions"), 1);
    // There is exactly one session row, yet no row holds the ticket text.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM _Sessions WHERE Ticket = '" + t + "'"), 0);

    auto later = object();
    std::string db = "TEST", other = "Other", pw = "abc";  // names ignore letter case
    EXPECT_TRUE(later->GetTable(db, "Events").ok());
    double moment = 45000.5;
    auto code = later->PasswordCode(pw, moment);
    ASSERT_TRUE(code.ok());
    // A password code is a whole number of at least 1.
    EXPECT_GE(code.value(), 1.0);
    EXPECT_EQ(code.value(), std::floor(code.value()));

    auto bo = object();
    // A real ticket filed under another data source is refused there.
    TicketCache::instance().put(serverKey(), "Other", t);
    EXPECT_EQ(failure(bo->GetTable(other, "Users")), err::kNotLoggedOn);
    // A ticket of the right shape that the service never issued is refused too.
    TicketCache::instance().put(serverKey(), dsn_, dsn_ + "/" + std::string(64, '0'));
    db = dsn_;
    EXPECT_EQ(failure(bo->GetTable(db, "Users")), err::kNotLoggedOn);
}

INSTANTIATE_TEST_SUITE_P(Modes, ServiceCoreRights, testing::Values(Mode::Local, Mode::Remote),
                         modeName);

TEST(ServiceCoreSessions, AnIdleSessionExpires) {
    TempDir dir;
    InitOptions init{dir.path(), "Test", "admin", "secret", false};
    ASSERT_TRUE(initDataSource(init).ok());
    ServiceOptions options;
    // With an idle limit of zero seconds the session is stale by the next call, so getTable right
    // after a successful logon is refused.
    options.sessionIdle = std::chrono::seconds(0);
    ServiceCore core(dir.path(), options);
    auto logon = core.validLogon("Test", "admin", "secret");
    ASSERT_TRUE(logon.ok());
    ASSERT_EQ(logon.value().result, -1);
    EXPECT_EQ(failure(core.getTable(logon.value().ticket, "Test", "Users")), err::kNotLoggedOn);
}

}  // namespace
}  // namespace kest::test
