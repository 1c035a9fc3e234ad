/*
 * Checks that a failure injected into the service's database connection at one chosen call undoes
 * the whole operation around it. SetUp installs a wrapConnection hook that wraps every connection
 * the service opens in a faulty connection. The hook holds a copy of the fixture's plan_ pointer,
 * so arming the plan in the test reaches connections opened earlier. For each row of the table,
 * the test arms the plan and runs the operation, expecting it to fail. It then checks that the
 * stored counts and the recordset's pending edits are unchanged. Finally it runs the operation
 * again and expects it to succeed and write exactly once.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "support/FaultyConnection.h"
#include "support/Postgres.h"
#include "support/ServiceFixture.h"

namespace kest::test {
namespace {

using Call = FaultPlan::Call;

class FaultInjection : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceOptions options;
        // The lambda captures the shared_ptr by value, so the wrapped connections and the fixture
        // share one FaultPlan object.
        options.wrapConnection = [plan = plan_](std::unique_ptr<Connection> db) {
            return faultyConnection(std::move(db), plan);
        };
        serviceOptions_ = options;
        // serviceOptions_ is assigned before the base SetUp runs, so the hook is already set when
        // that setup uses the options.
        ServiceFixture::SetUp();
    }
    // What any of the operations below changes when it succeeds. On
    // PostgreSQL keys come from blocks taken before a transaction begins, so
    // the counters may move even when the transaction fails.
    std::vector<int64_t> stored() {
        // Comparing the whole vector before and after catches a stray write to any of these tables
        // in one check.
        return {scalar("SELECT COUNT(*) FROM Options"), scalar("SELECT COUNT(*) FROM Events"),
                scalar("SELECT COUNT(*) FROM _Sessions"),
                scalar("SELECT COUNT(*) FROM PasswordHistory"),
                onPostgres() ? 0 : scalar("SELECT SUM(Next) FROM _Keys")};
    }
    std::shared_ptr<FaultPlan> plan_ = std::make_shared<FaultPlan>();
};

TEST_P(FaultInjection, AFailureAnywhereInATransactionLeavesNothingOfIt) {
    BusinessObjectPtr bo = admin();
    std::string db = dsn_;
    RecordsetPtr rs = bo->GetTable(db, "Options").value();
    auto batch = [&] {
        std::string table = "Options";
        // Filter 1 is set only for the duration of UpdateRS and put back to 0 whether or not the
        // update succeeded.
        rs->SetFilter(1);
        bool ok = bo->UpdateRS(db, rs, table).ok();
        rs->SetFilter(0);
        return ok;
    };
    std::string password = "secret";
    // The stored password moves to the new one only on success (a result of -1). A failed attempt
    // is therefore retried with the same old password, and later logons use whichever password is
    // current.
    auto changePassword = [&] {
        RecordsetPtr record = std::make_shared<Recordset>(std::vector<FieldDef>{{"Name"}});
        record->appendRecord();
        record->cellRef(0, 0) = Value("admin");
        std::string fresh = password + "!";
        auto r = bo->ChangePassword(db, record, password, fresh);
        if (r.ok() && r.value() == -1)
            password = fresh;
        return r.ok() && r.value() == -1;
    };
    auto logon = [&] {
        std::string name = "admin";
        RecordsetPtr record;
        auto r = object()->ValidLogon(db, name, password, record);
        return r.ok() && r.value() == -1;
    };
    auto newKey = [&] { return bo->GetUniqueID(db, "OptionID").ok(); };

    struct Row {
        const char* failing;
        Call call;
        const char* statement;
        int nth;
        std::function<bool()> operation;
        const char* written;  // a count that the operation raises when it succeeds
        int64_t by;
    };
    const char* options = "SELECT COUNT(*) FROM Options";
    const char* history = "SELECT COUNT(*) FROM Events WHERE Type = 'Password changed'";
    // Take the first row as an example: the second Execute whose statement contains INSERT INTO
    // "Options" fails. That is mid-batch, after one row has already gone in. When the retry
    // succeeds, it must raise the Options count by 3, the size of the batch.
    const Row rows[] = {
        {"the second insert of a batch", Call::Execute, "INSERT INTO \"Options\"", 2, batch,
         options, 3},
        {"the event of a batch", Call::Execute, "INSERT INTO \"Events\"", 1, batch, options, 3},
        {"the commit of a batch", Call::Commit, "", 1, batch, options, 3},
        {"the history row of a password change", Call::Execute, "INTO \"PasswordHistory\"", 1,
         changePassword, history, 1},
        {"the commit of a password change", Call::Commit, "", 1, changePassword, history, 1},
        {"the session of a logon", Call::Execute, "INTO \"_Sessions\"", 1, logon,
         "SELECT COUNT(*) FROM _Sessions", 1},
        {"the commit of a new key", Call::Commit, "", 1, newKey,
         onPostgres() ? nullptr : "SELECT SUM(Next) FROM _Keys", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.failing);
        // Tops the recordset up to three pending rows. Each Item value is unique because it joins
        // the row's label with a counter.
        for (int i = 0; rs->pendingCount() < 3; ++i) {
            rs->AddNew();
            rs->Fields("Item").SetValue(Value(row.failing + std::to_string(i)));
            rs->Update();
        }
        const std::vector<int64_t> before = stored();
        const std::size_t pending = rs->pendingCount();
        plan_->arm(row.call, row.nth, row.statement);
        EXPECT_FALSE(row.operation());
        // fired proves that the armed call was actually reached, so the failure came from the
        // injected fault and not from something else.
        EXPECT_TRUE(plan_->fired);
        EXPECT_EQ(stored(), before);
        // The pending edits must survive the failure, so that the retry sends the same rows again.
        EXPECT_EQ(rs->pendingCount(), pending);
        // Nothing is left half done: the same call goes through afterwards,
        // and writes once what it writes.
        const int64_t written = row.written != nullptr ? scalar(row.written) : 0;
        EXPECT_TRUE(row.operation());
        if (row.written != nullptr) {
            EXPECT_EQ(scalar(row.written), written + row.by);
        }
    }
}

// Only Local mode is instantiated.
INSTANTIATE_TEST_SUITE_P(Modes, FaultInjection, testing::Values(Mode::Local), modeName);

}  // namespace
}  // namespace kest::test
