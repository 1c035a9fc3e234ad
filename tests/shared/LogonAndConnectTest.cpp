// Start-up: the logon, the clearance check and the program's service object.

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "logon/LogonDB.h"
#include "platform/Settings.h"
#include "remote/ObjectFactory.h"
#include "shared/MyGlobal.h"
#include "support/gui/GuiFixture.h"
#include "support/gui/StandInService.h"

namespace kest::test {
namespace {

using MyGlobal::StartOutcome;

class StartUp : public GuiFixture {
protected:
    void SetUp() override {
        GuiFixture::SetUp();
        if (!HasFatalFailure())
            storeTestDatabase();
    }

    // Runs LogonAndConnect with a user logging on as `name`; `cancel`
    // closes the dialog instead. An expired password is changed to
    // `changeTo`, or the change is given up when that is empty.
    StartOutcome start(const QString& name, const QString& password, bool cancel = false,
                       const QString& changeTo = {}) {
        LogonDB& d = MyGlobal::LogonDBInstance();
        StartOutcome outcome = StartOutcome::Continue;
        whileModal(
            &d,
            [&] {
                if (cancel) {
                    QTest::mouseClick(d.findChild<QPushButton*>("Button1"), Qt::LeftButton);
                    return;
                }
                auto* user = d.findChild<QLineEdit*>("Username");
                auto* pw = d.findChild<QLineEdit*>("Password");
                user->clear();
                QTest::keyClicks(user, name);
                QTest::keyClicks(pw, password);
                QTest::keyClick(pw, Qt::Key_Return);
                if (d.isVisible() && !changeTo.isEmpty()) {
                    for (const char* box : {"ChangePassword1", "ChangePassword2"})
                        QTest::keyClicks(d.findChild<QLineEdit*>(box), changeTo);
                    QTest::keyClick(d.findChild<QLineEdit*>("ChangePassword2"), Qt::Key_Return);
                }
                if (d.isVisible())  // e.g. the expired-password frame
                    d.close();
            },
            [&] { outcome = MyGlobal::LogonAndConnect(); });
        return outcome;
    }

    // Gives the dialog stand-in objects that bend the record ValidLogon
    // hands back; the objects are made on this test's own service whatever
    // the entry's server says.
    void bendRecord(std::function<void(RecordsetPtr&)> bend) {
        std::string server = serverName();
        MyGlobal::LogonDBInstance().setObjectCreator(
            [server, bend](const std::string& progId,
                           const std::string&) -> Result<BusinessObjectPtr> {
                auto real = CreateObject(progId, server);
                if (!real.ok())
                    return real.error();
                auto standIn = std::make_shared<StandInService>(real.value());
                standIn->bendRecord = bend;
                return BusinessObjectPtr(standIn);
            });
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
        ASSERT_FALSE(boxes->shown().empty());
        EXPECT_EQ(boxes->shown().back().prompt,
                  "You do not have security clearance to run Kestadminister");
        EXPECT_EQ(boxes->shown().back().style, platform::mb::Critical);
        EXPECT_EQ(boxes->shown().back().title, "Kestadminister");
        EXPECT_FALSE(MyGlobal::BusinessObject);
        EXPECT_EQ(MyGlobal::MySecurity, level.value_or(0));
        MyGlobal::Reset();
    }
}

// A cancelled logon ends the start without a message (the scripted boxes
// report any), as giving up the change of an expired password does.
TEST_P(StartUp, CancelledLogonEndsSilentlyAndAnExpiredPasswordCountsAsALogonOnceChanged) {
    EXPECT_EQ(start("", "", true), StartOutcome::Cancelled);
    EXPECT_FALSE(MyGlobal::BusinessObject);
    EXPECT_EQ(MyGlobal::MyUserID, 0);
    EXPECT_EQ(platform::GetSetting("Talvane", "Logon", "LastLogonAs", "(none)"), "(none)");
    addUser({.name = "reset", .password = "", .security = 8, .blank = true});
    EXPECT_EQ(start("reset", ""), StartOutcome::Cancelled);
    MyGlobal::Reset();
    boxes->answer(platform::OK);
    EXPECT_EQ(start("reset", "", false, "fresh1"), StartOutcome::Continue);
    EXPECT_EQ(boxes->lastPrompt(), "Password changed successfully");
    EXPECT_EQ(MyGlobal::MyName, "reset");
    EXPECT_EQ(logon("reset", "fresh1"), -1);
}

TEST_P(StartUp, UserIdStoredAsTextBecomesANumber) {
    bendRecord([](RecordsetPtr& r) {
        auto text = std::make_shared<Recordset>(
            std::vector<FieldDef>{{"UserID", ValueType::Text, true},
                                  {"Name", ValueType::Text, true},
                                  {"Security", ValueType::Integer, true}});
        text->AddNew();
        text->Fields("UserID").SetValue(Value("12"));
        text->Fields("Name").SetValue(r->Fields("Name").Value());
        text->Fields("Security").SetValue(Value(8));
        text->Update();
        r = text;
    });
    EXPECT_EQ(start("admin", "secret"), StartOutcome::Continue);
    EXPECT_EQ(MyGlobal::MyUserID, 12);
    EXPECT_EQ(MyGlobal::MyName, "admin");
    // No "Firstname" in that record: the variable stays as it was.
    EXPECT_EQ(MyGlobal::MyFirstname, "");
}

// What only a service across the network does.
class StartUpOverTheNetwork : public StartUp {};

TEST_P(StartUpOverTheNetwork, ServiceCreationErrorIsShownAndStartUpGoesOn) {
    // The logon reaches the service; the entry's server does not.
    platform::SaveSetting("Talvane", "Database", "Server01", "127.0.0.1:1");
    bendRecord([](RecordsetPtr&) {});
    boxes->answer(platform::OK);
    EXPECT_EQ(start("admin", "secret"), StartOutcome::Continue);
    ASSERT_EQ(boxes->shown().size(), 1u);
    const platform::ShownBox& box = boxes->shown()[0];
    const QString prefix = "Error -1016 creating remote logon object:\r\n";
    EXPECT_TRUE(box.prompt.startsWith(prefix) && box.prompt.size() > prefix.size())
        << box.prompt.toStdString();
    EXPECT_EQ(box.style, platform::mb::OKOnly);
    EXPECT_EQ(box.title, "Kestadminister");
    EXPECT_FALSE(MyGlobal::BusinessObject);
    EXPECT_EQ(MyGlobal::ServerUsed, "127.0.0.1:1");
}

INSTANTIATE_TEST_SUITE_P(Modes, StartUp, GuiModes(), modeName);
INSTANTIATE_TEST_SUITE_P(Modes, StartUpOverTheNetwork, testing::Values(Mode::Remote), modeName);

}  // namespace
}  // namespace kest::test
