// The list view: row storage, keys, sorting, selection and the user's clicks.

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <random>
#include <vector>
#ifdef __SANITIZE_ADDRESS__
// The sanitizer's own count, as its allocator bypasses mallinfo.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "platform/ListView.h"
#include "shared/MyGlobal.h"

namespace kest::test {
namespace {

using platform::ListView;

class ListViewTest : public testing::Test {
protected:
    void SetUp() override {
        lv.addColumn("Name", 1500);
        lv.addColumn("Number", 900, Qt::AlignRight, "3");
        lv.addColumn("SortedNumber", 0);
    }
    ListView::ListItem add(const QString& name, int number) {
        auto item = lv.addItem("K" + QString::number(number), name);
        lv.setSubItem(item, 1, QString::number(number));
        lv.setSubItem(item, 2, QString::number(number).rightJustified(10, '0'));
        return item;
    }
    std::vector<ListView::ListItem> rows() {
        std::vector<ListView::ListItem> all;
        for (int p = 0; p < lv.count(); ++p)
            all.push_back(lv.itemAt(p));
        return all;
    }
    void show() {
        lv.resize(400, 300);
        lv.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&lv));
    }

    ListView lv;
};

// Clicks on the real header, each checked against a stable case-insensitive
// sort of the order the click found: many ties, capitals and non-ASCII
// letters (folds that differ from lower case, surrogate pairs and the
// private-use area that UTF-16 sorts after them and UTF-8 before, long
// texts), first clicks, reversals and a column sorted by its hidden copy.
// Every text is read back through the rows, so none may be garbled.
TEST_F(ListViewTest, HeaderClicksAgreeWithAStableCaseInsensitiveSort) {
    QObject::connect(&lv, &ListView::columnClick,
                     [this](int index) { MyGlobal::SortListView(lv, index); });
    QAbstractItemModelTester tester(lv.model(),
                                    QAbstractItemModelTester::FailureReportingMode::Fatal);
    QStringList words = QString("b B a Ä ä ab AB z  é ß ss ΣΊΣΥΦΟΣ σίσυφος ς").split(' ');
    words << QString(300, 'x') << QString::fromUcs4(U"\U0001F600")
          << QString::fromUcs4(U"\U00010400") << QString::fromUcs4(U"\U00010428")
          << QString(QChar(0xE000));
    std::mt19937 rng(3);
    QStringList texts;
    for (int i = 0; i < 3000; ++i) {
        texts << words[static_cast<int>(rng() % words.size())] +
                     words[static_cast<int>(rng() % words.size())];
        add(texts.back(), i);
    }
    for (int i = 0; i < 3000; ++i)
        ASSERT_EQ(lv.text(lv.findKey("K" + QString::number(i))), texts[i]);
    show();
    std::vector<ListView::ListItem> expected = rows();
    for (int column : {1, 1, 1, 2, 2, 1, 1}) {
        QHeaderView* header = lv.header();
        const int x = header->sectionViewportPosition(column - 1) + 5;
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
        const int sub = column == 1 ? 0 : 2;
        const bool descending = lv.sortOrder() == 1;
        std::stable_sort(expected.begin(), expected.end(), [&](auto a, auto b) {
            const int c =
                QString::compare(sub ? lv.subItem(a, sub) : lv.text(a),
                                 sub ? lv.subItem(b, sub) : lv.text(b), Qt::CaseInsensitive);
            return descending ? c > 0 : c < 0;
        });
        ASSERT_EQ(rows(), expected) << "column " << column << (descending ? " down" : " up");
    }
}

// A fill as the views make it, of the size at which one string per cell
// would cost several times the bound.
TEST_F(ListViewTest, RowsCostFewBytesEach) {
    auto heapBytes = [] {
#ifdef __SANITIZE_ADDRESS__
        return static_cast<double>(__sanitizer_get_current_allocated_bytes());
#else
        const struct mallinfo2 info = mallinfo2();
        return static_cast<double>(info.uordblks + info.hblkhd);
#endif
    };
    constexpr int kRows = 100000;
    lv.addColumn("Date", 1500);
    lv.addColumn("Text", 1500);
    lv.addColumn("SortedDate", 0);
    const double before = heapBytes();
    lv.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
        auto item = add(i % 3 ? "Information" : "Warning", i);
        lv.setSubItem(item, 3, QString("2026-05-%1 10:00").arg(1 + i % 28));
        lv.setSubItem(item, 4, QString("Event text number %1").arg(i));
        lv.setSubItem(item, 5, QString("2026-05-%1 10:00:00").arg(1 + i % 28));
        lv.setSmallIcon(item, "EventNormal");
    }
    EXPECT_EQ(lv.itemAt(kRows - 1), lv.findKey(QString("K%1").arg(kRows - 1)));
    EXPECT_LT((heapBytes() - before) / kRows, 200.0);
}

// Keys are unique, and the handles of the rows and the selection follow
// their rows through sorting and removal.
TEST_F(ListViewTest, SelectionFollowsItsRowsThroughSortingAndRemoval) {
    QAbstractItemModelTester tester(lv.model(),
                                    QAbstractItemModelTester::FailureReportingMode::Fatal);
    show();
    lv.setMultiSelect(true);
    std::vector<ListView::ListItem> items;
    for (int i = 0; i < 300; ++i)
        items.push_back(add(QString("n%1").arg(299 - i, 3, 10, QChar('0')), i));
    EXPECT_EQ(lv.addItem("K2", "again"), ListView::kNoItem);  // keys are unique
    lv.setSelectedItem(items[5]);
    lv.setSelected(items[7], true);
    lv.setSorted(true);  // reverses the rows
    EXPECT_EQ(lv.positionOf(items[5]), 294);
    EXPECT_EQ(lv.selectedItem(), items[5]);
    EXPECT_TRUE(lv.isSelected(items[7]));
    EXPECT_EQ(lv.selectedItems(), std::vector<ListView::ListItem>({items[7], items[5]}));

    // Many scattered rows at once; the current one survives.
    std::vector<ListView::ListItem> even;
    for (int i = 0; i < 300; i += 2)
        if (i != 0)
            even.push_back(items[static_cast<std::size_t>(i)]);
    lv.removeItems(even);
    EXPECT_EQ(lv.count(), 151);
    EXPECT_EQ(lv.selectedItem(), items[5]);
    EXPECT_TRUE(lv.isValid(items[0]));
    EXPECT_FALSE(lv.isValid(items[2]));
    EXPECT_EQ(lv.model()->rowCount(), 151);
    EXPECT_EQ(lv.findKey("K2"), ListView::kNoItem);
    EXPECT_EQ(lv.findKey("K1"), items[1]);
    EXPECT_EQ(lv.text(items[1]), "n298");
    // The key is free again once its row is gone.
    EXPECT_NE(lv.addItem("K2", "again"), ListView::kNoItem);
    lv.clear();
    EXPECT_EQ(lv.model()->rowCount(), 0);
}

// A fill that selects each row it writes, as the views do, ends with the
// last one selected, whatever happened to the rows on the way.
TEST_F(ListViewTest, SelectingWhileFillingLeavesTheLastSelection) {
    show();
    lv.reserve(1000);
    ListView::ListItem last = ListView::kNoItem;
    for (int i = 0; i < 1000; ++i) {
        last = add(QString("row%1").arg(i), i);
        lv.setSelectedItem(last);
    }
    EXPECT_EQ(lv.selectedItem(), last);
    EXPECT_EQ(lv.selectedItems(), std::vector<ListView::ListItem>({last}));
    EXPECT_EQ(lv.currentIndex().row(), lv.positionOf(last));

    // A selected row removed before the view caught up is not reported.
    ListView::ListItem extra = add("extra", 5000);
    lv.setSelectedItem(extra);
    lv.removeItem(extra);
    EXPECT_NE(lv.selectedItem(), extra);
    EXPECT_FALSE(lv.isSelected(extra));
    // Nor does a cleared list bring a selection back.
    lv.setSelectedItem(last);
    lv.clear();
    EXPECT_EQ(lv.selectedItem(), ListView::kNoItem);
    ListView::ListItem fresh = add("fresh", 1);
    QApplication::processEvents();
    EXPECT_FALSE(lv.isSelected(fresh));
}

// Keys go from row to row as in any list, the selection with them; Left
// and Right only scroll the columns. A position of -1 in the table is "a
// page on, still in view".
TEST_F(ListViewTest, KeysMoveFromRowToRowAndLeftRightScroll) {
    for (int i = 0; i < 100; ++i)
        add(QString("row%1").arg(i), i);
    lv.setColumnWidthTwips(1, 12000);  // wider than the view
    show();
    lv.setFocus();
    lv.setSelectedItem(lv.itemAt(50));
    QApplication::processEvents();
    const struct {
        Qt::Key key;
        int position;
        int scroll;  // sign of the change of the horizontal scroll position
    } steps[] = {{Qt::Key_Down, 51, 0},  {Qt::Key_Up, 50, 0},       {Qt::Key_Right, 50, 1},
                 {Qt::Key_Left, 50, -1}, {Qt::Key_End, 99, 0},      {Qt::Key_Home, 0, 0},
                 {Qt::Key_Up, 0, 0},     {Qt::Key_PageDown, -1, 0}, {Qt::Key_PageUp, 0, 0}};
    for (const auto& step : steps) {
        const int scrolled = lv.horizontalScrollBar()->value();
        QTest::keyClick(&lv, step.key);
        const int at = lv.positionOf(lv.selectedItem());
        if (step.position >= 0)
            EXPECT_EQ(at, step.position) << QKeySequence(step.key).toString().toStdString();
        else
            EXPECT_TRUE(at > 1 && lv.viewport()->rect().contains(
                                      QPoint(0, lv.visualRect(lv.model()->index(at, 0)).bottom())));
        EXPECT_EQ(lv.selectedItems(), std::vector<ListView::ListItem>({lv.itemAt(at)}));
        const int moved = lv.horizontalScrollBar()->value() - scrolled;
        EXPECT_EQ((moved > 0) - (moved < 0), step.scroll);
    }
}

TEST_F(ListViewTest, CheckBoxesAndLabelEditingReportTheUsersChanges) {
    lv.setCheckBoxes(true);
    lv.setLabelEdit(true);
    auto item = add("alpha", 1);
    show();
    QSignalSpy checks(&lv, &ListView::itemCheck);
    QModelIndex index = lv.model()->index(lv.positionOf(item), 0);
    EXPECT_TRUE(lv.model()->setData(index, Qt::Checked, Qt::CheckStateRole));
    EXPECT_TRUE(lv.checked(item));
    EXPECT_EQ(checks.count(), 1);

    bool refuse = false;
    QString seen;
    QObject::connect(&lv, &ListView::afterLabelEdit,
                     [&](ListView::ListItem, const QString& text, bool& cancel) {
                         seen = text;
                         cancel = refuse;
                     });
    // Enter keeps the text unless the handler cancels it; Esc drops it.
    const struct {
        const char* text;
        Qt::Key key;
        bool refused;
        const char* reported;
    } edits[] = {{"renamed", Qt::Key_Return, false, "renamed"},
                 {"refused", Qt::Key_Return, true, "refused"},
                 {"abandoned", Qt::Key_Escape, false, ""}};
    for (const auto& edit : edits) {
        seen.clear();
        refuse = edit.refused;
        // The last edit's editor goes with a deferred delete; find the new one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        lv.startLabelEdit(item);
        auto* editor = lv.findChild<QLineEdit*>();
        ASSERT_NE(editor, nullptr);
        editor->selectAll();
        QTest::keyClicks(editor, edit.text);
        QTest::keyClick(editor, edit.key);
        QApplication::processEvents();  // the editor commits in a queued call
        EXPECT_EQ(seen, edit.reported) << edit.text;
        EXPECT_EQ(lv.text(item), "renamed") << edit.text;
    }
}

}  // namespace
}  // namespace kest::test
