// Find, export and refresh in the main window, driven through its tool bar,
// its find field and its keys.

#include <QFile>
#include <QLabel>
#include <QProgressDialog>
#include <QTimer>

#include "admin/AdminFixture.h"
#include "platform/Progress.h"
#include "platform/Windows.h"

namespace kest::test {
namespace {

class ListTools : public AdminFixture {
protected:
    void TearDown() override {
        platform::SetSaveFileNameForTesting({});
        AdminFixture::TearDown();
    }
    // Options 1 to 4 of our own, texts with a comma, a quote and a line break.
    void plantOptions() {
        sql("DELETE FROM Options");
        const char* rows[] = {"(1, 'Company', 'General', 'Smith, Jones & Co')",
                              "(2, 'Motto', 'General', 'Say \"cheese\"')",
                              "(3, 'Banner', 'Logon', 'Line one' || char(10) || 'line two')",
                              "(4, 'Retries', 'Net', '3')"};
        for (const char* r : rows)
            sql(std::string("INSERT INTO Options (OptionID, Item, Category, "
                            "Value) VALUES ") +
                r);
    }
    platform::ListView& options() { return *window->lvOptions; }
    QStringList shownKeys(platform::ListView& lv) {
        QStringList keys;
        for (int p = 0; p < lv.shownCount(); ++p)
            keys << lv.key(lv.itemAt(p));
        return keys;
    }
    void find(const QString& text) {
        QLineEdit* field = window->findField();
        QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
        EXPECT_EQ(QApplication::focusWidget(), field);
        typeText(field, text);
    }
    QString exportPath() { return QString::fromStdString((dataDir() / "list.csv").string()); }
};

TEST_P(ListTools, FindNarrowsEachTabOnItsOwnAndEscClears) {
    plantOptions();
    open();
    ASSERT_NO_FATAL_FAILURE(showTab(1));
    find("gen");
    EXPECT_EQ(shownKeys(options()), QStringList({"K1", "K2"}));
    EXPECT_EQ(window->foundCount()->text(), "2 of 4");
    typeText(window->findField(), "eral");  // narrows on
    EXPECT_EQ(options().shownCount(), 2);
    find("");                                 // Ctrl+F selects the text; a new word replaces it
    typeText(window->findField(), "CHEESE");  // a value, any case
    EXPECT_EQ(shownKeys(options()), QStringList({"K2"}));
    // Hidden columns are not searched: OptionID 4 is "4" only there.
    window->findField()->clear();
    typeText(window->findField(), "4");
    EXPECT_EQ(options().shownCount(), 0);

    ASSERT_NO_FATAL_FAILURE(showTab(0));
    EXPECT_TRUE(window->findField()->text().isEmpty());
    EXPECT_EQ(window->lvUsers->shownCount(), window->lvUsers->count());
    ASSERT_NO_FATAL_FAILURE(showTab(1));
    EXPECT_EQ(window->findField()->text(), "4");
    QTest::keyClick(window->findField(), Qt::Key_Escape);
    EXPECT_TRUE(window->findField()->text().isEmpty());
    EXPECT_EQ(QApplication::focusWidget(), &options());
    EXPECT_EQ(options().shownCount(), 4);
    EXPECT_TRUE(window->foundCount()->text().isEmpty());
}

// Delete acts on the selected rows among those shown: a selected row the
// find text hides is neither deleted nor selected.
TEST_P(ListTools, DeleteAfterAFindDeletesOnlyTheSelectedRowsShown) {
    sql("DELETE FROM Events");
    for (int id = 1; id <= 4; ++id)
        sql("INSERT INTO Events (EventID, Type, Date, Code, Text) VALUES (" +
            std::to_string(100 + id) + ", '" + (id % 2 ? "Logon" : "Batch update") +
            "', 46300, 1, 'e')");
    open();
    ASSERT_NO_FATAL_FAILURE(showTab(2));
    platform::ListView& lv = *window->lvEvents;
    for (const char* key : {"K101", "K102", "K103"})
        lv.setSelectedItem(lv.findKey(key), true);
    find("batch");
    EXPECT_EQ(lv.selectedItems().size(), 1u);  // K102 only; K104 is shown but was not chosen
    boxes->answer(platform::Yes);
    window->Toolbar1_ButtonClick("Delete");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Events WHERE EventID = 102"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Events WHERE EventID IN (101, 103, 104)"), 3);
    QTest::keyClick(window->findField(), Qt::Key_Escape);
    EXPECT_NE(lv.findKey("K101"), platform::ListView::kNoItem);
    EXPECT_GE(lv.positionOf(lv.findKey("K101")), 0);
}

// Ctrl+E with the focus in the find field exports, not moves the cursor.
TEST_P(ListTools, ExportWritesTheListAsShownAsCsv) {
    plantOptions();
    open();
    ASSERT_NO_FATAL_FAILURE(showTab(1));
    MyGlobal::SortListView(options(), 1);  // by Item, descending at first
    find("o");                             // not "Retries, Net, 3"
    platform::SetSaveFileNameForTesting([&] { return exportPath(); });
    QTest::keyClick(window->findField(), Qt::Key_E, Qt::ControlModifier);
    QFile file(exportPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray expected =
        "Item,Category,Value\r\n"
        "Motto,General,\"Say \"\"cheese\"\"\"\r\n"
        "Company,General,\"Smith, Jones & Co\"\r\n"
        "Banner,Logon,\"Line one\nline two\"\r\n";
    EXPECT_EQ(file.readAll(), expected);
}

TEST_P(ListTools, ACancelledExportLeavesNoFile) {
    plantOptions();
    open();
    ASSERT_NO_FATAL_FAILURE(showTab(1));
    platform::Progress::SetDelay(0);
    platform::SetSaveFileNameForTesting([&] { return exportPath(); });
    QTimer::singleShot(0, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* progress = qobject_cast<QProgressDialog*>(w))
                progress->cancel();
    });
    window->Toolbar1_ButtonClick("Export");
    platform::Progress::SetDelay(500);
    EXPECT_FALSE(QFile::exists(exportPath()));
    EXPECT_TRUE(boxes->shown().empty());
}

// Another administrator's addition appears; the sort, the find text and the
// selection stay.
TEST_P(ListTools, RefreshShowsWhatAnotherSessionAddedAndKeepsTheSort) {
    plantOptions();
    open();
    ASSERT_NO_FATAL_FAILURE(showTab(1));
    window->lvOptions->setSelectedItem(options().findKey("K2"));
    MyGlobal::SortListView(options(), 1);  // by Item, as a header click does
    find("l");                             // all but "Retries, Net, 3"
    sql("INSERT INTO Options (OptionID, Item, Category, Value) VALUES "
        "(5, 'Alpha', 'Local', 'x'), (6, 'Zulu', 'Net', 'y')");
    QTest::keyClick(&options(), Qt::Key_F5);
    EXPECT_EQ(shownKeys(options()), QStringList({"K6", "K2", "K1", "K3", "K5"}));
    EXPECT_EQ(options().count(), 6);
    EXPECT_EQ(window->findField()->text(), "l");
    EXPECT_EQ(options().selectedItem(), options().findKey("K2"));
    EXPECT_EQ(options().columnIcon(1), "SortUp");
}

INSTANTIATE_TEST_SUITE_P(Modes, ListTools, GuiModes(), modeName);

}  // namespace
}  // namespace kest::test
