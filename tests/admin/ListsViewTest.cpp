// The Lists tab: one row per record of "AdministerTables" with its
// permissions, opening the list editor with them.

#include <QAction>
#include <QTabBar>

#include "admin/AdminFixture.h"
#include "editors/frmList.h"

namespace kest::test {
namespace {

using platform::ListView;

class ListsView : public AdminFixture {
protected:
    ListView& lv() { return *window->lvLists; }
    // Each row's key is "K" followed by its ListID, so ListID 1 is found as "K1".
    ListView::ListItem row(int32_t id) { return lv().findKey(QString("K%1").arg(id)); }
    frmList& editor() { return MyGlobal::frmListInstance(); }
    // The flags text is spliced into the SQL as it stands. A failed ASSERT here returns only from
    // this helper, so the test that called it goes on.
    void setFlags(int32_t id, const char* flags) {
        Status done = direct()->execute(std::string("UPDATE AdministerTables SET ") + flags +
                                        " WHERE ListID = " + std::to_string(id));
        ASSERT_TRUE(done.ok()) << done.error().description;
    }
    // Joins the row's text and sub-items 1 to 3 with "|". A flag set to 0 or Null shows as an
    // empty part, as in "ListGroups|Yes||Yes".
    std::string subItems(int32_t id) {
        ListView::ListItem item = row(id);
        std::string out = lv().text(item).toStdString();
        for (int k = 1; k <= 3; ++k)
            out += "|" + lv().subItem(item, k).toStdString();
        return out;
    }
    // What the editor came up with: caption and the enabled buttons.
    std::string editorState() {
        // The caption comes first, then the names of the enabled buttons, always in the order
        // Save, AddNew, Delete, Undo, so the expected strings can be compared whole.
        std::string out = editor().windowTitle().toStdString();
        for (const char* key : {"Save", "AddNew", "Delete", "Undo"})
            if (editor().toolbarButton(key)->isEnabled())
                out += std::string(" ") + key;
        return out;
    }
};

TEST_P(ListsView, RowsShowThePermissionsAndOpenTheEditorWithThem) {
    setFlags(1, "CanAddNew = 1, CanChangeID = 0, CanDelete = 1");
    setFlags(2, "CanAddNew = NULL, CanChangeID = NULL, CanDelete = NULL, Description = NULL");
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(showTab(3));

    // Columns are counted from 1: the row's text is column 1 and sub-item k is column k+1, so
    // Description, sub-item 4, is column 5.
    EXPECT_EQ(lv().count(), 9);
    EXPECT_EQ(lv().columnCount(), 5);
    EXPECT_EQ(lv().columnText(5), "Description");
    EXPECT_EQ(subItems(1), "ListGroups|Yes||Yes");
    EXPECT_EQ(lv().subItem(row(1), 4), "Working groups that projects and users belong to");
    EXPECT_EQ(lv().smallIcon(row(1)), "List");
    EXPECT_EQ(subItems(2), "ListUnits|||");  // Null flags grant nothing
    EXPECT_EQ(subItems(3), "ListPhases|Yes|Yes|");

    std::string seen;
    // The state is read while the editor is still modal and before it is closed. The last lambda
    // is what opens it.
    whileModal(
        &editor(),
        [&] {
            seen = editorState();
            editor().close();
        },
        [&] { doubleClick(lv(), row(1)); });
    // ListGroups has CanAddNew and CanDelete set to 1 and CanChangeID set to 0. So only AddNew and
    // Delete are enabled, and Save and Undo are not enabled on opening.
    EXPECT_EQ(seen, "List: ListGroups AddNew Delete");
    EXPECT_EQ(window->tabStrip()->currentIndex(), 3);
    // Closing the editor leaves the tab and the row as they were.
    EXPECT_EQ(subItems(1), "ListGroups|Yes||Yes");

    // Open on the Lists tab, on a list whose flags are all Null.
    lv().setSelectedItem(row(2));
    whileModal(
        &editor(),
        [&] {
            seen = editorState();
            editor().close();
        },
        [&] { window->Toolbar1_ButtonClick("Open"); });
    EXPECT_EQ(seen, "List: ListUnits");
    EXPECT_EQ(boxes->shown().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ListsView, GuiModes(), modeName);

}  // namespace
}  // namespace kest::test
