// BatchUpdate and SortListView, the procedures every view shares.

#include <QTest>

#include "platform/ListView.h"
#include "remote/ObjectFactory.h"
#include "service/Errors.h"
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

TEST_P(BatchUpdateTest, NothingPendingCallsNothing) {
    EXPECT_EQ(MyGlobal::BatchUpdate(MyGlobal::rsUsers, users), BatchOutcome::NothingToSend);
    EXPECT_EQ(standIn->updateCalls, 0);
    EXPECT_TRUE(boxes->shown().empty());
    EXPECT_EQ(MyGlobal::rsUsers->Filter(), 0);
}

TEST_P(BatchUpdateTest, PendingChangesReachTheDatabase) {
    renameAdmin("Ada");
    EXPECT_EQ(MyGlobal::BatchUpdate(MyGlobal::rsUsers, users), BatchOutcome::Sent);
    EXPECT_EQ(standIn->updateCalls, 1);
    EXPECT_TRUE(boxes->shown().empty());
    EXPECT_EQ(MyGlobal::rsUsers->Filter(), 0);
    EXPECT_GE(MyGlobal::rsUsers->RecordCount(), 1);
    auto fresh = standIn->GetTable(MyGlobal::DBused, "Users");
    ASSERT_TRUE(fresh.ok());
    fresh.value()->Find("UserID = 1");
    EXPECT_EQ(fresh.value()->Fields("Firstname").Value().toText(), "Ada");
}

TEST_P(BatchUpdateTest, NegativeResultIsShownWithNumberAndDescription) {
    renameAdmin("Ada");
    standIn->updateAnswer = Result<int32_t>(Error{-5, "Invalid procedure call or argument"});
    boxes->answer(platform::OK);
    EXPECT_EQ(MyGlobal::BatchUpdate(MyGlobal::rsUsers, users), BatchOutcome::Refused);
    ASSERT_EQ(boxes->shown().size(), 1u);
    EXPECT_EQ(boxes->shown()[0].prompt,
              "Batch update Kestlogon.UpdateRS failed with error -5: \r\n"
              "Invalid procedure call or argument");
    EXPECT_EQ(boxes->shown()[0].style, platform::mb::Critical);
    EXPECT_EQ(boxes->shown()[0].title, "Kestadminister");
    EXPECT_EQ(MyGlobal::rsUsers->Filter(), 0);
}

TEST_P(BatchUpdateTest, ARefusalOfTheRealServiceNamesTheRecord) {
    // A second user with the administrator's name breaks the unique names.
    RecordsetPtr& rs = MyGlobal::rsUsers;
    rs->AddNew();
    rs->Fields("UserID").SetValue(Value(int32_t{500}));
    rs->Fields("Name").SetValue(Value("ADMIN"));
    rs->Update();
    boxes->answer(platform::OK);
    EXPECT_EQ(MyGlobal::BatchUpdate(rs, users), BatchOutcome::Refused);
    ASSERT_EQ(boxes->shown().size(), 1u);
    EXPECT_TRUE(boxes->shown()[0].prompt.startsWith(
        QString("Batch update Kestlogon.UpdateRS failed with error %1: \r\n")
            .arg(err::kDuplicateUserName)))
        << boxes->shown()[0].prompt.toStdString();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Users WHERE UserID = 500"), 0);
}

TEST_P(BatchUpdateTest, AReplacementComesBackToTheCaller) {
    renameAdmin("Ada");
    RecordsetPtr before = MyGlobal::rsUsers;
    auto replacement = std::make_shared<Recordset>(before->fieldDefs());
    replacement->SetFilter(1);
    standIn->updateReplacement = replacement;
    standIn->updateAnswer = Result<int32_t>(1);
    EXPECT_EQ(MyGlobal::BatchUpdate(MyGlobal::rsUsers, users), BatchOutcome::Sent);
    EXPECT_EQ(MyGlobal::rsUsers, replacement);
    EXPECT_EQ(MyGlobal::rsUsers->Filter(), 0);
}

TEST_P(BatchUpdateTest, AFailedCallIsShownAndKeepsTheChangesPending) {
    renameAdmin("Ada");
    standIn->updateAnswer =
        Result<int32_t>(Error{err::kUnreachable, "Server unreachable: cannot reach the service"});
    boxes->answer(platform::OK);
    EXPECT_EQ(MyGlobal::BatchUpdate(MyGlobal::rsUsers, users), BatchOutcome::NotSent);
    EXPECT_EQ(boxes->lastPrompt(),
              QString("Batch update Kestlogon.UpdateRS failed with error %1: \r\n"
                      "Server unreachable: cannot reach the service")
                  .arg(err::kUnreachable));
    EXPECT_EQ(MyGlobal::rsUsers->Filter(), 0);
    MyGlobal::rsUsers->SetFilter(1);
    EXPECT_EQ(MyGlobal::rsUsers->RecordCount(), 1);
    MyGlobal::rsUsers->SetFilter(0);
}

TEST_P(BatchUpdateTest, NoServiceObjectIsAFailedCall) {
    renameAdmin("Ada");
    MyGlobal::BusinessObject.reset();
    boxes->answer(platform::OK);
    EXPECT_EQ(MyGlobal::BatchUpdate(MyGlobal::rsUsers, users), BatchOutcome::NotSent);
    EXPECT_EQ(boxes->shown().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, BatchUpdateTest, GuiModes(), modeName);

// ---- SortListView --------------------------------------------------------

class SortListViewTest : public testing::Test {
protected:
    void SetUp() override {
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
    }
    QStringList order() const {
        QStringList keys;
        for (int p = 0; p < lv.count(); ++p)
            keys << lv.key(lv.itemAt(p));
        return keys;
    }
    QStringList icons() const {
        QStringList all;
        for (int c = 1; c <= lv.columnCount(); ++c)
            all << lv.columnIcon(c);
        return all;
    }
    platform::ListView lv;
};

TEST_F(SortListViewTest, ClicksCycleAscendingDescendingAscending) {
    MyGlobal::SortListView(lv, 2);
    EXPECT_EQ(order(), QStringList({"K2", "K9", "K10", "K100"}));
    EXPECT_EQ(lv.sortKey(), 2);
    EXPECT_EQ(icons(), QStringList({"", "SortDown", "", ""}));
    MyGlobal::SortListView(lv, 2);
    EXPECT_EQ(order(), QStringList({"K100", "K10", "K9", "K2"}));
    EXPECT_EQ(icons(), QStringList({"", "SortUp", "", ""}));
    MyGlobal::SortListView(lv, 2);
    EXPECT_EQ(order(), QStringList({"K2", "K9", "K10", "K100"}));
    EXPECT_EQ(icons(), QStringList({"", "SortDown", "", ""}));
}

TEST_F(SortListViewTest, AnotherColumnMovesTheIconAndSortsItsText) {
    MyGlobal::SortListView(lv, 2);
    MyGlobal::SortListView(lv, 2);
    MyGlobal::SortListView(lv, 1);
    EXPECT_EQ(lv.sortOrder(), 0);
    EXPECT_EQ(order(), QStringList({"K2", "K10", "K9", "K100"}));  // ann bob Carl dave
    EXPECT_EQ(icons(), QStringList({"SortDown", "", "", ""}));
    // A Tag that names no column sorts by the clicked column.
    MyGlobal::SortListView(lv, 4);
    EXPECT_EQ(lv.sortKey(), 3);
    EXPECT_EQ(order(), QStringList({"K100", "K2", "K9", "K10"}));
}

TEST_F(SortListViewTest, FirstColumnOfAnUnsortedListSortsDescending) {
    EXPECT_FALSE(lv.sorted());
    MyGlobal::SortListView(lv, 1);
    EXPECT_TRUE(lv.sorted());
    EXPECT_EQ(lv.sortOrder(), 1);
    EXPECT_EQ(order(), QStringList({"K100", "K9", "K10", "K2"}));  // dave Carl bob ann
    EXPECT_EQ(icons(), QStringList({"SortUp", "", "", ""}));
}

TEST_F(SortListViewTest, OutOfRangeIndexOnlyClearsTheIcons) {
    MyGlobal::SortListView(lv, 2);
    MyGlobal::SortListView(lv, 9);
    EXPECT_EQ(icons(), QStringList({"", "", "", ""}));
    EXPECT_EQ(lv.sortKey(), 2);
}

}  // namespace
}  // namespace kest::test
