// The platform layer: settings, user name, message boxes, help, date texts, the list view.

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QFile>
#include <QHeaderView>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <random>
#include <vector>
#ifdef __SANITIZE_ADDRESS__
// The sanitizer's own count, as its allocator bypasses mallinfo.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "platform/DateText.h"
#include "platform/Help.h"
#include "platform/ListView.h"
#include "platform/MessageBox.h"
#include "platform/Settings.h"
#include "platform/System.h"
#include "platform/UserName.h"
#include "shared/MyGlobal.h"
#include "support/TempDir.h"

namespace kest::test {
namespace {

// Values come back as stored, blanks and separators included, each program
// in a file of its own; deleting a section or a key leaves the rest.
TEST(SettingsStore, ValuesRoundTripPerProgramAndDeletionsLeaveTheRest) {
    TempDir dir_;
    platform::UseSettingsFolder(QString::fromStdString(dir_.path().string()));
    platform::SaveSetting("Talvane", "Logon", "LastLogonAs", "  Ann, de Vries = ok ");
    platform::SaveSetting("Talvane", "Logon", "Empty", "");
    platform::SaveSetting("Kestadminister", "Logon", "LastLogonAs", "0");
    platform::SaveSetting("Talvane", "Data/base", "a/b", "1");
    platform::SaveSetting("Talvane", "Database", "Name05", "x");
    EXPECT_EQ(platform::GetSetting("Talvane", "Logon", "LastLogonAs"), "  Ann, de Vries = ok ");
    EXPECT_EQ(platform::GetSetting("Talvane", "Logon", "Empty", "none"), "");
    EXPECT_EQ(platform::GetSetting("Kestadminister", "Logon", "LastLogonAs"), "0");
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "Kestadminister.ini"));
    platform::DeleteSetting("Talvane", "Database");
    platform::DeleteSetting("Talvane", "Data");  // a slash opens no subsection
    EXPECT_EQ(platform::GetSetting("Talvane", "Database", "Name05", "-"), "-");
    EXPECT_EQ(platform::GetSetting("Talvane", "Data/base", "a/b"), "1");
    platform::DeleteSetting("Talvane", "Logon", "LastLogonAs");
    EXPECT_EQ(platform::GetSetting("Talvane", "Logon", "LastLogonAs", "-"), "-");
    EXPECT_EQ(platform::GetSetting("Talvane", "Logon", "Empty", "-"), "");
}

TEST(UserName, TwentyFourCharactersFitAndLongerOrFailedGiveEmpty) {
    EXPECT_EQ(platform::FitUserName(QByteArray(24, 'a')), QString(24, 'a'));
    EXPECT_EQ(platform::FitUserName(QByteArray(25, 'a')), "");
    EXPECT_EQ(platform::FitUserName(std::nullopt), "");

    platform::SetUserNameSourceForTesting([] { return QByteArray(30, 'x'); });
    EXPECT_EQ(platform::OsUserName(), "");
    platform::SetUserNameSourceForTesting({});
    // The real query answers on any machine the tests run on.
    EXPECT_FALSE(platform::OsUserName().isEmpty());
}

// The scripted boxes every window test relies on: answers in order, a box
// without an answer and an answer never used are both reported. Without
// them the real box shows the buttons of its style.
TEST(MessageBox, ScriptedAnswersInOrderReportWhatDidNotMatchAndRealBoxShowsItsButtons) {
    std::vector<QString> problems;
    {
        platform::ScriptedMessageBoxes boxes([&](const QString& p) { problems.push_back(p); });
        boxes.answer(platform::No);
        boxes.answer(platform::Yes);
        EXPECT_EQ(platform::MsgBox("Delete?", platform::mb::YesNo | platform::mb::Question),
                  platform::No);
        EXPECT_EQ(platform::MsgBox("Sure?", platform::mb::YesNo, "Own caption"), platform::Yes);
        // No answer queued: reported, and the default button is taken.
        EXPECT_EQ(platform::MsgBox("Q", platform::mb::YesNo | platform::mb::DefaultButton2),
                  platform::No);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_TRUE(problems[0].contains("unanswered")) << problems[0].toStdString();
        boxes.answer(platform::OK);
    }
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_TRUE(problems[1].contains("left unused"));

    QTimer::singleShot(0, [&] {
        QTRY_VERIFY(qobject_cast<QMessageBox*>(QApplication::activeModalWidget()));
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        EXPECT_EQ(box->windowTitle(), "Kestadminister");
        EXPECT_EQ(box->text(), "One\nTwo");
        EXPECT_EQ(box->buttons().size(), 3);
        box->button(QMessageBox::No)->click();
    });
    EXPECT_EQ(platform::MsgBox("One\r\nTwo", platform::mb::YesNoCancel), platform::No);
}

// Every help file has a page, and a reader who follows a link must land on
// a page, and on the right part; an unknown file beeps.
TEST(Help, EveryLinkOfEveryPageLeadsToAPageAndUnknownFilesBeep) {
    const QRegularExpression link("href=\"([^\"#]*)(#([^\"]*))?\"");
    int links = 0;
    for (const char* page : {"Logon", "Kestadmin", "User", "Option", "List", "Deployment"}) {
        QFile file(platform::HelpPageFor(QString(page) + ".chm"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << page;
        for (auto m = link.globalMatch(QString::fromUtf8(file.readAll())); m.hasNext(); ++links) {
            auto found = m.next();
            const QString target = found.captured(1);
            ASSERT_TRUE(target.endsWith(".html")) << target.toStdString();
            QFile linked(platform::HelpPageFor(target.chopped(5) + ".chm"));
            ASSERT_TRUE(linked.open(QIODevice::ReadOnly))
                << page << " links to " << target.toStdString();
            const QString anchor = "id=\"" + found.captured(3) + "\"";
            EXPECT_TRUE(found.captured(3).isEmpty() ||
                        QString::fromUtf8(linked.readAll()).contains(anchor))
                << page << " links to " << found.captured(0).toStdString();
        }
    }
    EXPECT_GT(links, 10);
    int beeps = platform::BeepCount();
    EXPECT_FALSE(platform::ShowHelp("Nothing.chm"));
    EXPECT_EQ(platform::BeepCount(), beeps + 1);
}

// The texts the lists show and sort on: sortable ones follow time order to
// the second; the default ones drop midnight and show only the time below
// one day, with four-digit years whatever the locale's short format; a number
// no day has (from a rogue server or a hand-edited database) has no text.
TEST(DateText, SortableTextsFollowTimeOrderDefaultTextsDropMidnightAndNoDayHasNoText) {
    const std::pair<double, const char*> rows[] = {
        {0, "1899-12-30 00:00:00"},
        {46010.25, "2025-12-19 06:00:00"},
        {46010 + 86399.6 / 86400, "2025-12-20 00:00:00"},  // not "24:00:00"
        {46010 + 86399.0 / 86400, "2025-12-19 23:59:59"},
        {46010.2500116, "2025-12-19 06:00:01"},
        {-1.5, "1899-12-29 12:00:00"}};  // the fraction counts forward
    for (const auto& [day, sortable] : rows)
        EXPECT_EQ(platform::SortableDateText(day), sortable) << day;
    EXPECT_FALSE(platform::SortableDateText(3e6).isEmpty());
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300, -1e19}) {
        EXPECT_EQ(platform::SortableDateText(bad), "") << bad;
        EXPECT_EQ(platform::DefaultDateText(bad), "") << bad;
    }
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    EXPECT_EQ(platform::DefaultDateText(46010.25), "19/12/2025 06:00:00");
    EXPECT_EQ(platform::DefaultDateText(46010), "19/12/2025");
    EXPECT_EQ(platform::DefaultDateText(0.75), "18:00:00");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_TRUE(platform::DefaultDateText(46010).contains("2025"));
    QLocale::setDefault(before);
}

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
// sort of the order the click found, over many ties, capitals, non-ASCII
// folds unlike lower case, surrogate pairs, the private-use area (after them
// in UTF-16, before in UTF-8) and long texts. The unsorted list's first column
// descends at the first click, a new column ascends, the same one turns round;
// a column sorts by the one its Tag names (a hidden copy of padded numbers),
// by itself when it names none; one out of range only clears the icons. Only
// the sorted column shows an icon: SortDown ascending, SortUp descending.
// Every text is read back through the rows, so none may be garbled.
TEST_F(ListViewTest, HeaderClicksSortStablyCaseInsensitivelyAndMoveTheIcon) {
    lv.addColumn("Note", 1000, Qt::AlignLeft, "not a number");
    QObject::connect(&lv, &ListView::columnClick,
                     [this](int index) { MyGlobal::SortListView(lv, index); });
    QAbstractItemModelTester tester(lv.model(),
                                    QAbstractItemModelTester::FailureReportingMode::Fatal);
    QStringList words = QString("b B a Ä ä ab AB z  é ß ss ΣΊΣΥΦΟΣ σίσυφος ς").split(' ');
    words << QString(300, 'x') << QString::fromUcs4(U"\U0001F600")
          << QString::fromUcs4(U"\U00010400") << QString::fromUcs4(U"\U00010428")
          << QString(QChar(0xE000));
    std::mt19937 rng(3);
    auto word = [&] { return words[static_cast<int>(rng() % words.size())]; };
    QStringList texts;
    for (int i = 0; i < 3000; ++i) {
        texts << word() + word();
        lv.setSubItem(add(texts.back(), i), 3, word());
    }
    for (int i = 0; i < 3000; ++i)
        ASSERT_EQ(lv.text(lv.findKey("K" + QString::number(i))), texts[i]);
    show();
    std::vector<ListView::ListItem> expected = rows();
    const struct {
        int column, sortKey, order, icon;  // icon 0: none anywhere
    } steps[] = {{1, 0, 1, 1}, {1, 0, 0, 1}, {1, 0, 1, 1}, {2, 2, 0, 2},
                 {2, 2, 1, 2}, {4, 3, 0, 4}, {1, 0, 0, 1}, {9, 0, 0, 0}};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& step = steps[i];
        SCOPED_TRACE("click " + std::to_string(i + 1) + " on column " +
                     std::to_string(step.column));
        QHeaderView* header = lv.header();
        if (step.column > lv.columnCount())
            MyGlobal::SortListView(lv, step.column);
        else
            QTest::mouseClick(
                header->viewport(), Qt::LeftButton, {},
                QPoint(header->sectionViewportPosition(step.column - 1) + 5, header->height() / 2));
        auto text = [&](ListView::ListItem item) {
            return step.sortKey ? lv.subItem(item, step.sortKey) : lv.text(item);
        };
        std::stable_sort(expected.begin(), expected.end(), [&](auto a, auto b) {
            const int c = QString::compare(text(a), text(b), Qt::CaseInsensitive);
            return step.order ? c > 0 : c < 0;
        });
        ASSERT_EQ(rows(), expected);
        EXPECT_EQ(lv.sortKey(), step.sortKey);
        EXPECT_EQ(lv.sortOrder(), step.order);
        for (int column = 1; column <= lv.columnCount(); ++column)
            EXPECT_EQ(lv.columnIcon(column), column != step.icon ? QString()
                                             : step.order        ? "SortUp"
                                                                 : "SortDown")
                << column;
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

// A fill that selects each row it writes, as the views do, ends with the
// last one selected, whatever happened to the rows on the way; a key taken
// gives no second row.
TEST_F(ListViewTest, SelectingWhileFillingLeavesTheLastSelection) {
    show();
    lv.reserve(1000);
    ListView::ListItem last = ListView::kNoItem;
    for (int i = 0; i < 1000; ++i) {
        last = add(QString("row%1").arg(i), i);
        lv.setSelectedItem(last);
    }
    EXPECT_EQ(lv.selectedItems(), std::vector<ListView::ListItem>({last}));
    EXPECT_EQ(lv.currentIndex().row(), lv.positionOf(last));
    EXPECT_EQ(lv.addItem("K5", "again"), ListView::kNoItem);  // keys are unique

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

}  // namespace
}  // namespace kest::test
