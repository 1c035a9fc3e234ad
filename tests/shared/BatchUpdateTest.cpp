// BatchUpdate, the procedure every view saves its changes with.

#include "logon/LogonFixture.h"
#include "service/Errors.h"

namespace kest::test {
namespace {

using MyGlobal::BatchOutcome;

class BatchUpdateTest : public LogonFixture {
protected:
    // Logs on, and gives the program a stand-in of the service and the Users
    // table read through it.
    void connect() {
        admin();  // later objects share the session
        auto real = CreateObject(kBusinessRulesProgID, serverName());
        ASSERT_TRUE(real.ok()) << real.error().description;
        standIn = std::make_shared<StandInService>(real.value());
        MyGlobal::BusinessObject = standIn;
        MyGlobal::DBused = dsn_;
        auto table = standIn->GetTable(MyGlobal::DBused, "Users");
        ASSERT_TRUE(table.ok()) << table.error().description;
        MyGlobal::rsUsers = table.value();
    }

    void renameAdmin(const std::string& firstname) {
        RecordsetPtr& rs = MyGlobal::rsUsers;
        rs->MoveFirst();
        rs->Find("UserID = 1");
        rs->Fields("Firstname").SetValue(Value(firstname));
        rs->Update();
    }

    std::shared_ptr<StandInService> standIn;
    std::string users = "Users";
};

TEST_P(BatchUpdateTest, NothingPendingCallsNothingAndChangesReachTheDatabaseOrAreReplaced) {
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_EQ(MyGlobal::BatchUpdate(MyGlobal::rsUsers, users), BatchOutcome::NothingToSend);
    EXPECT_EQ(standIn->updateCalls, 0);
    EXPECT_EQ(MyGlobal::rsUsers->Filter(), 0);
    renameAdmin("Ada");
    EXPECT_EQ(MyGlobal::BatchUpdate(MyGlobal::rsUsers, users), BatchOutcome::Sent);
    EXPECT_EQ(standIn->updateCalls, 1);
    EXPECT_EQ(MyGlobal::rsUsers->Filter(), 0);
    EXPECT_EQ(text("SELECT Firstname FROM Users WHERE UserID = 1"), "Ada");

    // A recordset the service hands back takes the place of the caller's.
    renameAdmin("Bea");
    auto replacement = std::make_shared<Recordset>(MyGlobal::rsUsers->fieldDefs());
    replacement->SetFilter(1);
    standIn->updateReplacement = replacement;
    standIn->updateAnswer = Result<int32_t>(1);
    EXPECT_EQ(MyGlobal::BatchUpdate(MyGlobal::rsUsers, users), BatchOutcome::Sent);
    EXPECT_EQ(MyGlobal::rsUsers, replacement);
    EXPECT_EQ(MyGlobal::rsUsers->Filter(), 0);
}

// A refusal, or a call that could not be made, is shown with its number and
// description; the changes stay pending for the next batch.
TEST_P(BatchUpdateTest, EveryFailureIsShownAndLeavesTheRecordsetUnfiltered) {
    const struct {
        const char* name;
        Error error;  // as the service answers it, or as it is told without an object
        BatchOutcome outcome;
    } cases[] = {
        {"refused", {-5, "Invalid procedure call or argument"}, BatchOutcome::Refused},
        {"no service object",
         {err::kUnreachable, "There is no service object: it could not be created at start"},
         BatchOutcome::NotSent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(connect());
        renameAdmin("Ada");
        standIn->updateAnswer = Result<int32_t>(c.error);
        if (c.outcome == BatchOutcome::NotSent)
            MyGlobal::BusinessObject.reset();
        boxes->answer(platform::OK);
        EXPECT_EQ(MyGlobal::BatchUpdate(MyGlobal::rsUsers, users), c.outcome);
        expectBox(-1,
                  QString("Batch update Kestlogon.UpdateRS failed with error %1: \r\n%2")
                      .arg(c.error.number)
                      .arg(QString::fromStdString(c.error.description)),
                  platform::mb::Critical);
        EXPECT_EQ(MyGlobal::rsUsers->Filter(), 0);
        MyGlobal::rsUsers->SetFilter(1);
        EXPECT_EQ(MyGlobal::rsUsers->RecordCount(), 1) << "the change is still pending";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, BatchUpdateTest, GuiModes(), modeName);

}  // namespace
}  // namespace kest::test
