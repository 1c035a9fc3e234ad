// The list editor on "ListGroups" of a real service: adding, deleting,
// renaming, ticking, Undo, the permissions and closing, each checked against
// what the database holds after Save.

#include <QAction>

#include "admin/AdminFixture.h"
#include "editors/frmList.h"

namespace kest::test {
namespace {

struct Perms {
    bool add = true, change = true, del = true;
};

class ListEditor : public AdminFixture {
protected:
    void SetUp() override {
        AdminFixture::SetUp();
        if (HasFatalFailure())
            return;
        sql("DELETE FROM ListGroups");
        sql("INSERT INTO ListGroups (GroupID, Name, Active) VALUES (1, 'Alpha', 1), "
            "(2, 'Bravo', 1), (3, 'Charlie', 1), (4, 'Delta', 0), (5, 'Echo', 1)");
        ASSERT_NO_FATAL_FAILURE(open());
    }

    frmList& editor() { return MyGlobal::frmListInstance(); }
    ListView& lv() { return *editor().lvList; }
    ListView::ListItem row(const QString& key) { return lv().findKey(key); }

    // Opens the editor on ListGroups and runs `script` while it is up; the
    // script must close it (Save, or a close that is not refused).
    void edit(Perms perms, const std::function<void()>& script) {
        whileModal(&editor(), script, [&] {
            QString name = "ListGroups";
            editor().ShowList(name, perms.add, perms.change, perms.del);
        });
    }
    void press(const char* key) { AdminFixture::press(&editor(), key); }
    bool enabled(const char* key) { return editor().toolbarButton(key)->isEnabled(); }
    void clickName(ListView::ListItem item) {
        QTest::mouseClick(lv().viewport(), Qt::LeftButton, {}, rectOf(lv(), item).center());
    }
    void clickCheckBox(ListView::ListItem item) {
        QRect r = rectOf(lv(), item);
        for (QPoint p(r.left(), r.center().y()); p.x() < r.left() + 40; ++p.rx())
            if (lv().onCheckBox(p))
                return QTest::mouseClick(lv().viewport(), Qt::LeftButton, {}, p);
        ADD_FAILURE() << "no check box found";
    }
    void key(Qt::Key k, Qt::KeyboardModifiers m = {}) { QTest::keyClick(&lv(), k, m); }
    // Types over the text of the rename in progress; Return commits it.
    void typeName(const QString& text, bool commit = true) {
        QLineEdit* e = nullptr;
        for (QLineEdit* shown : lv().viewport()->findChildren<QLineEdit*>())
            e = shown->isVisible() ? shown : e;
        ASSERT_NE(e, nullptr) << "no edit in progress";
        type(e, text);
        if (commit)
            QTest::keyClick(e, Qt::Key_Return);
        QApplication::processEvents();
    }
    // A first click selects the row, a second one on it starts the rename.
    void rename(ListView::ListItem item, const QString& text, bool commit = true) {
        clickName(item);
        if (!lv().labelEditing())
            clickName(item);
        ASSERT_TRUE(lv().labelEditing());
        ASSERT_NO_FATAL_FAILURE(typeName(text, commit));
    }
    // "<id> <Name> <+|->" per record in key order, "NULL" for a Null.
    std::string stored() {
        return text(
            "SELECT group_concat(GroupID || ' ' || COALESCE(Name, 'NULL') || ' ' || CASE WHEN "
            "Active IS NULL THEN 'NULL' WHEN Active <> 0 THEN '+' ELSE '-' END, '|') FROM "
            "(SELECT * FROM ListGroups ORDER BY GroupID)");
    }
    static constexpr const char* kFive = "1 Alpha +|2 Bravo +|3 Charlie +|4 Delta -|5 Echo +";
    QString order() { return keys(lv()).join(' '); }
    // "<text> <+|->": the row's text and whether it is ticked.
    QString shown(const QString& key) {
        return lv().text(row(key)) + (lv().checked(row(key)) ? " +" : " -");
    }
};

// Delete and Save with nothing selected or changed must not touch the
// record without name or flag either; Delete removes exactly the selected
// record and Undo brings the last one back at the end.
TEST_P(ListEditor, LoadsTheRowsAndDeleteRemovesExactlyThatRecordAndUndoBringsItBack) {
    sql("INSERT INTO ListGroups (GroupID, Name, Active) VALUES (6, NULL, NULL)");
    edit({}, [&] {
        EXPECT_EQ(order(), "K1 K2 K3 K4 K5 K6");
        // A record without name or flag gets an empty, unticked row to mend.
        EXPECT_EQ(shown("K4") + "|" + shown("K5") + "|" + shown("K6"), "Delta -|Echo +| -");
        EXPECT_TRUE(enabled("Save") && enabled("AddNew") && enabled("Delete") && !enabled("Undo"));
        EXPECT_GE(lv().columnWidth(0), lv().width() - platform::twipsToPixelsX(60) - 1);
        lv().clearSelection();
        lv().setCurrentIndex(QModelIndex());
        key(Qt::Key_Backspace);
        editor().Toolbar1_ButtonClick("Delete");
        EXPECT_EQ(lv().count(), 6);
        press("Save");
    });
    EXPECT_EQ(stored(), std::string(kFive) + "|6 NULL NULL");

    // The record without a name stays on Save: it had its row all along.
    edit({}, [&] {
        clickName(row("K2"));
        press("Delete");
        clickName(row("K4"));
        key(Qt::Key_Backspace);
        EXPECT_EQ(order(), "K1 K3 K5 K6");
        EXPECT_TRUE(enabled("Undo"));
        key(Qt::Key_Z, Qt::ControlModifier);
        EXPECT_EQ(order(), "K1 K3 K5 K6 K4");
        EXPECT_EQ(shown("K4"), "Delta -");
        EXPECT_EQ(lv().selectedItem(), row("K4"));
        EXPECT_FALSE(enabled("Undo"));
        press("Save");
    });
    EXPECT_EQ(stored(), "1 Alpha +|3 Charlie +|4 Delta -|5 Echo +|6 NULL NULL");
}

TEST_P(ListEditor, RenameThenUndoRestoresTextAndTickASecondUndoDoesNothingAndChangesAreSaved) {
    edit({}, [&] {
        ASSERT_NO_FATAL_FAILURE(rename(row("K3"), "Cobalt"));
        clickCheckBox(row("K3"));
        EXPECT_EQ(shown("K3"), "Cobalt -");
        press("Undo");
        EXPECT_EQ(shown("K3"), "Charlie +");

        // Once used, Undo has nothing left: neither Ctrl+Z nor the tool bar.
        clickCheckBox(row("K3"));
        key(Qt::Key_Z, Qt::ControlModifier);
        editor().Toolbar1_ButtonClick("undo");
        EXPECT_EQ(shown("K3"), "Charlie -");

        // A letter case change alone writes nothing; a real rename does.
        ASSERT_NO_FATAL_FAILURE(rename(row("K1"), "ALPHA"));
        ASSERT_NO_FATAL_FAILURE(rename(row("K2"), "Bravissimo"));
        // Two added items get keys of their own and the ticks of their rows.
        press("AddNew");
        ASSERT_NO_FATAL_FAILURE(typeName("Foxtrot"));
        editor().Toolbar1_ButtonClick("ADDNEW");  // keys are compared ignoring case
        ASSERT_NO_FATAL_FAILURE(typeName("Golf"));
        clickCheckBox(row("N2"));
        EXPECT_EQ(order(), "K1 K2 K3 K4 K5 N1 N2");
        // Esc drops a rename; an edit still open when Save is pressed is
        // committed first.
        ASSERT_NO_FATAL_FAILURE(rename(row("K4"), "Dropped", false));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QApplication::processEvents();
        EXPECT_EQ(lv().text(row("K4")), "Delta");
        EXPECT_TRUE(editor().isVisible());
        ASSERT_NO_FATAL_FAILURE(rename(row("K5"), "Echoes", false));
        press("Save");
    });
    EXPECT_EQ(stored().substr(0, 57), "1 Alpha +|2 Bravissimo +|3 Charlie -|4 Delta -|5 Echoes +");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ListGroups"), 7);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ListGroups WHERE GroupID > 5 AND "
                     "((Name = 'Foxtrot' AND Active <> 0) OR (Name = 'Golf' AND Active = 0))"),
              2);
}

// Without the change permission nothing can be saved, ticks are undone and
// clicks do not edit; without the delete permission Backspace and Delete
// remove nothing. Closing after no change asks nothing.
TEST_P(ListEditor, WithoutAPermissionItsKeysDoNothingAndClosingAfterAChangeAsks) {
    edit({true, false, true}, [&] {
        clickCheckBox(row("K1"));
        EXPECT_TRUE(lv().checked(row("K1")));
        for (int i = 0; i < 3; ++i)
            clickName(row("K2"));
        EXPECT_FALSE(lv().labelEditing());
        editor().Toolbar1_ButtonClick("Save");  // disabled: does nothing
        EXPECT_TRUE(editor().isVisible());
        editor().close();
    });
    edit({true, true, false}, [&] {
        clickName(row("K2"));
        key(Qt::Key_Backspace);
        editor().Toolbar1_ButtonClick("Delete");
        EXPECT_EQ(order(), "K1 K2 K3 K4 K5");
        EXPECT_EQ(lv().text(row("K2")), "Bravo");  // the key was used up, not typed
        EXPECT_FALSE(enabled("Undo"));
        editor().close();
    });

    // A change asks before closing, by Escape as by the close box; an
    // earlier Save must not carry over. Adding without the change permission
    // works, but only to be dropped on closing. Renaming alone asks nothing.
    edit({}, [&] { press("Save"); });
    const std::pair<Perms, std::function<void()>> changes[] = {
        {{}, [&] { clickCheckBox(row("K4")); }}, {{true, false, true}, [&] {
                                                      press("AddNew");
                                                      typeName("Zulu");
                                                  }}};
    for (const auto& [perms, change] : changes)
        edit(perms, [&] {
            change();
            boxes->answer(platform::No);
            key(Qt::Key_Escape);  // Escape closes as the close box does
            EXPECT_EQ(boxes->lastPrompt(), "Exit without saving changes");
            EXPECT_EQ(boxes->shown().back().style, platform::mb::YesNo | platform::mb::Question);
            EXPECT_TRUE(editor().isVisible());
            boxes->answer(platform::Yes);
            editor().close();
        });

    edit({}, [&] {
        EXPECT_FALSE(lv().checked(row("K4")));  // the dropped tick is gone
        ASSERT_NO_FATAL_FAILURE(rename(row("K1"), "Aleph"));
        editor().close();
    });
    EXPECT_EQ(stored(), kFive);
}

INSTANTIATE_TEST_SUITE_P(Modes, ListEditor, GuiModes(), modeName);

}  // namespace
}  // namespace kest::test
