// The list editor on "ListGroups" of a real service: adding, deleting,
// renaming, ticking, Undo, the permissions and closing, each checked against
// what the database holds after Save.

#include <QAction>
#include <QApplication>
#include <QToolBar>
#include <QToolButton>
#include <map>

#include "admin/AdminFixture.h"
#include "editors/frmList.h"

namespace kest::test {
namespace {

using platform::ListView;

struct Perms {
    bool add = true, change = true, del = true;
};

class ListEditor : public AdminFixture {
protected:
    void SetUp() override {
        AdminFixture::SetUp();
        if (HasFatalFailure())
            return;
        plantFive();
        ASSERT_NO_FATAL_FAILURE(open());
    }

    // Items 1 to 5, the fourth inactive.
    void plantFive() {
        ASSERT_TRUE(direct()->execute("DELETE FROM ListGroups").ok());
        const char* rows[] = {"(1, 'Alpha', 1)", "(2, 'Bravo', 1)", "(3, 'Charlie', 1)",
                              "(4, 'Delta', 0)", "(5, 'Echo', 1)"};
        for (const char* r : rows)
            plant(r);
    }
    void plant(const char* row) {
        Status done = direct()->execute(
            std::string("INSERT INTO ListGroups (GroupID, Name, Active) VALUES ") + row);
        ASSERT_TRUE(done.ok()) << done.error().description;
    }

    frmList& editor() { return MyGlobal::frmListInstance(); }
    ListView& lv() { return *editor().lvList; }
    ListView::ListItem row(const QString& key) { return lv().findKey(key); }

    // Opens the editor on ListGroups and runs `script` while it is up; the
    // script must close it (Save, or a close that is not refused).
    void edit(const std::function<void()>& script, Perms perms = {}) {
        whileModal(&editor(), script, [&] {
            QString name = "ListGroups";
            editor().ShowList(name, perms.add, perms.change, perms.del);
        });
    }

    void press(const char* key) {
        QAction* action = editor().toolbarButton(key);
        ASSERT_NE(action, nullptr) << key;
        auto* toolbar = editor().findChild<QToolBar*>("Toolbar1");
        QWidget* button = toolbar->widgetForAction(action);
        ASSERT_NE(button, nullptr) << key;
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    }
    bool enabled(const char* key) { return editor().toolbarButton(key)->isEnabled(); }

    QRect rectOf(ListView::ListItem item) {
        QModelIndex index = lv().model()->index(lv().positionOf(item), 0);
        lv().scrollTo(index);
        return lv().visualRect(index);
    }
    void clickName(ListView::ListItem item) {
        QRect r = rectOf(item);
        QTest::mouseClick(lv().viewport(), Qt::LeftButton, {},
                          QPoint(r.center().x(), r.center().y()));
    }
    void clickCheckBox(ListView::ListItem item) {
        QRect r = rectOf(item);
        for (int x = r.left(); x < r.left() + 40; ++x) {
            QPoint p(x, r.center().y());
            if (lv().onCheckBox(p)) {
                QTest::mouseClick(lv().viewport(), Qt::LeftButton, {}, p);
                return;
            }
        }
        ADD_FAILURE() << "no check box found";
    }
    void key(int k, Qt::KeyboardModifiers modifiers = {}) {
        QTest::keyClick(&lv(), static_cast<Qt::Key>(k), modifiers);
    }
    // The in-place editor of the row being renamed.
    QLineEdit* nameEditor() {
        if (auto* e = qobject_cast<QLineEdit*>(QApplication::focusWidget()))
            if (lv().viewport()->isAncestorOf(e))
                return e;
        for (QLineEdit* e : lv().viewport()->findChildren<QLineEdit*>())
            if (e->isVisible())
                return e;
        return nullptr;
    }
    // Types over the text of the edit in progress; Return commits it.
    void typeName(const QString& text, bool commit = true) {
        QLineEdit* e = nameEditor();
        ASSERT_NE(e, nullptr) << "no edit in progress";
        e->selectAll();
        QTest::keyClick(e, Qt::Key_Delete);
        QTest::keyClicks(e, text);
        if (commit)
            QTest::keyClick(e, Qt::Key_Return);
        QApplication::processEvents();
    }
    // A first click selects the row, a second one on it starts the rename.
    void rename(ListView::ListItem item, const QString& text) {
        clickName(item);
        if (!lv().labelEditing())
            clickName(item);
        ASSERT_TRUE(lv().labelEditing());
        ASSERT_NO_FATAL_FAILURE(typeName(text));
    }
    void closeBox() { editor().close(); }

    // "<id> <Name> <+|->" per record in key order, "NULL" for a Null.
    std::string stored() {
        std::string out;
        Status read = direct()->query(
            "SELECT GroupID, Name, Active FROM ListGroups ORDER BY GroupID", {},
            [&](const RowView& r) {
                if (!out.empty())
                    out += "|";
                out += std::to_string(r.getInt(0)) + " " +
                       (r.isNull(1) ? std::string("NULL") : std::string(r.getText(1))) + " " +
                       (r.isNull(2)   ? "NULL"
                        : r.getInt(2) ? "+"
                                      : "-");
            });
        EXPECT_TRUE(read.ok()) << read.error().description;
        return out;
    }
    static constexpr const char* kFive = "1 Alpha +|2 Bravo +|3 Charlie +|4 Delta -|5 Echo +";
    // Keys of the rows in list order.
    std::string keys() {
        std::string out;
        for (int p = 0; p < lv().count(); ++p)
            out += (p ? " " : "") + lv().key(lv().itemAt(p)).toStdString();
        return out;
    }
};

// Delete and Save with nothing selected or changed must not touch the
// record without name or flag either.
TEST_P(ListEditor, LoadsTheRowsWithCaptionButtonsAndColumnAndSavesThemUnchanged) {
    plant("(6, NULL, NULL)");
    edit([&] {
        EXPECT_EQ(editor().windowTitle(), "List: ListGroups");
        EXPECT_EQ(keys(), "K1 K2 K3 K4 K5 K6");
        EXPECT_EQ(lv().columnText(1), "Listname");
        EXPECT_FALSE(lv().checked(row("K4")));
        EXPECT_TRUE(lv().checked(row("K5")));
        // A record without name or flag gets an empty, unticked row to mend.
        EXPECT_EQ(lv().text(row("K6")), "");
        EXPECT_FALSE(lv().checked(row("K6")));
        EXPECT_TRUE(enabled("Save") && enabled("AddNew") && enabled("Delete"));
        EXPECT_FALSE(enabled("Undo"));
        EXPECT_EQ(editor().toolbarButton("Undo")->toolTip(), "Undo last change");
        EXPECT_GE(lv().columnWidth(0), lv().width() - platform::twipsToPixelsX(60) - 1);
        lv().clearSelection();
        lv().setCurrentIndex(QModelIndex());
        key(Qt::Key_Backspace);
        editor().Toolbar1_ButtonClick("Delete");
        EXPECT_EQ(lv().count(), 6);
        EXPECT_FALSE(editor().changed());
        press("Save");
    });
    EXPECT_EQ(boxes->shown().size(), 0u);
    EXPECT_EQ(stored(), std::string(kFive) + "|6 NULL NULL");
}

TEST_P(ListEditor, TwoAddedItemsGetKeysOfTheirOwnAndTheTextsAndTicksOfTheirRows) {
    edit([&] {
        press("AddNew");
        ASSERT_TRUE(lv().labelEditing());
        EXPECT_EQ(lv().key(lv().selectedItem()), "N1");
        ASSERT_NO_FATAL_FAILURE(typeName("Foxtrot"));
        editor().Toolbar1_ButtonClick("ADDNEW");  // keys are compared ignoring case
        ASSERT_NO_FATAL_FAILURE(typeName("Golf"));
        clickCheckBox(row("N2"));
        EXPECT_EQ(keys(), "K1 K2 K3 K4 K5 N1 N2");
        EXPECT_EQ(lv().text(row("N1")), "Foxtrot");
        EXPECT_FALSE(lv().checked(row("N2")));
        press("Save");
    });
    std::string s = stored();
    EXPECT_EQ(s.substr(0, std::string(kFive).size()), kFive);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ListGroups"), 7);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ListGroups WHERE Name = 'Foxtrot' AND Active <> 0 "
                     "AND GroupID > 5"),
              1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ListGroups WHERE Name = 'Golf' AND Active = 0 "
                     "AND GroupID > 5"),
              1);

    // The numbering restarts at each opening.
    boxes->answer(platform::Yes);
    edit([&] {
        press("AddNew");
        EXPECT_EQ(lv().key(lv().selectedItem()), "N1");
        typeName("Hotel");
        closeBox();
    });
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ListGroups"), 7);
}

// The record without a name stays on Save: it had its row all along.
TEST_P(ListEditor, DeleteRemovesExactlyThatRecordAndUndoBringsTheLastOneBackAtTheEnd) {
    plant("(6, NULL, NULL)");
    edit([&] {
        clickName(row("K2"));
        press("Delete");
        EXPECT_EQ(keys(), "K1 K3 K4 K5 K6");
        EXPECT_TRUE(editor().changed());
        clickName(row("K4"));
        key(Qt::Key_Backspace);
        EXPECT_EQ(keys(), "K1 K3 K5 K6");
        EXPECT_TRUE(enabled("Undo"));
        key(Qt::Key_Z, Qt::ControlModifier);
        EXPECT_EQ(keys(), "K1 K3 K5 K6 K4");
        EXPECT_EQ(lv().text(row("K4")), "Delta");
        EXPECT_FALSE(lv().checked(row("K4")));
        EXPECT_EQ(lv().selectedItem(), row("K4"));
        EXPECT_FALSE(enabled("Undo"));
        press("Save");
    });
    EXPECT_EQ(stored(), "1 Alpha +|3 Charlie +|4 Delta -|5 Echo +|6 NULL NULL");
}

TEST_P(ListEditor, RenameThenUndoRestoresTextAndTickASecondUndoDoesNothingAndRenamesAreSaved) {
    edit([&] {
        ASSERT_NO_FATAL_FAILURE(rename(row("K3"), "Cobalt"));
        EXPECT_EQ(lv().text(row("K3")), "Cobalt");
        EXPECT_FALSE(editor().changed());  // a rename alone is no change
        clickCheckBox(row("K3"));
        EXPECT_FALSE(lv().checked(row("K3")));
        press("Undo");
        EXPECT_EQ(lv().text(row("K3")), "Charlie");
        EXPECT_TRUE(lv().checked(row("K3")));
        EXPECT_FALSE(enabled("Undo"));

        // Once used, Undo has nothing left: neither Ctrl+Z nor the tool bar.
        clickCheckBox(row("K3"));
        key(Qt::Key_Z, Qt::ControlModifier);
        editor().Toolbar1_ButtonClick("undo");
        EXPECT_EQ(lv().text(row("K3")), "Charlie");
        EXPECT_FALSE(lv().checked(row("K3")));

        // A letter case change alone writes nothing; a real rename does.
        ASSERT_NO_FATAL_FAILURE(rename(row("K1"), "ALPHA"));
        ASSERT_NO_FATAL_FAILURE(rename(row("K2"), "Bravissimo"));
        // An edit still open when Save is pressed is committed first.
        clickName(row("K5"));
        clickName(row("K5"));
        ASSERT_TRUE(lv().labelEditing());
        ASSERT_NO_FATAL_FAILURE(typeName("Echoes", false));
        press("Save");
    });
    EXPECT_EQ(stored(), "1 Alpha +|2 Bravissimo +|3 Charlie -|4 Delta -|5 Echoes +");
}

TEST_P(ListEditor, WithoutChangePermissionNothingCanBeSavedTicksAreUndoneAndClicksDoNotEdit) {
    edit(
        [&] {
            EXPECT_FALSE(enabled("Save"));
            EXPECT_TRUE(enabled("AddNew") && enabled("Delete"));
            clickCheckBox(row("K1"));
            EXPECT_TRUE(lv().checked(row("K1")));
            clickName(row("K2"));
            clickName(row("K2"));
            clickName(row("K2"));
            EXPECT_FALSE(lv().labelEditing());
            EXPECT_FALSE(editor().changed());
            editor().Toolbar1_ButtonClick("Save");  // disabled: does nothing
            EXPECT_TRUE(editor().isVisible());

            // Adding still works, but only to be dropped on closing.
            press("AddNew");
            typeName("Zulu");
            boxes->answer(platform::No);
            closeBox();
            ASSERT_EQ(boxes->shown().size(), 1u);
            EXPECT_EQ(boxes->shown()[0].prompt, "Exit without saving changes");
            EXPECT_EQ(boxes->shown()[0].style, platform::mb::YesNo | platform::mb::Question);
            EXPECT_TRUE(editor().isVisible());
            boxes->answer(platform::Yes);
            closeBox();
            EXPECT_FALSE(editor().isVisible());
        },
        {true, false, true});
    EXPECT_EQ(stored(), kFive);
}

TEST_P(ListEditor, WithoutDeletePermissionBackspaceAndDeleteRemoveNothing) {
    edit(
        [&] {
            EXPECT_FALSE(enabled("Delete"));
            clickName(row("K2"));
            key(Qt::Key_Backspace);
            editor().Toolbar1_ButtonClick("Delete");
            EXPECT_EQ(keys(), "K1 K2 K3 K4 K5");
            EXPECT_EQ(lv().text(row("K2")), "Bravo");  // the key was used up, not typed
            EXPECT_FALSE(enabled("Undo"));
            closeBox();  // nothing changed: no question
        },
        {true, true, false});
    EXPECT_EQ(boxes->shown().size(), 0u);
    EXPECT_EQ(stored(), kFive);
}

TEST_P(ListEditor, ClosingAfterAChangeAsksAndRenamingAloneAsksNothing) {
    edit([&] { press("Save"); });  // an earlier Save must not carry over
    edit([&] {
        clickCheckBox(row("K4"));
        EXPECT_TRUE(editor().changed());
        boxes->answer(platform::No);
        key(Qt::Key_Escape);  // Escape closes as the close box does
        EXPECT_TRUE(editor().isVisible());
        boxes->answer(platform::Yes);
        closeBox();
        EXPECT_FALSE(editor().isVisible());
    });
    EXPECT_EQ(boxes->shown().size(), 2u);
    EXPECT_EQ(stored(), kFive);

    edit([&] {
        EXPECT_FALSE(lv().checked(row("K4")));  // the dropped tick is gone
        ASSERT_NO_FATAL_FAILURE(rename(row("K1"), "Aleph"));
        closeBox();
        EXPECT_FALSE(editor().isVisible());
    });
    EXPECT_EQ(boxes->shown().size(), 2u);
    EXPECT_EQ(stored(), kFive);
}

INSTANTIATE_TEST_SUITE_P(Modes, ListEditor, GuiModes(), modeName);

}  // namespace
}  // namespace kest::test
