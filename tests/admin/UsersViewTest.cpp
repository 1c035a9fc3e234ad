// The Users tab: rows, icons, sorting, modify, add and delete.

#include <QHeaderView>
#include <QPushButton>

#include "admin/AdminFixture.h"
#include "editors/frmUser.h"
#include "platform/DateText.h"
#include "service/Errors.h"

namespace kest::test {
namespace {

class UsersView : public AdminFixture {
protected:
    platform::ListView& lv() { return *window->lvUsers; }
    platform::ListView::ListItem row(int32_t id) { return lv().findKey(QString("K%1").arg(id)); }
    QString icon(int32_t id) { return lv().smallIcon(row(id)); }
    QStringList order() {
        QStringList keys;
        for (int p = 0; p < lv().count(); ++p)
            keys << lv().key(lv().itemAt(p));
        return keys;
    }
    void clickHeader(int column) {
        QHeaderView* header = lv().header();
        int x = header->sectionViewportPosition(column - 1) + header->sectionSize(column - 1) / 2;
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
    }
    // Double-clicks the user's row and, in the editor, sets the first name.
    void modifyFirstname(int32_t id, const QString& firstname) {
        frmUser& editor = MyGlobal::frmUserInstance();
        whileModal(
            &editor,
            [&] {
                auto* box = editor.findChild<QLineEdit*>("txtData1");
                box->selectAll();
                QTest::keyClicks(box, firstname);
                QTest::mouseClick(editor.findChild<QPushButton*>("Commands0"), Qt::LeftButton);
            },
            [&] { doubleClick(lv(), row(id)); });
    }
    std::string firstnameInDatabase(int32_t id) {
        return text("SELECT Firstname FROM Users WHERE UserID = " + std::to_string(id));
    }
};

TEST_P(UsersView, RowIconsTellSuperUsersAndInactiveAccounts) {
    double now = platform::Now();
    int32_t superActive = addUser({.name = "s1", .password = "p", .security = 8});
    int32_t superInactive =
        addUser({.name = "s2", .password = "p", .security = 8, .active = false});
    int32_t expired = addUser({.name = "u1", .password = "p", .security = 2, .expiry = now - 3});
    int32_t future = addUser({.name = "u2", .password = "p", .security = 2, .expiry = now + 30});
    int32_t plain = addUser({.name = "u3", .password = "p", .security = 0});
    int32_t superExpired =
        addUser({.name = "s3", .password = "p", .security = 8, .expiry = now - 1});
    open();
    EXPECT_EQ(icon(superActive), "SuperUserActive");
    EXPECT_EQ(icon(superInactive), "SuperUserInactive");
    EXPECT_EQ(icon(expired), "UserInactive");
    EXPECT_EQ(icon(future), "UserActive");
    EXPECT_EQ(icon(plain), "UserActive");
    EXPECT_EQ(icon(superExpired), "SuperUserInactive");
    EXPECT_EQ(lv().count(), 7);
    // The last record's row is the selected one after the fill.
    EXPECT_EQ(lv().selectedItem(), row(superExpired));
    EXPECT_EQ(lv().text(row(1)), "admin");
    EXPECT_EQ(lv().subItem(row(superActive), 1), QString::number(superActive));
    EXPECT_EQ(lv().subItem(row(superActive), 5),
              QString::number(superActive).rightJustified(10, '0'));
}

TEST_P(UsersView, NumbersAndDatesSortByValueThroughTheHiddenColumns) {
    for (int i = 0; i < 10; ++i)
        addUser({.name = "user" + std::to_string(i),
                 .password = "p",
                 .failCount = i == 3 ? 10 : (i == 4 ? 2 : 0)});
    // Text order of these dates differs from their time order in most
    // date forms: February, October, and a time within one day.
    sql("UPDATE Users SET LogonLastDate = 46054.75 WHERE UserID = 2");
    sql("UPDATE Users SET LogonLastDate = 46296.25 WHERE UserID = 3");
    sql("UPDATE Users SET LogonLastDate = 46054.5 WHERE UserID = 4");
    sql("UPDATE Users SET LogonFailDate = 46296.25 WHERE UserID = 5");
    sql("UPDATE Users SET LogonFailDate = 46054.75 WHERE UserID = 6");
    sql("UPDATE Users SET LogonFailDate = 46054.5 WHERE UserID = 7");
    open();
    // The first click on the name of the unsorted list sorts descending.
    clickHeader(1);
    EXPECT_EQ(order().first(), "K11");  // user9
    EXPECT_EQ(order().last(), "K1");    // admin
    EXPECT_EQ(lv().columnIcon(1), "SortUp");

    clickHeader(2);  // UserID, by SortedUserID
    QStringList ascending = order();
    ASSERT_EQ(ascending.size(), 11);
    EXPECT_EQ(ascending.mid(8), QStringList({"K9", "K10", "K11"}));
    EXPECT_EQ(lv().columnIcon(2), "SortDown");
    clickHeader(2);
    EXPECT_EQ(order().first(), "K11");
    EXPECT_EQ(lv().columnIcon(2), "SortUp");
    clickHeader(2);
    EXPECT_EQ(order().first(), "K1");

    clickHeader(5);  // Last logon, by time
    EXPECT_EQ(lv().columnIcon(2), "");
    EXPECT_EQ(lv().columnIcon(5), "SortDown");
    QStringList byLogon = order();
    int k4 = static_cast<int>(byLogon.indexOf("K4"));
    int k2 = static_cast<int>(byLogon.indexOf("K2"));
    int k3 = static_cast<int>(byLogon.indexOf("K3"));
    EXPECT_LT(k4, k2);
    EXPECT_LT(k2, k3);

    clickHeader(8);  // Last logon failure, by time
    EXPECT_EQ(lv().columnIcon(8), "SortDown");
    QStringList byFailure = order();
    EXPECT_LT(byFailure.indexOf("K7"), byFailure.indexOf("K6"));
    EXPECT_LT(byFailure.indexOf("K6"), byFailure.indexOf("K5"));

    clickHeader(10);  // Failures: 2 before 10
    QStringList byFailures = order();
    EXPECT_LT(byFailures.indexOf("K6"), byFailures.indexOf("K5"));
    EXPECT_EQ(byFailures.last(), "K5");
}

TEST_P(UsersView, AModifyAndANewUserReachTheDatabaseAndTheirRowIsSelected) {
    int32_t id = addUser({.name = "pim", .password = "p"});
    addUser({.name = "quinn", .password = "p"});
    open();
    modifyFirstname(id, "Pieter");
    EXPECT_EQ(lv().subItem(row(id), 2), "Pieter");
    EXPECT_EQ(lv().selectedItem(), row(id));
    EXPECT_EQ(firstnameInDatabase(id), "Pieter");
    EXPECT_TRUE(boxes->shown().empty());
    // The table was fetched again: a second modify works on fresh originals.
    modifyFirstname(id, "Piet");
    EXPECT_EQ(firstnameInDatabase(id), "Piet");

    frmUser& editor = MyGlobal::frmUserInstance();
    whileModal(
        &editor,
        [&] {
            QTest::keyClicks(editor.findChild<QLineEdit*>("txtData0"), "newbie");
            QTest::keyClicks(editor.findChild<QLineEdit*>("txtData2"), "Nieuw");
            QTest::mouseClick(editor.findChild<QPushButton*>("Commands0"), Qt::LeftButton);
        },
        [&] { window->Toolbar1_ButtonClick("New"); });
    EXPECT_TRUE(boxes->shown().empty()) << boxes->lastPrompt().toStdString();
    int64_t added = scalar("SELECT UserID FROM Users WHERE Name = 'newbie'");
    EXPECT_EQ(lv().key(lv().selectedItem()), QString("K%1").arg(added));
    EXPECT_EQ(lv().subItem(lv().selectedItem(), 3), "Nieuw");
}

TEST_P(UsersView, ARefusedUpdateIsShownWithItsNumberAndTheListShowsTheDatabase) {
    int32_t id = addUser({.name = "rita", .password = "p"});
    open();
    // Someone else changes the same record after we read it.
    sql("UPDATE Users SET Firstname = 'Other' WHERE UserID = " + std::to_string(id));
    boxes->answer(platform::OK);
    modifyFirstname(id, "Mine");
    ASSERT_EQ(boxes->shown().size(), 1u);
    EXPECT_TRUE(boxes->shown()[0].prompt.startsWith(
        QString("Batch update Kestlogon.UpdateRS failed with error %1: \r\n").arg(err::kConflict)))
        << boxes->shown()[0].prompt.toStdString();
    EXPECT_EQ(firstnameInDatabase(id), "Other");
    EXPECT_EQ(lv().subItem(row(id), 2), "Other");

    // A second "rita" is refused: no row stands for a user the database lacks.
    const int rows = lv().count();
    frmUser& editor = MyGlobal::frmUserInstance();
    boxes->answer(platform::OK);
    whileModal(
        &editor,
        [&] {
            QTest::keyClicks(editor.findChild<QLineEdit*>("txtData0"), "rita");
            QTest::mouseClick(editor.findChild<QPushButton*>("Commands0"), Qt::LeftButton);
        },
        [&] { window->Toolbar1_ButtonClick("New"); });
    ASSERT_EQ(boxes->shown().size(), 2u);
    EXPECT_EQ(lv().count(), rows);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Users WHERE Name = 'rita'"), 1);
}

// What only a service across the network does.
class UsersViewOverTheNetwork : public UsersView {};

TEST_P(UsersViewOverTheNetwork, AnUnreachableServiceIsShownAndTheChangeStaysPending) {
    int32_t id = addUser({.name = "sam", .password = "p"});
    open();
    stopServer();
    boxes->answer(platform::OK);
    modifyFirstname(id, "Samuel");
    ASSERT_EQ(boxes->shown().size(), 1u);
    EXPECT_TRUE(
        boxes->shown()[0].prompt.startsWith("Batch update Kestlogon.UpdateRS failed with error "))
        << boxes->shown()[0].prompt.toStdString();
    RecordsetPtr& rs = MyGlobal::rsUsers;
    rs->MoveFirst();
    rs->Find("UserID = " + std::to_string(id));
    EXPECT_EQ(rs->Status(), RecordStatus::Modified);  // still modified, not refetched over
    EXPECT_EQ(rs->Fields("Firstname").Value().toText(), "Samuel");
}

INSTANTIATE_TEST_SUITE_P(Modes, UsersView, GuiModes(), modeName);
INSTANTIATE_TEST_SUITE_P(Modes, UsersViewOverTheNetwork, testing::Values(Mode::Remote), modeName);

}  // namespace
}  // namespace kest::test
