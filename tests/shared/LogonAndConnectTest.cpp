// Start-up: the logon, the clearance check and the program's service object.

#include "logon/LogonFixture.h"
#include "platform/Settings.h"

namespace kest::test {
namespace {

using MyGlobal::StartOutcome;

class StartUp : public LogonFixture {
protected:
    // Runs LogonAndConnect with a user logging on as `name`; `cancel`
    // clicks Cancel instead. A dialog still open after the logon (the
    // expired-password frame) is closed.
    StartOutcome start(const QString& name, const QString& password, bool cancel = false) {
        LogonDB& d = MyGlobal::LogonDBInstance();
        StartOutcome outcome = StartOutcome::Continue;
        whileModal(
            &d,
            [&] {
                if (cancel)
                    return click(d, 1);
                logOnAs(d, name, password);
                if (d.isVisible())
                    d.close();
            },
            [&] { outcome = MyGlobal::LogonAndConnect(); });
        return outcome;
    }
    // Bends the record ValidLogon hands back to the dialog.
    void bendRecord(std::function<void(RecordsetPtr&)> bend) {
        useStandIns([bend](StandInService& s) { s.bendRecord = bend; });
    }
};

// No level, as a record without one hands back, is refused too.
TEST_P(StartUp, EveryOtherSecurityLevelIsRefused) {
    const std::pair<const char*, std::optional<int>> levels[] = {
        {"user7", 7}, {"user9", 9}, {"user0", 0}, {"nolevel", std::nullopt}};
    for (const auto& [name, level] : levels) {
        SCOPED_TRACE(name);
        addUser({.name = name, .password = "opal", .security = level.value_or(8)});
        if (!level)
            bendRecord([](RecordsetPtr& r) { r->Fields("Security").SetValue(Value::null()); });
        boxes->answer(platform::OK);
        EXPECT_EQ(start(name, "opal"), StartOutcome::Refused);
        expectBox(-1, "You do not have security clearance to run Kestadminister",
                  platform::mb::Critical);
        EXPECT_FALSE(MyGlobal::BusinessObject);
        EXPECT_EQ(MyGlobal::MySecurity, level.value_or(0));
        MyGlobal::Reset();
    }
}

// A cancelled logon ends the start without a message (the scripted boxes
// report any), as giving up the change of an expired password does. (A
// change carried through is a logon like any other: see PasswordChange.)
TEST_P(StartUp, CancelledLogonOrAGivenUpPasswordChangeEndsSilently) {
    EXPECT_EQ(start("", "", true), StartOutcome::Cancelled);
    EXPECT_FALSE(MyGlobal::BusinessObject);
    EXPECT_EQ(MyGlobal::MyUserID, 0);
    addUser({.name = "reset", .password = "", .security = 8, .blank = true});
    EXPECT_EQ(start("reset", ""), StartOutcome::Cancelled);
    EXPECT_FALSE(MyGlobal::BusinessObject);
}

TEST_P(StartUp, UserIdStoredAsTextBecomesANumberAndMissingFieldsChangeNothing) {
    bendRecord([](RecordsetPtr& r) {
        r = std::make_shared<Recordset>(std::vector<FieldDef>{
            {"UserID", ValueType::Text, true}, {"Security", ValueType::Integer, true}});
        r->AddNew();
        r->Fields("UserID").SetValue(Value("12"));
        r->Fields("Security").SetValue(Value(8));
    });
    EXPECT_EQ(start("admin", "secret"), StartOutcome::Continue);
    EXPECT_EQ(MyGlobal::MyUserID, 12);
    // No "Name" nor "Firstname" in that record: the variables stay as they were.
    EXPECT_EQ(MyGlobal::MyName + MyGlobal::MyFirstname, "");
}

// What only a service across the network does.
class StartUpOverTheNetwork : public StartUp {};

TEST_P(StartUpOverTheNetwork, ServiceCreationErrorIsShownAndStartUpGoesOn) {
    // The logon reaches the service through the stand-ins; the entry's
    // server, where the program's object is made, does not.
    platform::SaveSetting("Talvane", "Database", "Server01", "127.0.0.1:1");
    useStandIns();
    boxes->answer(platform::OK);
    EXPECT_EQ(start("admin", "secret"), StartOutcome::Continue);
    const QString prefix = "Error -1016 creating remote logon object:\r\n";
    expectBox(0, prefix, platform::mb::OKOnly, "Kestadminister", true);
    EXPECT_GT(boxes->lastPrompt().size(), prefix.size()) << "the error's description is missing";
    EXPECT_FALSE(MyGlobal::BusinessObject);
    EXPECT_EQ(MyGlobal::ServerUsed, "127.0.0.1:1");
}

INSTANTIATE_TEST_SUITE_P(Modes, StartUp, GuiModes(), modeName);
INSTANTIATE_TEST_SUITE_P(Modes, StartUpOverTheNetwork, testing::Values(Mode::Remote), modeName);

}  // namespace
}  // namespace kest::test
