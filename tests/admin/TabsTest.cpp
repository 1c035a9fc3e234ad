// The Users and Options tabs with their editors: rows and icons, sorting,
// modify, add and delete, the blank-field messages and the three ways of
// cancelling.

#include "admin/AdminFixture.h"
#include "editors/frmOption.h"
#include "editors/frmUser.h"
#include "platform/DateText.h"
#include "platform/Settings.h"
#include "remote/ObjectFactory.h"
#include "service/Errors.h"

namespace kest::test {
namespace {

class UsersView : public AdminFixture {
protected:
    ListView& lv() { return *window->lvUsers; }
    ListView::ListItem row(int32_t id) { return AdminFixture::row(lv(), id); }
    // Double-clicks the user's row (New on the tool bar for id 0), types
    // `text` into the first name (the name of a new user) and presses Save.
    void save(int32_t id, const QString& text) {
        frmUser& editor = MyGlobal::frmUserInstance();
        auto script = [&] {
            type(in<QLineEdit>(&editor, id ? "txtData1" : "txtData0"), text);
            click(in(&editor, "Commands0"));
        };
        whileModal(&editor, script,
                   [&] { id ? doubleClick(lv(), row(id)) : window->Toolbar1_ButtonClick("New"); });
    }
    std::string firstnameInDatabase(int32_t id) {
        return text("SELECT Firstname FROM Users WHERE UserID = " + std::to_string(id));
    }
};

// How a header click sorts and which icon it shows is the list's own
// business; the Users tab's part is the hidden columns that make numbers
// and dates sort by value.
TEST_P(UsersView, NumbersAndDatesSortByValueThroughTheHiddenColumns) {
    const int fails[10] = {0, 0, 0, 10, 2};
    for (int i = 0; i < 10; ++i)
        addUser({.name = "user" + std::to_string(i), .password = "p", .failCount = fails[i]});
    // Text order of these dates differs from their time order in most
    // date forms: February, October, and a time within one day.
    sql("UPDATE Users SET LogonLastDate = CASE UserID WHEN 2 THEN 46054.75 WHEN 3 THEN 46296.25 "
        "WHEN 4 THEN 46054.5 END WHERE UserID IN (2, 3, 4)");
    sql("UPDATE Users SET LogonFailDate = CASE UserID WHEN 5 THEN 46296.25 WHEN 6 THEN 46054.75 "
        "WHEN 7 THEN 46054.5 END WHERE UserID IN (5, 6, 7)");
    open();
    // UserID (9 before 10), last logon, last logon failure (by time),
    // failures (2 before 10), each ascending at its first click.
    const std::pair<int, QStringList> ascending[] = {{2, {"K9", "K10", "K11"}},
                                                     {5, {"K4", "K2", "K3"}},
                                                     {8, {"K7", "K6", "K5"}},
                                                     {10, {"K6", "K5"}}};
    for (const auto& [column, expected] : ascending) {
        SCOPED_TRACE(column);
        clickHeader(lv(), column);
        QStringList order = keys(lv());
        for (qsizetype k = 1; k < expected.size(); ++k)
            EXPECT_LT(order.indexOf(expected[k - 1]), order.indexOf(expected[k]));
    }
}

// Row icons tell super users and inactive accounts. A modify reaches the
// database and its row is selected; a refused update is shown with its
// number, the editor comes back to settle the clash, and after it is
// cancelled, as after a refused new user, the list shows the database.
TEST_P(UsersView, RowIconsTellUserKindsAndModifiesReachTheDatabaseOrAreRefused) {
    int32_t id = addUser({.name = "pim", .password = "p"});
    const double now = platform::Now();
    const std::pair<int32_t, const char*> users[] = {
        {addUser({.name = "s1", .password = "p"}), "SuperUserActive"},
        {addUser({.name = "s2", .password = "p", .active = false}), "SuperUserInactive"},
        {addUser({.name = "u1", .password = "p", .security = 2, .expiry = now - 3}),
         "UserInactive"},
        {addUser({.name = "u2", .password = "p", .security = 2, .expiry = now + 30}), "UserActive"},
        {addUser({.name = "u3", .password = "p", .security = 0}), "UserActive"},
        {addUser({.name = "s3", .password = "p", .expiry = now - 1}), "SuperUserInactive"}};
    open();
    for (const auto& [userId, icon] : users)
        EXPECT_EQ(lv().smallIcon(row(userId)), icon) << userId;
    EXPECT_EQ(lv().count(), 8);
    EXPECT_EQ(lv().selectedItem(), row(users[5].first));
    const ListView::ListItem s1 = row(users[0].first);
    EXPECT_EQ(lv().subItem(s1, 1) + "|" + lv().subItem(s1, 2) + "|" + lv().subItem(s1, 3),
              QString("%1|First s1|Last s1").arg(users[0].first));
    save(id, "Pieter");
    EXPECT_EQ(lv().subItem(row(id), 2), "Pieter");
    EXPECT_EQ(lv().selectedItem(), row(id));
    EXPECT_EQ(firstnameInDatabase(id), "Pieter");
    // The table was fetched again: a second modify works on fresh originals.
    save(id, "Piet");
    EXPECT_EQ(firstnameInDatabase(id), "Piet");

    // Someone else changes the same field after we read it; the editor
    // comes back to settle it, and is cancelled.
    sql("UPDATE Users SET Firstname = 'Other' WHERE UserID = " + std::to_string(id));
    boxes->answer(platform::OK);
    whenBack(&MyGlobal::frmUserInstance(),
             [] { QTest::keyClick(&MyGlobal::frmUserInstance(), Qt::Key_Escape); });
    save(id, "Mine");
    EXPECT_TRUE(cameBack());
    EXPECT_TRUE(boxes->lastPrompt().startsWith(
        QString("Batch update Kestlogon.UpdateRS failed with error %1: \r\n").arg(err::kConflict)))
        << boxes->lastPrompt().toStdString();
    EXPECT_EQ(firstnameInDatabase(id), "Other");
    EXPECT_EQ(lv().subItem(row(id), 2), "Other");
    // A second "pim" is refused: no row stands for a user the database lacks.
    const int rows = lv().count();
    boxes->answer(platform::OK);
    save(0, "pim");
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
    save(id, "Samuel");
    EXPECT_TRUE(
        boxes->lastPrompt().startsWith("Batch update Kestlogon.UpdateRS failed with error "))
        << boxes->lastPrompt().toStdString();
    EXPECT_EQ(pending(MyGlobal::rsUsers), 1);  // still modified, not refetched over
}

// The logon reaches the service, the program's object does not.
TEST_P(UsersViewOverTheNetwork, TablesThatCannotBeReadEndTheLoadWithAMessage) {
    platform::SaveSetting("Talvane", "Database", "Server01", "127.0.0.1:1");
    MyGlobal::LogonDBInstance().setObjectCreator(
        [server = serverName()](const std::string& progId, const std::string&) {
            return CreateObject(progId, server);
        });
    boxes->answer(platform::OK);
    boxes->answer(platform::OK);
    EXPECT_EQ(load(), frmAdmin::LoadResult::Failed);
    ASSERT_EQ(boxes->shown().size(), 2u);
    expectBox(1, "ReadData: error -1016 reading the table \"Users\"\r\n", platform::mb::Critical,
              "Kestadminister", true);
    EXPECT_FALSE(window->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Modes, UsersView, GuiModes(), modeName);
INSTANTIATE_TEST_SUITE_P(Modes, UsersViewOverTheNetwork, testing::Values(Mode::Remote), modeName);

class OptionsView : public AdminFixture {
protected:
    // Options 1 to 4 of our own in an otherwise empty table: a value, an
    // empty value, a Null value, and a Null item and category; the tab shown.
    void openOnFour() {
        sql("DELETE FROM Options");
        sql("INSERT INTO Options (OptionID, Item, Category, Value) VALUES "
            "(1, 'CompanyName', 'General', 'Northwind'), (2, 'Motto', 'General', ''), "
            "(3, 'Banner', 'Logon', NULL), (4, NULL, NULL, 'orphan')");
        ASSERT_NO_FATAL_FAILURE(open());
        ASSERT_NO_FATAL_FAILURE(showTab(1));
    }
    ListView& lv() { return *window->lvOptions; }
    ListView::ListItem row(int32_t id) { return AdminFixture::row(lv(), id); }
    frmOption& editor() { return MyGlobal::frmOptionInstance(); }
    QLineEdit* box(const char* name) { return editor().findChild<QLineEdit*>(name); }
    void save() { click(in(&editor(), "Commands0")); }
    void edit(const std::function<void()>& show, const std::function<void()>& script) {
        whileModal(&editor(), script, show);
    }
    // "<Item>|<Category>|<Value>" as the database holds it, "NULL" for a Null.
    std::string stored(int64_t id) {
        return text(
            "SELECT COALESCE(Item, 'NULL') || '|' || COALESCE(Category, 'NULL') || '|' "
            "|| COALESCE(Value, 'NULL') FROM Options WHERE OptionID = " +
            std::to_string(id));
    }
};

TEST_P(OptionsView, RowsTellEmptyValuesByIconModifiesWriteTrimmedTextsAndRefusalsShowTheStored) {
    ASSERT_NO_FATAL_FAILURE(openOnFour());
    ASSERT_EQ(lv().count(), 4);
    // A Null value is not an empty one.
    for (auto [id, icon] : {std::pair{1, "Option"}, {2, "OptionBlank"}, {3, "Option"}})
        EXPECT_EQ(lv().smallIcon(row(id)), icon) << id;
    EXPECT_EQ(lv().text(row(4)), "");

    edit([&] { doubleClick(lv(), row(1)); },
         [&] {
             EXPECT_EQ(editor().windowTitle(), "Modifying option");
             // Focus in the value, all of it selected, so typing replaces it.
             EXPECT_EQ(QApplication::focusWidget(), box("txtValue"));
             EXPECT_EQ(box("txtValue")->selectedText(), "Northwind");
             typeText(box("txtValue"), "  Northwind Consulting  ");
             type(box("txtCategory"), " Company ");
             QTest::keyClick(box("txtCategory"), Qt::Key_Return);  // Enter presses Save
         });
    EXPECT_EQ(stored(1), "CompanyName|Company|Northwind Consulting");
    EXPECT_EQ(lv().subItem(row(1), 2), "Company");
    // Changed by someone else meanwhile: while the refusal is shown the row
    // still holds the value stored, afterwards the other's.
    sql("UPDATE Options SET Value = 'Theirs' WHERE OptionID = 1");
    boxes->answer(platform::OK,
                  [&] { EXPECT_EQ(lv().subItem(row(1), 3), "Northwind Consulting"); });
    edit([&] { doubleClick(lv(), row(1)); },
         [&] {
             type(box("txtValue"), "Mine");
             save();
         });
    EXPECT_EQ(lv().subItem(row(1), 3), "Theirs");

    // A Null value, and a Null item and category, open empty; an empty
    // value saved turns the row's icon to the blank one.
    for (int32_t id : {3, 4}) {
        lv().setSelectedItem(row(id));
        edit([&] { window->Toolbar1_ButtonClick("open"); }, [&] {  // keys ignore case
            EXPECT_EQ(box(id == 3 ? "txtValue" : "txtItem")->text(), "");
            if (id == 4) {
                EXPECT_EQ(box("txtCategory")->text(), "");
                typeText(box("txtItem"), "Orphan");
                typeText(box("txtCategory"), "Misc");
            }
            save();
        });
    }
    EXPECT_EQ(stored(3), "Banner|Logon|");
    EXPECT_EQ(lv().smallIcon(row(3)), "OptionBlank");
    EXPECT_EQ(stored(4), "Orphan|Misc|orphan");
}

TEST_P(OptionsView, AddingAsksForItemThenCategoryAndStoresAnEmptyValue) {
    ASSERT_NO_FATAL_FAILURE(openOnFour());
    edit([&] { window->Toolbar1_ButtonClick("New"); },
         [&] {
             EXPECT_EQ(editor().windowTitle(), "New option");
             EXPECT_EQ(QApplication::focusWidget(), box("txtItem"));
             boxes->answer(platform::OK);
             save();  // both blank: the item first
             EXPECT_EQ(QApplication::focusWidget(), box("txtItem"));
             typeText(box("txtItem"), "  Theme ");
             boxes->answer(platform::OK);
             typeText(box("txtCategory"), "   ");  // blanks alone are no category
             save();
             EXPECT_EQ(QApplication::focusWidget(), box("txtCategory"));
             typeText(box("txtCategory"), "Look");
             save();
         });
    ASSERT_EQ(boxes->shown().size(), 2u);
    expectBox(0, "You can not have a blank item field",
              platform::mb::Critical | platform::mb::OKOnly);
    EXPECT_EQ(boxes->shown()[1].prompt, "You can not have a blank category field");

    const int64_t id = scalar("SELECT OptionID FROM Options WHERE Item = 'Theme'");
    EXPECT_EQ(stored(id), "Theme|Look|");
    auto added = row(static_cast<int32_t>(id));
    ASSERT_NE(added, ListView::kNoItem);
    EXPECT_EQ(lv().selectedItem(), added);
    EXPECT_EQ(lv().smallIcon(added), "OptionBlank");
    EXPECT_EQ(pending(MyGlobal::rsOptions), 0);
}

// A Save that carried over would write the changed option or add the new
// one through the tab; the database and the batch tell.
TEST_P(OptionsView, CancelEscapeAndTheCloseBoxLeaveEverythingAsItWasAfterAnEarlierSave) {
    ASSERT_NO_FATAL_FAILURE(openOnFour());
    const std::pair<const char*, std::function<void()>> ways[] = {
        {"Cancel", [&] { click(in(&editor(), "Commands1")); }},
        {"Esc", [&] { QTest::keyClick(box("txtValue"), Qt::Key_Escape); }},
        {"the close box", [&] { editor().close(); }}};
    for (const auto& [way, leave] : ways) {
        SCOPED_TRACE(way);
        // A Save of another option first, through the tab as a user does it.
        lv().setSelectedItem(row(2));
        edit([&] { window->Toolbar1_ButtonClick("Open"); }, [&] { save(); });
        edit([&] { doubleClick(lv(), row(1)); },
             [&] {
                 typeText(box("txtValue"), "changed");
                 type(box("txtItem"), "Other");
                 leave();
             });
        edit([&] { window->Toolbar1_ButtonClick("New"); },
             [&] {
                 typeText(box("txtItem"), "Never");
                 typeText(box("txtCategory"), "Stored");
                 leave();
             });
        EXPECT_EQ(lv().text(row(1)), "CompanyName");
        EXPECT_EQ(pending(MyGlobal::rsOptions), 0);
        EXPECT_EQ(stored(1), "CompanyName|General|Northwind");
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM Options"), 4);
    }
}

// A text the field cannot take (a database whose Value is a number) writes
// no part of the record: nothing goes out with the next batch.
TEST_P(OptionsView, AValueTheFieldCannotTakeLeavesTheRecordsetAsItWas) {
    ASSERT_NO_FATAL_FAILURE(open());
    std::vector<FieldDef> fields = MyGlobal::rsOptions->fieldDefs();
    for (FieldDef& f : fields)
        if (f.name == "Value")
            f.type = ValueType::Integer;
    auto numeric = std::make_shared<Recordset>(fields);
    numeric->appendRecord();
    int c = 0;
    for (const Value& v : {Value(int32_t{7}), Value("Retries"), Value("Net"), Value(int32_t{3})})
        numeric->cellRef(0, c++) = v;
    MyGlobal::rsOptions = numeric;
    for (bool adding : {false, true}) {
        SCOPED_TRACE(adding ? "adding" : "modifying");
        numeric->MoveFirst();
        bool saved = true;
        boxes->answer(platform::OK);
        edit([&] { saved = adding ? editor().AddNew() : editor().Modify(); },
             [&] {
                 type(box("txtItem"), "Changed");
                 type(box("txtCategory"), "Net");
                 type(box("txtValue"), "many");
                 save();
             });
        EXPECT_FALSE(saved);
        EXPECT_TRUE(boxes->lastPrompt().startsWith("The option was not saved"));
        EXPECT_EQ(numeric->RecordCount(), 1);
        EXPECT_EQ(pending(numeric), 0);
        numeric->MoveFirst();
        EXPECT_EQ(numeric->Fields("Item").Value().toText(), "Retries");
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, OptionsView, GuiModes(), modeName);

}  // namespace
}  // namespace kest::test
