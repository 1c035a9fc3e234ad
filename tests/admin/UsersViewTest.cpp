// The Users tab: rows, icons, sorting, modify, add and delete.

#include "admin/AdminFixture.h"
#include "editors/frmUser.h"
#include "platform/DateText.h"
#include "service/Errors.h"

namespace kest::test {
namespace {

class UsersView : public AdminFixture {
protected:
    ListView& lv() { return *window->lvUsers; }
    ListView::ListItem row(int32_t id) { return AdminFixture::row(lv(), id); }
    // Runs `script` in the user editor that `show` brings up, then presses Save.
    void saveIn(const std::function<void()>& show, const std::function<void()>& script) {
        frmUser& editor = MyGlobal::frmUserInstance();
        whileModal(
            &editor,
            [&] {
                script();
                click(in(&editor, "Commands0"));
            },
            show);
    }
    QLineEdit* box(int i) {
        return in<QLineEdit>(&MyGlobal::frmUserInstance(), QString("txtData%1").arg(i));
    }
    // Double-clicks the user's row and, in the editor, sets the first name.
    void modifyFirstname(int32_t id, const QString& firstname) {
        saveIn([&] { doubleClick(lv(), row(id)); }, [&] { type(box(1), firstname); });
    }
    void addNew(const QString& name, const QString& lastname = {}) {
        saveIn([&] { window->Toolbar1_ButtonClick("New"); },
               [&] {
                   type(box(0), name);
                   type(box(2), lastname);
               });
    }
    std::string firstnameInDatabase(int32_t id) {
        return text("SELECT Firstname FROM Users WHERE UserID = " + std::to_string(id));
    }
};

TEST_P(UsersView, RowIconsTellSuperUsersAndInactiveAccounts) {
    const double now = platform::Now();
    const struct {
        const char* name;
        int security;
        bool active;
        double expiry;
        const char* icon;
    } users[] = {
        {"s1", 8, true, 0, "SuperUserActive"},    {"s2", 8, false, 0, "SuperUserInactive"},
        {"u1", 2, true, now - 3, "UserInactive"}, {"u2", 2, true, now + 30, "UserActive"},
        {"u3", 0, true, 0, "UserActive"},         {"s3", 8, true, now - 1, "SuperUserInactive"}};
    std::vector<int32_t> ids;
    for (const auto& u : users)
        ids.push_back(addUser({.name = u.name,
                               .password = "p",
                               .security = u.security,
                               .active = u.active,
                               .expiry = u.expiry}));
    open();
    for (std::size_t i = 0; i < std::size(users); ++i)
        EXPECT_EQ(lv().smallIcon(row(ids[i])), users[i].icon) << users[i].name;
    EXPECT_EQ(lv().count(), 7);
    // The last record's row is the selected one after the fill.
    EXPECT_EQ(lv().selectedItem(), row(ids.back()));
    EXPECT_EQ(lv().text(row(1)), "admin");
    EXPECT_EQ(lv().subItem(row(ids[0]), 1), QString::number(ids[0]));
}

TEST_P(UsersView, NumbersAndDatesSortByValueThroughTheHiddenColumns) {
    for (int i = 0; i < 10; ++i)
        addUser({.name = "user" + std::to_string(i),
                 .password = "p",
                 .failCount = i == 3 ? 10 : (i == 4 ? 2 : 0)});
    // Text order of these dates differs from their time order in most
    // date forms: February, October, and a time within one day.
    sql("UPDATE Users SET LogonLastDate = CASE UserID WHEN 2 THEN 46054.75 WHEN 3 THEN 46296.25 "
        "WHEN 4 THEN 46054.5 END WHERE UserID IN (2, 3, 4)");
    sql("UPDATE Users SET LogonFailDate = CASE UserID WHEN 5 THEN 46296.25 WHEN 6 THEN 46054.75 "
        "WHEN 7 THEN 46054.5 END WHERE UserID IN (5, 6, 7)");
    open();
    // The first click on the name of the unsorted list sorts descending.
    clickHeader(lv(), 1);
    EXPECT_EQ(keys(lv()).first(), "K11");  // user9
    EXPECT_EQ(keys(lv()).last(), "K1");    // admin
    EXPECT_EQ(lv().columnIcon(1), "SortUp");

    clickHeader(lv(), 2);  // UserID, by SortedUserID
    ASSERT_EQ(keys(lv()).size(), 11);
    EXPECT_EQ(keys(lv()).mid(8), QStringList({"K9", "K10", "K11"}));
    EXPECT_EQ(lv().columnIcon(2), "SortDown");
    clickHeader(lv(), 2);
    EXPECT_EQ(keys(lv()).first(), "K11");
    EXPECT_EQ(lv().columnIcon(2), "SortUp");
    clickHeader(lv(), 2);
    EXPECT_EQ(keys(lv()).first(), "K1");

    // Last logon, last logon failure (by time), failures (2 before 10).
    const struct {
        int column;
        QStringList ascending;
    } byTime[] = {{5, {"K4", "K2", "K3"}}, {8, {"K7", "K6", "K5"}}, {10, {"K6", "K5"}}};
    for (const auto& c : byTime) {
        SCOPED_TRACE(c.column);
        clickHeader(lv(), c.column);
        EXPECT_EQ(lv().columnIcon(c.column), "SortDown");
        EXPECT_EQ(lv().columnIcon(2), "");
        QStringList order = keys(lv());
        for (qsizetype k = 1; k < c.ascending.size(); ++k)
            EXPECT_LT(order.indexOf(c.ascending[k - 1]), order.indexOf(c.ascending[k]));
    }
    EXPECT_EQ(keys(lv()).last(), "K5");
}

// A modify and a new user reach the database and their row is selected; a
// refused update is shown with its number and the list shows the database.
TEST_P(UsersView, ModifiesAndNewUsersReachTheDatabaseOrTheirRefusalIsShown) {
    int32_t id = addUser({.name = "pim", .password = "p"});
    addUser({.name = "quinn", .password = "p"});
    open();
    modifyFirstname(id, "Pieter");
    EXPECT_EQ(lv().subItem(row(id), 2), "Pieter");
    EXPECT_EQ(lv().selectedItem(), row(id));
    EXPECT_EQ(firstnameInDatabase(id), "Pieter");
    // The table was fetched again: a second modify works on fresh originals.
    modifyFirstname(id, "Piet");
    EXPECT_EQ(firstnameInDatabase(id), "Piet");
    addNew("newbie", "Nieuw");
    EXPECT_TRUE(boxes->shown().empty()) << boxes->lastPrompt().toStdString();
    const int64_t added = scalar("SELECT UserID FROM Users WHERE Name = 'newbie'");
    EXPECT_EQ(lv().selectedItem(), AdminFixture::row(lv(), added));
    EXPECT_EQ(lv().subItem(lv().selectedItem(), 3), "Nieuw");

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
    // A second "pim" is refused: no row stands for a user the database lacks.
    const int rows = lv().count();
    boxes->answer(platform::OK);
    addNew("pim");
    ASSERT_EQ(boxes->shown().size(), 2u);
    EXPECT_EQ(lv().count(), rows);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Users WHERE Name = 'pim'"), 1);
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
