// The Events tab: the log's rows, their sorting and deleting many at once.

#include <QHeaderView>
#include <QTabBar>

#include "admin/AdminFixture.h"
#include "platform/System.h"

namespace kest::test {
namespace {

class EventsView : public AdminFixture {
protected:
    // Six events of our own, EventIDs 101 to 106, in an otherwise empty log.
    void plantSix() {
        // Clearing the log first makes our six the only planted rows. The logon during open()
        // still adds its own event.
        sql("DELETE FROM Events");
        sql("INSERT INTO Events (EventID, Type, Date, Code, Text) VALUES "
            "(101, 'Logon', 46300.50, 12, 'one'), (102, 'Logon', 46010.25, "
            "7, 'two'), (103, 'Logon failed', 46300.75, 2, 'three'), (104, "
            "'Batch update', 46299.10, 5, 'four'), (105, 'Logon', 46301.00, "
            "30, 'five'), (106, 'Logon', 46001.99, 1, 'six')");
    }
    platform::ListView& lv() { return *window->lvEvents; }
    // Our keys are K101 to K106, four characters long. The filter drops the logon's own event so
    // the order checks see only ours.
    QStringList order() {
        QStringList keys;
        for (int p = 0; p < lv().count(); ++p)
            if (lv().key(lv().itemAt(p)).size() == 4)  // ours: K1xx
                keys << lv().key(lv().itemAt(p));
        return keys;
    }
    void clickHeader(int column) {
        QHeaderView* header = lv().header();
        int x = header->sectionViewportPosition(column - 1) + header->sectionSize(column - 1) / 2;
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
    }
};

TEST_P(EventsView, RowsCarryTheirSortCopiesAndSortByValue) {
    plantSix();
    open();
    ASSERT_NO_FATAL_FAILURE(showTab(2));
    auto item = lv().findKey("K102");
    ASSERT_NE(item, platform::ListView::kNoItem);
    EXPECT_EQ(lv().text(item), "Logon");
    EXPECT_EQ(lv().subItem(item, 2), "7");
    EXPECT_EQ(lv().subItem(item, 3), "two");
    // The hidden sort copy pads the code to 8 digits. As plain text "12" would sort before "7",
    // but "00000007" sorts before "00000012".
    EXPECT_EQ(lv().subItem(item, 5), "00000007");
    // 46010.25 is day 46010 plus a quarter of a day, which the list shows as 06:00:00.
    EXPECT_EQ(lv().subItem(item, 4), "2025-12-19 06:00:00");
    EXPECT_EQ(lv().smallIcon(item), "EventNormal");
    EXPECT_EQ(lv().subItem(lv().findKey("K101"), 5), "00000012");

    // Code sorts through its padded copy: code 1 (K106) comes first, and 7 (K102) comes before 12
    // (K101).
    clickHeader(3);  // Code: 7 before 12
    QStringList byCode = order();
    EXPECT_LT(byCode.indexOf("K102"), byCode.indexOf("K101"));
    EXPECT_EQ(byCode.first(), "K106");  // code 1
    // A click on a different column starts ascending. By date serial the order is 46001.99,
    // 46010.25, 46299.10, 46300.50, 46300.75, 46301.00.
    clickHeader(2);                     // Date
    // The logon's own event is today's, after all of ours.
    EXPECT_EQ(order().mid(0, 6), QStringList({"K106", "K102", "K104", "K101", "K103", "K105"}));
}

TEST_P(EventsView, DeletingTwoSelectedRowsRemovesExactlyThoseInOneBatch) {
    plantSix();
    open();
    ASSERT_NO_FATAL_FAILURE(showTab(2));
    lv().setSelectedItem(lv().findKey("K102"));
    // The second call adds K105 to the selection instead of replacing K102.
    lv().setSelectedItem(lv().findKey("K105"), true);
    int64_t batchesBefore = events("Batch update");
    boxes->answer(platform::Yes);
    window->Toolbar1_ButtonClick("Delete");
    ASSERT_EQ(boxes->shown().size(), 1u);
    EXPECT_EQ(boxes->shown()[0].prompt, "Are you sure you want to delete these event(s)");
    EXPECT_EQ(boxes->shown()[0].style, platform::mb::YesNo | platform::mb::Question);
    // Both rows are gone from the database and the four others remain, so exactly the selected
    // rows were deleted.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Events WHERE EventID IN (102, 105)"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Events WHERE EventID IN (101, 103, 104, 106)"), 4);
    EXPECT_EQ(lv().findKey("K102"), platform::ListView::kNoItem);
    EXPECT_EQ(lv().findKey("K105"), platform::ListView::kNoItem);
    EXPECT_NE(lv().findKey("K101"), platform::ListView::kNoItem);
    // One batch for both.
    EXPECT_EQ(events("Batch update"), batchesBefore + 1);
    // Filter 1 shows only the pending records. A count of 0 means nothing is left unsent, and
    // lifting the filter afterwards restores the view for TearDown.
    MyGlobal::rsEvents->SetFilter(1);
    EXPECT_EQ(MyGlobal::rsEvents->RecordCount(), 0);
    MyGlobal::rsEvents->SetFilter(0);
}

// A record whose identifier cannot be read does not stop the marking of
// the others; a refused batch is told without the hourglass.
TEST_P(EventsView, AnUnreadableRecordDoesNotStopTheDeletionOfTheOthers) {
    plantSix();
    open();
    ASSERT_NO_FATAL_FAILURE(showTab(2));
    RecordsetPtr& rs = MyGlobal::rsEvents;
    // Blanking 101's identifier in the recordset only makes it unreadable to the marking loop. The
    // database row keeps its key.
    for (std::size_t r = 0; r < rs->size(); ++r)
        if (rs->cell(r, 0).toInt() == 101)  // comes before the two chosen
            rs->cellRef(r, 0) = Value::null();
    lv().setSelectedItem(lv().findKey("K102"));
    lv().setSelectedItem(lv().findKey("K105"), true);
    boxes->answer(platform::Yes);
    window->Toolbar1_ButtonClick("Delete");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Events WHERE EventID IN (102, 105)"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Events WHERE EventID IN (101, 103)"), 2);

    // Someone else deleted 103 meanwhile: the batch is refused.
    sql("DELETE FROM Events WHERE EventID = 103");
    lv().setSelectedItem(lv().findKey("K103"));
    boxes->answer(platform::Yes);
    // The answers are queued in order: Yes for the confirmation, then OK for the failure message.
    boxes->answer(platform::OK);
    window->Toolbar1_ButtonClick("Delete");
    // The boxes are the first confirmation, the second confirmation, and the failure message at
    // index 2.
    ASSERT_EQ(boxes->shown().size(), 3u);
    EXPECT_TRUE(boxes->shown()[2].prompt.startsWith("Batch update Kestlogon.UpdateRS failed"));
    // The failure is shown with the normal pointer, and none is left busy afterwards.
    EXPECT_FALSE(boxes->shown()[2].busyPointer);
    EXPECT_FALSE(platform::BusyPointerShown());
}

INSTANTIATE_TEST_SUITE_P(Modes, EventsView, GuiModes(), modeName);

}  // namespace
}  // namespace kest::test
