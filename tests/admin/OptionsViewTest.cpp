// The Options tab and the option editor: rows and icons, modify, add, delete,
// the blank-field messages and the three ways of cancelling.

#include <QPushButton>
#include <QTabBar>

#include "admin/AdminFixture.h"
#include "editors/frmOption.h"

namespace kest::test {
namespace {

class OptionsView : public AdminFixture {
protected:
    // Options 1 to 4 of our own in an otherwise empty table: a value, an
    // empty value, a Null value, and a Null item and category.
    void plantFour() {
        Status cleared = direct()->execute("DELETE FROM Options");
        ASSERT_TRUE(cleared.ok());
        const char* rows[] = {"(1, 'CompanyName', 'General', 'Northwind')",
                              "(2, 'Motto', 'General', '')", "(3, 'Banner', 'Logon', NULL)",
                              "(4, NULL, NULL, 'orphan')"};
        for (const char* r : rows) {
            Status done = direct()->execute(
                std::string("INSERT INTO Options (OptionID, Item, Category, Value) VALUES ") + r);
            ASSERT_TRUE(done.ok()) << done.error().description;
        }
    }
    platform::ListView& lv() { return *window->lvOptions; }
    platform::ListView::ListItem row(int32_t id) { return lv().findKey(QString("K%1").arg(id)); }
    frmOption& editor() { return MyGlobal::frmOptionInstance(); }
    QLineEdit* box(const char* name) { return editor().findChild<QLineEdit*>(name); }
    QPushButton* button(int index) {
        return editor().findChild<QPushButton*>(QString("Commands%1").arg(index));
    }
    void replaceText(const char* name, const QString& text) {
        box(name)->selectAll();
        QTest::keyClick(box(name), Qt::Key_Delete);
        typeText(box(name), text);
    }
    // "<Item>|<Category>|<Value>" as the database holds it, "NULL" for a Null.
    std::string stored(int32_t id) {
        auto out = [&](const char* field) {
            std::string sql =
                "SELECT COUNT(*) FROM Options WHERE OptionID = " + std::to_string(id) + " AND " +
                field + " IS NULL";
            if (scalar(sql) == 1)
                return std::string("NULL");
            auto bo = object();
            std::string db = dsn_;
            auto options = bo->GetTable(db, "Options");
            if (!options.ok())
                return std::string("(error)");
            options.value()->Find("OptionID = " + std::to_string(id));
            if (options.value()->AbsolutePosition() <= 0)
                return std::string("(missing)");
            return options.value()->Fields(field).Value().toText();
        };
        return out("Item") + "|" + out("Category") + "|" + out("Value");
    }
    int pending() {
        RecordsetPtr rs = MyGlobal::rsOptions;
        rs->SetFilter(1);
        int n = rs->RecordCount();
        rs->SetFilter(0);
        return n;
    }
};

TEST_P(OptionsView, RowsShowTheirTextsAndTellEmptyValuesByIcon) {
    plantFour();
    open();
    ASSERT_NO_FATAL_FAILURE(showTab(1));
    ASSERT_EQ(lv().count(), 4);
    auto one = row(1);
    EXPECT_EQ(lv().text(one), "CompanyName");
    EXPECT_EQ(lv().subItem(one, 1), "1");
    EXPECT_EQ(lv().subItem(one, 2), "General");
    EXPECT_EQ(lv().subItem(one, 3), "Northwind");
    EXPECT_EQ(lv().subItem(one, 4), "0000000001");
    EXPECT_EQ(lv().smallIcon(one), "Option");
    EXPECT_EQ(lv().smallIcon(row(2)), "OptionBlank");
    EXPECT_EQ(lv().smallIcon(row(3)), "Option");  // a Null value is not an empty one
    EXPECT_EQ(lv().text(row(4)), "");
    screenshot(window.get(), "admin-options");

    // Giving the empty option a value changes its icon in the same row.
    whileModal(
        &editor(),
        [&] {
            typeText(box("txtValue"), "Work together");
            QTest::mouseClick(button(0), Qt::LeftButton);
        },
        [&] { doubleClick(lv(), row(2)); });
    EXPECT_EQ(lv().smallIcon(row(2)), "Option");
    EXPECT_EQ(lv().subItem(row(2), 3), "Work together");
    EXPECT_EQ(stored(2), "Motto|General|Work together");
}

TEST_P(OptionsView, ModifyingWritesTrimmedTextsAndKeepsTheRecordset) {
    plantFour();
    open();
    ASSERT_NO_FATAL_FAILURE(showTab(1));
    RecordsetPtr before = MyGlobal::rsOptions;
    whileModal(
        &editor(),
        [&] {
            EXPECT_EQ(editor().windowTitle(), "Modifying option");
            // Focus in the value, all of it selected, so typing replaces it.
            EXPECT_EQ(QApplication::focusWidget(), box("txtValue"));
            EXPECT_EQ(box("txtValue")->selectedText(), "Northwind");
            typeText(box("txtValue"), "  Northwind Consulting  ");
            replaceText("txtCategory", " Company ");
            QTest::keyClick(box("txtCategory"), Qt::Key_Return);  // Enter presses Save
        },
        [&] { doubleClick(lv(), row(1)); });
    EXPECT_EQ(stored(1), "CompanyName|Company|Northwind Consulting");
    EXPECT_EQ(lv().subItem(row(1), 2), "Company");
    EXPECT_EQ(MyGlobal::rsOptions, before);
    EXPECT_EQ(pending(), 0);

    // A Null value opens empty and is stored as "" when saved unchanged.
    lv().setSelectedItem(row(3));
    whileModal(
        &editor(),
        [&] {
            EXPECT_EQ(box("txtValue")->text(), "");
            QTest::mouseClick(button(0), Qt::LeftButton);
        },
        [&] { window->Toolbar1_ButtonClick("open"); });  // keys ignore case
    EXPECT_EQ(stored(3), "Banner|Logon|");
    EXPECT_EQ(lv().smallIcon(row(3)), "OptionBlank");
}

TEST_P(OptionsView, ANullItemAndCategoryOpenEmptyAndMustBeFilledIn) {
    plantFour();
    open();
    ASSERT_NO_FATAL_FAILURE(showTab(1));
    lv().setSelectedItem(row(4));
    whileModal(
        &editor(),
        [&] {
            EXPECT_EQ(box("txtItem")->text(), "");
            EXPECT_EQ(box("txtCategory")->text(), "");
            EXPECT_EQ(box("txtValue")->text(), "orphan");
            boxes->answer(platform::OK);
            QTest::mouseClick(button(0), Qt::LeftButton);
            typeText(box("txtItem"), "Orphan");
            typeText(box("txtCategory"), "Misc");
            QTest::mouseClick(button(0), Qt::LeftButton);
        },
        [&] { window->ModifySelectedOption(); });
    ASSERT_EQ(boxes->shown().size(), 1u);
    EXPECT_EQ(boxes->shown()[0].prompt, "You can not have a blank item field");
    EXPECT_EQ(stored(4), "Orphan|Misc|orphan");
}

TEST_P(OptionsView, AddingAsksForItemThenCategoryAndStoresAnEmptyValue) {
    plantFour();
    open();
    ASSERT_NO_FATAL_FAILURE(showTab(1));
    RecordsetPtr before = MyGlobal::rsOptions;
    whileModal(
        &editor(),
        [&] {
            EXPECT_EQ(editor().windowTitle(), "New option");
            EXPECT_EQ(QApplication::focusWidget(), box("txtItem"));
            EXPECT_EQ(box("txtItem")->text(), "");
            boxes->answer(platform::OK);
            QTest::mouseClick(button(0), Qt::LeftButton);  // both blank: the item first
            EXPECT_EQ(QApplication::focusWidget(), box("txtItem"));
            typeText(box("txtItem"), "  Theme ");
            boxes->answer(platform::OK);
            typeText(box("txtCategory"), "   ");  // blanks alone are no category
            QTest::mouseClick(button(0), Qt::LeftButton);
            EXPECT_EQ(QApplication::focusWidget(), box("txtCategory"));
            typeText(box("txtCategory"), "Look");
            QTest::mouseClick(button(0), Qt::LeftButton);
        },
        [&] { window->Toolbar1_ButtonClick("New"); });
    ASSERT_EQ(boxes->shown().size(), 2u);
    EXPECT_EQ(boxes->shown()[0].prompt, "You can not have a blank item field");
    EXPECT_EQ(boxes->shown()[0].style, platform::mb::Critical | platform::mb::OKOnly);
    EXPECT_EQ(boxes->shown()[1].prompt, "You can not have a blank category field");

    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Options"), 5);
    int64_t id = scalar("SELECT OptionID FROM Options WHERE Item = 'Theme'");
    EXPECT_GT(id, 4);
    EXPECT_EQ(stored(static_cast<int32_t>(id)), "Theme|Look|");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Options WHERE Item = 'Theme' AND Value = ''"), 1);
    auto added = row(static_cast<int32_t>(id));
    ASSERT_NE(added, platform::ListView::kNoItem);
    EXPECT_EQ(lv().selectedItem(), added);
    EXPECT_EQ(lv().smallIcon(added), "OptionBlank");
    // The added record came back from the database in a new recordset.
    EXPECT_NE(MyGlobal::rsOptions, before);
    EXPECT_EQ(MyGlobal::rsOptions->RecordCount(), 5);
    EXPECT_EQ(pending(), 0);
}

TEST_P(OptionsView, CancelEscapeAndTheCloseBoxLeaveEverythingAsItWasAfterAnEarlierSave) {
    plantFour();
    open();
    ASSERT_NO_FATAL_FAILURE(showTab(1));
    RecordsetPtr before = MyGlobal::rsOptions;
    const std::function<void()> ways[] = {[&] { QTest::mouseClick(button(1), Qt::LeftButton); },
                                          [&] { QTest::keyClick(box("txtValue"), Qt::Key_Escape); },
                                          [&] { editor().close(); }};
    for (const auto& leave : ways) {
        // A Save of another option first, through the tab as a user does it.
        lv().setSelectedItem(row(2));
        whileModal(
            &editor(), [&] { QTest::mouseClick(button(0), Qt::LeftButton); },
            [&] { window->Toolbar1_ButtonClick("Open"); });
        MyGlobal::rsOptions->MoveFirst();
        MyGlobal::rsOptions->Find("OptionID = 1");
        bool saved = true;
        whileModal(
            &editor(),
            [&] {
                typeText(box("txtValue"), "changed");
                replaceText("txtItem", "Other");
                leave();
            },
            [&] { saved = editor().Modify(); });
        EXPECT_FALSE(saved);
        EXPECT_EQ(MyGlobal::rsOptions->Fields("Item").Value().toText(), "CompanyName");
        EXPECT_EQ(MyGlobal::rsOptions->Fields("Value").Value().toText(), "Northwind");
        EXPECT_EQ(pending(), 0);

        bool added = true;
        int countBefore = MyGlobal::rsOptions->RecordCount();
        whileModal(
            &editor(),
            [&] {
                typeText(box("txtItem"), "Never");
                typeText(box("txtCategory"), "Stored");
                leave();
            },
            [&] { added = editor().AddNew(); });
        EXPECT_FALSE(added);
        EXPECT_EQ(MyGlobal::rsOptions->RecordCount(), countBefore);
        EXPECT_EQ(pending(), 0);
    }
    EXPECT_EQ(MyGlobal::rsOptions, before);
    EXPECT_EQ(stored(1), "CompanyName|General|Northwind");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Options"), 4);
}

// A text the field cannot take (a database whose Value is a number) writes
// no part of the record: nothing goes out with the next batch.
TEST_P(OptionsView, AValueTheFieldCannotTakeLeavesTheRecordsetAsItWas) {
    open();
    std::vector<FieldDef> fields = MyGlobal::rsOptions->fieldDefs();
    for (FieldDef& f : fields)
        if (f.name == "Value")
            f.type = ValueType::Integer;
    auto numeric = std::make_shared<Recordset>(fields);
    numeric->appendRecord();
    const Value cells[] = {Value(int32_t{7}), Value("Retries"), Value("Net"), Value(int32_t{3})};
    for (int c = 0; c < 4; ++c)
        numeric->cellRef(0, c) = cells[c];
    MyGlobal::rsOptions = numeric;
    for (bool adding : {false, true}) {
        numeric->MoveFirst();
        bool saved = true;
        boxes->answer(platform::OK);
        whileModal(
            &editor(),
            [&] {
                replaceText("txtItem", "Changed");
                replaceText("txtCategory", "Net");
                replaceText("txtValue", "many");
                QTest::mouseClick(button(0), Qt::LeftButton);
            },
            [&] { saved = adding ? editor().AddNew() : editor().Modify(); });
        EXPECT_FALSE(saved);
        EXPECT_TRUE(boxes->lastPrompt().startsWith("The option was not saved"));
        EXPECT_EQ(numeric->RecordCount(), 1);
        EXPECT_EQ(pending(), 0);
        numeric->MoveFirst();
        EXPECT_EQ(numeric->Fields("Item").Value().toText(), "Retries");
    }
}

TEST_P(OptionsView, DeletingAsksAndNoKeepsTheOption) {
    plantFour();
    open();
    ASSERT_NO_FATAL_FAILURE(showTab(1));
    RecordsetPtr before = MyGlobal::rsOptions;
    lv().setSelectedItem(row(2));
    boxes->answer(platform::No);
    window->Toolbar1_ButtonClick("Delete");
    ASSERT_EQ(boxes->shown().size(), 1u);
    EXPECT_EQ(boxes->shown()[0].prompt, "Are you sure you want to delete option 'Motto'");
    EXPECT_EQ(boxes->shown()[0].style,
              platform::mb::Question | platform::mb::YesNo | platform::mb::DefaultButton1);
    EXPECT_NE(row(2), platform::ListView::kNoItem);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Options WHERE OptionID = 2"), 1);

    boxes->answer(platform::Yes);
    window->Toolbar1_ButtonClick("Delete");
    EXPECT_EQ(row(2), platform::ListView::kNoItem);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Options WHERE OptionID = 2"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Options"), 3);
    EXPECT_EQ(MyGlobal::rsOptions, before);
    EXPECT_EQ(pending(), 0);

    // Nothing selected: Open and Delete do nothing.
    lv().clearSelection();
    expectNoModal([&] {
        window->Toolbar1_ButtonClick("Open");
        window->Toolbar1_ButtonClick("Delete");
    });
}

INSTANTIATE_TEST_SUITE_P(Modes, OptionsView, GuiModes(), modeName);

}  // namespace
}  // namespace kest::test
