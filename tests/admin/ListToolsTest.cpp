// Find, export, refresh and deleting many at once in the main window, driven
// through its tool bar, its find field and its keys; the Events tab's rows.

#include <QFile>
#include <QLabel>
#include <QProgressDialog>
#include <QRegularExpression>

#include "admin/AdminFixture.h"
#include "platform/System.h"
#include "platform/Windows.h"

namespace kest::test {
namespace {

class ListTools : public AdminFixture {
protected:
    void TearDown() override {
        platform::SetSaveFileNameForTesting({});
        AdminFixture::TearDown();
    }
    ListView& options() { return *window->lvOptions; }
    QLineEdit* field() { return window->findField(); }
    void find(const QString& text) {
        QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
        EXPECT_EQ(QApplication::focusWidget(), field());
        typeText(field(), text);
    }
    QString exportPath() { return QString::fromStdString((dataDir() / "list.csv").string()); }
    ListView& lv() { return *window->lvEvents; }
    QStringList order() { return keys(lv()).filter(QRegularExpression("^K10[1-6]$")); }  // ours
};

// Options of our own with a comma, a quote and a line break in their texts,
// and texts that a spreadsheet would run as formulas.
// A cancelled export leaves no file; Ctrl+E with the focus in the find field
// exports, not moves the cursor, and writes the rows as shown.
TEST_P(ListTools, FindNarrowsEachTabOnItsOwnEscClearsExportWritesTheRowsShownAndRefreshKeepsThem) {
    sql("DELETE FROM Options");
    sql("INSERT INTO Options (OptionID, Item, Category, Value) VALUES "
        "(1, 'Company', 'General', '-Smith, Jones & Co'), "
        "(2, 'Motto', 'General', '=Say \"cheese\"'), "
        "(3, 'Banner', '@Logon', 'Line one' || char(10) || 'line two'), "
        "(4, 'Retries', 'Net', '3')");
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(showTab(1));
    find("gen");
    EXPECT_EQ(keys(options(), true), QStringList({"K1", "K2"}));
    EXPECT_EQ(window->foundCount()->text(), "2 of 4");
    find("CHEESE");  // Ctrl+F selects the text, so a new word replaces it; a value, any case
    EXPECT_EQ(keys(options(), true), QStringList({"K2"}));
    // Hidden columns are not searched: OptionID 4 is "4" only there.
    type(field(), "4");
    EXPECT_EQ(options().shownCount(), 0);

    ASSERT_NO_FATAL_FAILURE(showTab(0));
    EXPECT_TRUE(field()->text().isEmpty());
    EXPECT_EQ(window->lvUsers->shownCount(), window->lvUsers->count());
    ASSERT_NO_FATAL_FAILURE(showTab(1));
    EXPECT_EQ(field()->text(), "4");
    QTest::keyClick(field(), Qt::Key_Escape);
    EXPECT_EQ(field()->text() + window->foundCount()->text(), "");
    EXPECT_EQ(QApplication::focusWidget(), &options());
    EXPECT_EQ(options().shownCount(), 4);

    platform::SetSaveFileNameForTesting([&] { return exportPath(); });
    platform::Progress::SetDelay(0);
    QTimer::singleShot(0, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* progress = qobject_cast<QProgressDialog*>(w))
                progress->cancel();
    });
    window->Toolbar1_ButtonClick("Export");
    platform::Progress::SetDelay(kProgressDelay);
    EXPECT_FALSE(QFile::exists(exportPath()));
    clickHeader(options(), 1);  // by Item, descending at first
    find("o");                  // not "Retries, Net, 3"
    QTest::keyClick(field(), Qt::Key_E, Qt::ControlModifier);
    QFile file(exportPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(),
              "Item,Category,Value\r\n"
              "Motto,General,\"'=Say \"\"cheese\"\"\"\r\n"
              "Company,General,\"'-Smith, Jones & Co\"\r\n"
              "Banner,'@Logon,\"Line one\nline two\"\r\n");

    // Another administrator's addition appears; the sort, the find text and
    // the selection stay.
    options().setSelectedItem(row(options(), 2));
    find("l");  // all but "Retries, Net, 3"
    sql("INSERT INTO Options (OptionID, Item, Category, Value) VALUES "
        "(5, 'Alpha', 'Local', 'x'), (6, 'Zulu', 'Net', 'y')");
    QTest::keyClick(&options(), Qt::Key_F5);
    EXPECT_EQ(keys(options(), true), QStringList({"K6", "K2", "K1", "K3", "K5"}));
    EXPECT_EQ(options().count(), 6);
    EXPECT_EQ(field()->text(), "l");
    EXPECT_EQ(options().selectedItem(), row(options(), 2));
    EXPECT_EQ(options().columnIcon(1), "SortUp");
}

// The Events tab: a row shows its record and sorts by value; a find and Esc
// leave the rows in the order they had, equal ones too, and a letter that
// folds to ASCII finds itself. Delete asks first and acts on the selected
// rows among those shown, exactly those, in one batch; a record whose identifier cannot be read
// does not stop the marking of the others; a refused batch is told without the hourglass, and when
// the session has expired so that the list cannot be read again, that is told too and the refused
// deletion is neither pending nor gone.
TEST_P(ListTools, EventRowsSortByValueAndDeleteAsksThenTakesExactlyTheSelectedRowsShown) {
    sql("DELETE FROM Events");
    sql("INSERT INTO Events (EventID, Type, Date, Code, Text) VALUES "
        "(101, 'Logon', 46300.50, 12, 'one'), (102, 'Logon', 46010.25, 7, 'two'), "
        "(103, 'Logon failed', 46300.75, 2, 'three'), (104, 'Batch update', 46299.10, 5, "
        "'four \u212A'), (105, 'Logon', 46301.00, 30, 'five'), (106, 'Logon', 46001.99, 1, 'six')");
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(showTab(2));
    const auto item = row(lv(), 102);
    EXPECT_EQ(QStringList({lv().text(item), lv().subItem(item, 2), lv().subItem(item, 3),
                           lv().subItem(item, 4), lv().smallIcon(item)}),
              QStringList({"Logon", "7", "two", "2025-12-19 06:00:00", "EventNormal"}));
    auto findThenEsc = [&](const QString& text, const QStringList& found) {
        const QStringList before = order();
        find(text);
        EXPECT_EQ(keys(lv(), true).filter(QRegularExpression("^K10[1-6]$")), found);
        QTest::keyClick(field(), Qt::Key_Escape);
        EXPECT_EQ(order(), before);
    };
    findThenEsc("\u212A", {"K104"});  // KELVIN SIGN
    findThenEsc("two", {"K102"});     // in the log's own order
    clickHeader(lv(), 3);             // Code: 7 before 12
    EXPECT_EQ(order(), QStringList({"K106", "K103", "K104", "K102", "K101", "K105"}));
    clickHeader(lv(), 1);  // Type: the four "Logon" in Code order
    findThenEsc("two", {"K102"});
    EXPECT_EQ(order(), QStringList({"K104", "K106", "K102", "K101", "K105", "K103"}));
    clickHeader(lv(), 2);  // Date
    EXPECT_EQ(order(), QStringList({"K106", "K102", "K104", "K101", "K103", "K105"}));

    // A selected row the find text hides is neither deleted nor selected.
    for (int id : {101, 104})
        lv().setSelectedItem(row(lv(), id), true);
    find("logon");
    EXPECT_EQ(lv().selectedItems().size(), 1u);  // 101 only; 102 is shown but was not chosen
    boxes->answer(platform::No);                 // keeps them
    window->Toolbar1_ButtonClick("Delete");
    EXPECT_EQ(boxes->lastPrompt(), "Are you sure you want to delete these event(s)");
    EXPECT_EQ(boxes->shown().back().style, platform::mb::Question | platform::mb::YesNo);
    EXPECT_NE(row(lv(), 101), ListView::kNoItem);
    boxes->answer(platform::Yes);
    window->Toolbar1_ButtonClick("Delete");
    QTest::keyClick(field(), Qt::Key_Escape);

    RecordsetPtr& rs = MyGlobal::rsEvents;
    for (std::size_t r = 0; r < rs->size(); ++r)
        if (rs->cell(r, 0).toInt() == 104)  // comes between the two chosen
            rs->cellRef(r, 0) = Value::null();
    const int64_t batchesBefore = events("Events deleted");
    for (int id : {102, 105})
        lv().setSelectedItem(row(lv(), id), id == 105);
    boxes->answer(platform::Yes);
    window->Toolbar1_ButtonClick("Delete");
    // 101, 102 and 105 are gone from the list and the database, 104 is kept.
    EXPECT_EQ(order(), QStringList({"K106", "K104", "K103"}));
    EXPECT_EQ(text("SELECT group_concat(EventID) FROM (SELECT EventID FROM Events WHERE EventID "
                   "BETWEEN 101 AND 106 ORDER BY EventID)"),
              "103,104,106");
    EXPECT_EQ(events("Events deleted"), batchesBefore + 1);
    EXPECT_EQ(pending(rs), 0);

    // Someone else deleted 103 meanwhile: the batch is refused.
    sql("DELETE FROM Events WHERE EventID = 103");
    lv().setSelectedItem(row(lv(), 103));
    boxes->answer(platform::Yes);
    boxes->answer(platform::OK);
    window->Toolbar1_ButtonClick("Delete");
    ASSERT_EQ(boxes->shown().size(), 5u);
    EXPECT_TRUE(boxes->shown()[4].prompt.startsWith("Batch update Kestlogon.UpdateRS failed"));
    EXPECT_FALSE(boxes->shown()[4].busyPointer);
    EXPECT_FALSE(platform::BusyPointerShown());

    sql("DELETE FROM _Sessions");  // expired: the batch and the read again fail
    lv().setSelectedItem(row(lv(), 104));
    for (auto answer : {platform::Yes, platform::OK, platform::OK})
        boxes->answer(answer);
    window->Toolbar1_ButtonClick("Delete");
    expectBox(-1, "The list could not be read again: error -1003 reading the table \"Events\"\r\n",
              platform::mb::Critical, "Kestadminister", true);
    EXPECT_EQ(order(), QStringList({"K106", "K104"}));
    EXPECT_EQ(pending(rs), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ListTools, GuiModes(), modeName);

}  // namespace
}  // namespace kest::test
