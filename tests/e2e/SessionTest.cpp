// A working session from end to end: `kestlogon serve` runs on loopback as a
// separate process, and the real program's windows are driven through it as
// an administrator drives them, by clicks and keys. The database is read
// back at the end.

#include <QDateEdit>

#include "admin/AdminFixture.h"
#include "editors/frmList.h"
#include "editors/frmOption.h"
#include "editors/frmUser.h"
#include "platform/DataList.h"
#include "platform/DateText.h"
#include "platform/Settings.h"
#include "support/Processes.h"

namespace kest::test {
namespace {

class Session : public AdminFixture {};

TEST_P(Session, AnAdministratorsWorkingSessionReachesTheDatabase) {
    ServeProcess serve(dataDir());
    ASSERT_GT(serve.port(), 0) << "kestlogon serve did not start";
    // The database entry points at the running service, as an
    // administrator's entry for a shared deployment does.
    platform::SaveSetting("Talvane", "Database", "Server01",
                          QString::fromStdString(serve.server()));
    // Some history in the log, as any database in use has.
    sql("INSERT INTO Events (EventID, Type, Date, Code, Text) VALUES "
        "(901, 'Logon', 45000.25, 1, 'User old logged on'), "
        "(902, 'Logon failed', 45000.5, 2, 'Logon failed for user old'), "
        "(903, 'Logon', 45001.25, 1, 'User old logged on')");
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(MyGlobal::ServerUsed, serve.server());

    // A new user, active, expiring in 90 days, with a password of its own.
    frmUser& user = MyGlobal::frmUserInstance();
    const double expiry = platform::Today() + 90;
    whileModal(
        &user,
        [&] {
            for (int i = 0; const char* typed : {"erin", "Erin", "Evans"})
                type(in<QLineEdit>(&user, QString("txtData%1").arg(i++)), typed);
            in<platform::DataList>(&user, "DataList1")->setValue(4);
            click(in(&user, "Checks0"));  // active
            click(in(&user, "Checks1"));  // expires
            in<QDateEdit>(&user, "DTPicker1")->setDate(platform::DateOf(expiry));
            auto* tabs = in<QTabBar>(&user, "TabStrip1");
            QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(1).center());
            click(in(&user, "optPassword2"));
            type(in<QLineEdit>(&user, "txtData3"), "Spring Time");
            type(in<QLineEdit>(&user, "txtData4"), "spring time");
            click(in(&user, "Commands0"));
        },
        [&] { press(window.get(), "New"); });

    ASSERT_NO_FATAL_FAILURE(showTab(1));
    frmOption& option = MyGlobal::frmOptionInstance();
    whileModal(
        &option,
        [&] {
            type(in<QLineEdit>(&option, "txtItem"), "HelpDesk");
            type(in<QLineEdit>(&option, "txtCategory"), "Support");
            type(in<QLineEdit>(&option, "txtValue"), "extension 4711");
            click(in(&option, "Commands0"));
        },
        [&] { press(window.get(), "New"); });

    // Two events of the log, picked with Ctrl, deleted at one question.
    ASSERT_NO_FATAL_FAILURE(showTab(2));
    ListView& log = *window->lvEvents;
    ASSERT_GE(log.count(), 2);
    const QString first = log.key(log.itemAt(0)), second = log.key(log.itemAt(1));
    for (int p : {0, 1})
        QTest::mouseClick(log.viewport(), Qt::LeftButton, p ? Qt::ControlModifier : Qt::NoModifier,
                          rectOf(log, log.itemAt(p)).center());
    ASSERT_EQ(log.selectedItems().size(), 2u);
    boxes->answer(platform::Yes);
    press(window.get(), "Delete");

    // A new item of the working groups, named in place and saved.
    ASSERT_NO_FATAL_FAILURE(showTab(3));
    frmList& list = MyGlobal::frmListInstance();
    whileModal(
        &list,
        [&] {
            press(&list, "AddNew");
            auto* name = qobject_cast<QLineEdit*>(QApplication::focusWidget());
            ASSERT_NE(name, nullptr) << "the new item is not being named";
            type(name, "Customer Care");
            QTest::keyClick(name, Qt::Key_Return);
            press(&list, "Save");
        },
        [&] { doubleClick(*window->lvLists, row(*window->lvLists, 1)); });
    window->close();

    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Users WHERE Name = 'erin' AND Firstname = 'Erin' AND "
                     "Lastname = 'Evans' AND Security = 4 AND Active <> 0 AND ExpiryDate = " +
                     std::to_string(static_cast<int64_t>(expiry))),
              1);
    EXPECT_EQ(logon("erin", "SPRING TIME"), -1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Options WHERE Item = 'HelpDesk' AND Category = "
                     "'Support' AND Value = 'extension 4711'"),
              1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Events WHERE EventID IN (" + first.mid(1).toStdString() +
                     ", " + second.mid(1).toStdString() + ")"),
              0);
    EXPECT_EQ(
        scalar("SELECT COUNT(*) FROM ListGroups WHERE Name = 'Customer Care' AND Active <> 0"), 1);
    // Every change went through the service: each saved record is in the log.
    EXPECT_GE(scalar("SELECT COUNT(*) FROM Events WHERE Code BETWEEN 6 AND 10"), 4);
}

INSTANTIATE_TEST_SUITE_P(OverLoopback, Session, testing::Values(Mode::Local), modeName);

}  // namespace
}  // namespace kest::test
