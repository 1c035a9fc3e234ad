// The Options tab and the option editor: rows and icons, modify, add, the
// blank-field messages and the three ways of cancelling.

#include <QPushButton>

#include "admin/AdminFixture.h"
#include "editors/frmOption.h"

namespace kest::test {
namespace {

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
    void edit(const std::function<void()>& script, const std::function<void()>& show) {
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

TEST_P(OptionsView, RowsTellEmptyValuesByIconAndModifyingWritesTrimmedTexts) {
    ASSERT_NO_FATAL_FAILURE(openOnFour());
    RecordsetPtr before = MyGlobal::rsOptions;
    ASSERT_EQ(lv().count(), 4);
    EXPECT_EQ(lv().text(row(1)), "CompanyName");
    EXPECT_EQ(lv().subItem(row(1), 3), "Northwind");
    EXPECT_EQ(lv().smallIcon(row(1)), "Option");
    EXPECT_EQ(lv().smallIcon(row(2)), "OptionBlank");
    EXPECT_EQ(lv().smallIcon(row(3)), "Option");  // a Null value is not an empty one
    EXPECT_EQ(lv().text(row(4)), "");

    edit(
        [&] {
            EXPECT_EQ(editor().windowTitle(), "Modifying option");
            // Focus in the value, all of it selected, so typing replaces it.
            EXPECT_EQ(QApplication::focusWidget(), box("txtValue"));
            EXPECT_EQ(box("txtValue")->selectedText(), "Northwind");
            typeText(box("txtValue"), "  Northwind Consulting  ");
            type(box("txtCategory"), " Company ");
            QTest::keyClick(box("txtCategory"), Qt::Key_Return);  // Enter presses Save
        },
        [&] { doubleClick(lv(), row(1)); });
    EXPECT_EQ(stored(1), "CompanyName|Company|Northwind Consulting");
    EXPECT_EQ(lv().subItem(row(1), 2), "Company");
    EXPECT_EQ(MyGlobal::rsOptions, before);
    EXPECT_EQ(pending(MyGlobal::rsOptions), 0);
    // Giving the empty option a value changes its icon in the same row.
    edit(
        [&] {
            typeText(box("txtValue"), "Work together");
            save();
        },
        [&] { doubleClick(lv(), row(2)); });
    EXPECT_EQ(lv().smallIcon(row(2)), "Option");
    EXPECT_EQ(lv().subItem(row(2), 3), "Work together");
    EXPECT_EQ(stored(2), "Motto|General|Work together");

    // A Null value and a Null item open empty; the item must be filled in.
    for (int32_t id : {3, 4}) {
        lv().setSelectedItem(row(id));
        if (id == 4)
            boxes->answer(platform::OK);
        edit(
            [&] {
                EXPECT_EQ(box(id == 3 ? "txtValue" : "txtItem")->text(), "");
                save();
                if (id == 4) {
                    typeText(box("txtItem"), "Orphan");
                    typeText(box("txtCategory"), "Misc");
                    save();
                }
            },
            [&] { window->Toolbar1_ButtonClick("open"); });  // keys ignore case
    }
    EXPECT_EQ(stored(3), "Banner|Logon|");
    EXPECT_EQ(lv().smallIcon(row(3)), "OptionBlank");
    EXPECT_EQ(stored(4), "Orphan|Misc|orphan");
    EXPECT_EQ(boxes->lastPrompt(), "You can not have a blank item field");
}

TEST_P(OptionsView, AddingAsksForItemThenCategoryAndStoresAnEmptyValue) {
    ASSERT_NO_FATAL_FAILURE(openOnFour());
    RecordsetPtr before = MyGlobal::rsOptions;
    edit(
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
        },
        [&] { window->Toolbar1_ButtonClick("New"); });
    ASSERT_EQ(boxes->shown().size(), 2u);
    EXPECT_EQ(boxes->shown()[0].prompt, "You can not have a blank item field");
    EXPECT_EQ(boxes->shown()[0].style, platform::mb::Critical | platform::mb::OKOnly);
    EXPECT_EQ(boxes->shown()[1].prompt, "You can not have a blank category field");

    const int64_t id = scalar("SELECT OptionID FROM Options WHERE Item = 'Theme'");
    EXPECT_GT(id, 4);
    EXPECT_EQ(stored(id), "Theme|Look|");
    auto added = row(static_cast<int32_t>(id));
    ASSERT_NE(added, ListView::kNoItem);
    EXPECT_EQ(lv().selectedItem(), added);
    EXPECT_EQ(lv().smallIcon(added), "OptionBlank");
    // The added record came back from the database in a new recordset.
    EXPECT_NE(MyGlobal::rsOptions, before);
    EXPECT_EQ(MyGlobal::rsOptions->RecordCount(), 5);
    EXPECT_EQ(pending(MyGlobal::rsOptions), 0);
}

TEST_P(OptionsView, CancelEscapeAndTheCloseBoxLeaveEverythingAsItWasAfterAnEarlierSave) {
    ASSERT_NO_FATAL_FAILURE(openOnFour());
    RecordsetPtr before = MyGlobal::rsOptions;
    const std::pair<const char*, std::function<void()>> ways[] = {
        {"Cancel", [&] { click(in(&editor(), "Commands1")); }},
        {"Esc", [&] { QTest::keyClick(box("txtValue"), Qt::Key_Escape); }},
        {"the close box", [&] { editor().close(); }}};
    for (const auto& [way, leave] : ways) {
        SCOPED_TRACE(way);
        // A Save of another option first, through the tab as a user does it.
        lv().setSelectedItem(row(2));
        edit([&] { save(); }, [&] { window->Toolbar1_ButtonClick("Open"); });
        MyGlobal::rsOptions->MoveFirst();
        MyGlobal::rsOptions->Find("OptionID = 1");
        bool saved = true, added = true;
        edit(
            [&] {
                typeText(box("txtValue"), "changed");
                type(box("txtItem"), "Other");
                leave();
            },
            [&] { saved = editor().Modify(); });
        EXPECT_EQ(MyGlobal::rsOptions->Fields("Item").Value().toText(), "CompanyName");
        EXPECT_EQ(MyGlobal::rsOptions->Fields("Value").Value().toText(), "Northwind");
        edit(
            [&] {
                typeText(box("txtItem"), "Never");
                typeText(box("txtCategory"), "Stored");
                leave();
            },
            [&] { added = editor().AddNew(); });
        EXPECT_FALSE(saved || added);
        EXPECT_EQ(MyGlobal::rsOptions->RecordCount(), 4);
        EXPECT_EQ(pending(MyGlobal::rsOptions), 0);
    }
    EXPECT_EQ(MyGlobal::rsOptions, before);
    EXPECT_EQ(stored(1), "CompanyName|General|Northwind");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Options"), 4);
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
    const Value cells[] = {Value(int32_t{7}), Value("Retries"), Value("Net"), Value(int32_t{3})};
    for (int c = 0; c < 4; ++c)
        numeric->cellRef(0, c) = cells[c];
    MyGlobal::rsOptions = numeric;
    for (bool adding : {false, true}) {
        SCOPED_TRACE(adding ? "adding" : "modifying");
        numeric->MoveFirst();
        bool saved = true;
        boxes->answer(platform::OK);
        edit(
            [&] {
                type(box("txtItem"), "Changed");
                type(box("txtCategory"), "Net");
                type(box("txtValue"), "many");
                save();
            },
            [&] { saved = adding ? editor().AddNew() : editor().Modify(); });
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
