// BatchUpdate and SortListView, the procedures every view shares.

#include <QTest>

#include "platform/ListView.h"
#include "remote/ObjectFactory.h"
#include "shared/MyGlobal.h"
#include "support/gui/GuiFixture.h"
#include "support/gui/StandInService.h"

namespace kest::test {
namespace {

using MyGlobal::BatchOutcome;

class BatchUpdateTest : public GuiFixture {
protected:
    void SetUp() override {
        GuiFixture::SetUp();
        if (HasFatalFailure())
            return;
        admin();  // logs on; later objects share the session
        ASSERT_NO_FATAL_FAILURE(connect());
    }

    void connect() {
        auto real = CreateObject(kBusinessRulesProgID, serverName());
        ASSERT_TRUE(real.ok()) << real.error().description;
        standIn = std::make_shared<StandInService>(real.value());
        MyGlobal::BusinessObject = standIn;
        MyGlobal::DBused = dsn_;
        auto table = standIn->GetTable(MyGlobal::DBused, "Users");
        ASSERT_TRUE(table.ok()) << table.error().description;
        MyGlobal::rsUsers = table.value();
    }

    void renameAdmin(const std::string& firstname) {
        RecordsetPtr& rs = MyGlobal::rsUsers;
        rs->MoveFirst();
        rs->Find("UserID = 1");
        rs->Fields("Firstname").SetValue(Value(firstname));
        rs->Update();
    }

    std::shared_ptr<StandInService> standIn;
    std::string users = "Users";
};

TEST_P(BatchUpdateTest, NothingPendingCallsNothingAndChangesReachTheDatabaseOrAreReplaced) {
    EXPECT_EQ(MyGlobal::BatchUpdate(MyGlobal::rsUsers, users), BatchOutcome::NothingToSend);
    EXPECT_EQ(standIn->updateCalls, 0);
    EXPECT_EQ(MyGlobal::rsUsers->Filter(), 0);
    renameAdmin("Ada");
    EXPECT_EQ(MyGlobal::BatchUpdate(MyGlobal::rsUsers, users), BatchOutcome::Sent);
    EXPECT_EQ(standIn->updateCalls, 1);
    EXPECT_TRUE(boxes->shown().empty());
    EXPECT_EQ(MyGlobal::rsUsers->Filter(), 0);
    auto fresh = standIn->GetTable(MyGlobal::DBused, "Users");
    ASSERT_TRUE(fresh.ok());
    fresh.value()->Find("UserID = 1");
    EXPECT_EQ(fresh.value()->Fields("Firstname").Value().toText(), "Ada");

    // A recordset the service hands back takes the place of the caller's.
    renameAdmin("Bea");
    auto replacement = std::make_shared<Recordset>(MyGlobal::rsUsers->fieldDefs());
    replacement->SetFilter(1);
    standIn->updateReplacement = replacement;
    standIn->updateAnswer = Result<int32_t>(1);
    EXPECT_EQ(MyGlobal::BatchUpdate(MyGlobal::rsUsers, users), BatchOutcome::Sent);
    EXPECT_EQ(MyGlobal::rsUsers, replacement);
    EXPECT_EQ(MyGlobal::rsUsers->Filter(), 0);
}

// A refusal is shown with its number and description; the changes stay
// pending for the next batch.
TEST_P(BatchUpdateTest, EveryFailureIsShownAndLeavesTheRecordsetUnfiltered) {
    struct Case {
        const char* name;
        Error error;  // number 0: no service object at all
        BatchOutcome outcome;
    };
    const Case cases[] = {
        {"refused", {-5, "Invalid procedure call or argument"}, BatchOutcome::Refused},
        {"no service object", {0, ""}, BatchOutcome::NotSent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(connect());
        renameAdmin("Ada");
        standIn->updateAnswer = Result<int32_t>(c.error);
        if (!c.error.number)
            MyGlobal::BusinessObject.reset();
        boxes->answer(platform::OK);
        const std::size_t before = boxes->shown().size();
        EXPECT_EQ(MyGlobal::BatchUpdate(MyGlobal::rsUsers, users), c.outcome);
        ASSERT_EQ(boxes->shown().size(), before + 1);
        if (c.error.number) {
            EXPECT_EQ(boxes->lastPrompt(),
                      QString("Batch update Kestlogon.UpdateRS failed with error %1: \r\n%2")
                          .arg(c.error.number)
                          .arg(QString::fromStdString(c.error.description)));
            EXPECT_EQ(boxes->shown().back().style, platform::mb::Critical);
            EXPECT_EQ(boxes->shown().back().title, "Kestadminister");
        }
        EXPECT_EQ(MyGlobal::rsUsers->Filter(), 0);
        MyGlobal::rsUsers->SetFilter(1);
        EXPECT_EQ(MyGlobal::rsUsers->RecordCount(), 1) << "the change is still pending";
        MyGlobal::rsUsers->SetFilter(0);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, BatchUpdateTest, GuiModes(), modeName);

// Names sort as text (ann bob Carl dave), the Id column by its Tag's
// column of padded numbers. Only the sorted column shows an icon: SortDown
// ascending, SortUp descending.
TEST(SortListView, ClicksSortAndMoveTheIcon) {
    struct Case {
        const char* name;
        std::vector<int> clicks;
        QString order;   // the keys from the top
        int iconColumn;  // 0: no icon anywhere
        int sortKey, sortOrder;
    };
    const QString byId = "K2 K9 K10 K100";
    const Case cases[] = {
        {"first click ascends", {2}, byId, 2, 2, 0},
        {"second descends", {2, 2}, "K100 K10 K9 K2", 2, 2, 1},
        {"third ascends again", {2, 2, 2}, byId, 2, 2, 0},
        {"another column ascends", {2, 2, 1}, "K2 K10 K9 K100", 1, 0, 0},
        {"a Tag naming no column sorts the clicked one", {2, 2, 1, 4}, "K100 K2 K9 K10", 4, 3, 0},
        {"an unsorted list's first column descends", {1}, "K100 K9 K10 K2", 1, 0, 1},
        {"out of range only clears the icons", {2, 9}, byId, 0, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ListView lv;
        lv.addColumn("Name", 2000);
        lv.addColumn("Id", 1000, Qt::AlignRight, "3");
        lv.addColumn("SortedId", 0);
        lv.addColumn("Note", 1000, Qt::AlignLeft, "not a number");
        const char* names[] = {"bob", "Carl", "ann", "dave"};
        const int ids[] = {10, 9, 2, 100};
        for (int i = 0; i < 4; ++i) {
            auto item = lv.addItem(QString("K%1").arg(ids[i]), names[i]);
            lv.setSubItem(item, 1, QString::number(ids[i]));
            lv.setSubItem(item, 2, QString::number(ids[i]).rightJustified(10, '0'));
            lv.setSubItem(item, 3, QString("n%1").arg(4 - i));
        }
        EXPECT_FALSE(lv.sorted());
        for (int column : c.clicks)
            MyGlobal::SortListView(lv, column);
        EXPECT_TRUE(lv.sorted());
        QStringList order;
        for (int p = 0; p < lv.count(); ++p)
            order << lv.key(lv.itemAt(p));
        EXPECT_EQ(order.join(' '), c.order);
        for (int column = 1; column <= lv.columnCount(); ++column)
            EXPECT_EQ(lv.columnIcon(column), column != c.iconColumn ? QString()
                                             : c.sortOrder          ? "SortUp"
                                                                    : "SortDown")
                << column;
        EXPECT_EQ(lv.sortKey(), c.sortKey);
        EXPECT_EQ(lv.sortOrder(), c.sortOrder);
    }
}

}  // namespace
}  // namespace kest::test
