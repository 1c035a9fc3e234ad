// The main window: tabs, tool bar, layout, stored position, help.

#include <QAction>
#include <QGroupBox>
#include <QTabBar>
#include <QToolBar>

#include "admin/AdminFixture.h"
#include "platform/Help.h"
#include "platform/Settings.h"
#include "remote/ObjectFactory.h"
#include "support/gui/StandInService.h"

namespace kest::test {
namespace {

using platform::pixelsToTwipsX;
using platform::pixelsToTwipsY;
using platform::twipsToPixelsX;
using platform::twipsToPixelsY;

class MainWindow : public AdminFixture {
protected:
    void clickTab(int index) {
        QTabBar* tabs = window->tabStrip();
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(index - 1).center());
    }
    bool enabled(const char* key) { return window->toolbarButton(key)->isEnabled(); }
    QGroupBox* frame(int i) { return window->findChild<QGroupBox*>(QString("Frames%1").arg(i)); }
    static QString stored(const char* key) {
        return platform::GetSetting("Kestadminister", "Startup", key, "(none)");
    }
};

TEST_P(MainWindow, EachTabShowsItsFrameAndSetsTheToolBar) {
    open();
    EXPECT_EQ(window->windowTitle(), "Talvane - Administrator");
    EXPECT_EQ(window->selectedTab(), 1);
    struct Expect {
        bool newOn, openOn, deleteOn;
    };
    const Expect table[] = {
        {true, true, true}, {true, true, true}, {false, false, true}, {false, true, false}};
    for (int tab : {3, 4, 2, 1}) {
        SCOPED_TRACE(tab);
        clickTab(tab);
        EXPECT_EQ(window->selectedTab(), tab);
        for (int f = 1; f <= 4; ++f)
            EXPECT_EQ(frame(f)->isVisible(), f == tab) << f;
        const Expect& e = table[tab - 1];
        EXPECT_EQ(enabled("New"), e.newOn);
        EXPECT_EQ(enabled("Open"), e.openOn);
        EXPECT_EQ(enabled("Delete"), e.deleteOn);
        EXPECT_TRUE(enabled("Help"));
    }
    EXPECT_EQ(frame(1)->title(), "Users of the database");
    EXPECT_EQ(window->tabStrip()->tabToolTip(2), "Show the database events");
}

TEST_P(MainWindow, HelpOpensTheMainHelpAndPrintDoesNothing) {
    open();
    int shown = platform::HelpShownCount();
    QTest::mouseClick(
        window->findChild<QToolBar*>("Toolbar1")->widgetForAction(window->toolbarButton("Help")),
        Qt::LeftButton);
    EXPECT_EQ(platform::HelpShownCount(), shown + 1);
    EXPECT_EQ(platform::LastHelpShown(), "Kestadmin.chm");
    expectNoModal([&] { window->Toolbar1_ButtonClick("Print"); });
}

// Delete on each tab asks first: No keeps the record, Yes deletes it from
// the list and the database. Account 1 is never deleted; without a
// selected user or option Open and Delete do nothing.
TEST_P(MainWindow, DeleteAsksFirstOnEachTabAndNoKeepsTheRecord) {
    const int32_t olga = addUser({.name = "olga", .password = "p", .security = 2});
    sql("INSERT INTO Options (OptionID, Item, Category, Value) VALUES "
        "(902, 'Motto', 'General', '')");
    sql("INSERT INTO Events (EventID, Type, Date, Code, Text) VALUES "
        "(903, 'Logon', 46300, 1, 'e')");
    open();
    struct Row {
        const char* scenario;
        int tab;
        platform::ListView* lv;
        std::string table, key;
        int32_t id;
        QString prompt;
        int style;
    };
    const int question = platform::mb::Question | platform::mb::YesNo;
    const Row rows[] = {
        {"a user", 0, window->lvUsers, "Users", "UserID", olga,
         "Are you sure you want to delete user account 'olga'",
         question | platform::mb::DefaultButton1},
        {"an option", 1, window->lvOptions, "Options", "OptionID", 902,
         "Are you sure you want to delete option 'Motto'", question | platform::mb::DefaultButton1},
        {"an event", 2, window->lvEvents, "Events", "EventID", 903,
         "Are you sure you want to delete these event(s)", question},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.scenario);
        ASSERT_NO_FATAL_FAILURE(showTab(row.tab));
        const QString key = QString("K%1").arg(row.id);
        const std::string stored = "SELECT COUNT(*) FROM " + row.table + " WHERE " + row.key +
                                   " = " + std::to_string(row.id);
        row.lv->setSelectedItem(row.lv->findKey(key));
        boxes->answer(platform::No);
        window->Toolbar1_ButtonClick("Delete");
        EXPECT_EQ(boxes->lastPrompt(), row.prompt);
        EXPECT_EQ(boxes->shown().back().style, row.style);
        EXPECT_NE(row.lv->findKey(key), platform::ListView::kNoItem);
        EXPECT_EQ(scalar(stored), 1);
        boxes->answer(platform::Yes);
        window->Toolbar1_ButtonClick("dElEtE");  // the keys ignore letter case
        EXPECT_EQ(row.lv->findKey(key), platform::ListView::kNoItem);
        EXPECT_EQ(scalar(stored), 0);
        if (row.tab == 2) {
            continue;  // the log's own question stands for an empty choice too
        }
        row.lv->clearSelection();
        row.lv->setCurrentIndex(QModelIndex());
        expectNoModal([&] {
            window->Toolbar1_ButtonClick("Open");
            window->Toolbar1_ButtonClick("Delete");
        });
    }
    ASSERT_NO_FATAL_FAILURE(showTab(0));
    window->lvUsers->setSelectedItem(window->lvUsers->findKey("K1"));
    boxes->answer(platform::OK);
    window->Toolbar1_ButtonClick("Delete");
    EXPECT_EQ(boxes->lastPrompt(),
              "This is a reserved account and shold be the administrators account.  It can not "
              "be deleted");
    EXPECT_EQ(boxes->shown().back().style, platform::mb::Critical);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Users WHERE UserID = 1"), 1);
    EXPECT_EQ(boxes->shown().size(), 7u);
}

TEST_P(MainWindow, NeverSmallerThan4000TwipsAndMinimizingKeepsTheLayout) {
    open();
    window->resize(40, 400);
    QApplication::processEvents();
    EXPECT_GE(pixelsToTwipsX(window->width()), 4000 - 15);
    window->resize(600, 40);
    QApplication::processEvents();
    EXPECT_GE(pixelsToTwipsY(window->height()), 4000 - 15);

    window->resize(900, 700);
    QApplication::processEvents();
    QRect laidOut = window->lvUsers->geometry();
    EXPECT_EQ(laidOut.width(), frame(1)->width() - twipsToPixelsX(120));
    EXPECT_EQ(laidOut.height(), frame(1)->height() - twipsToPixelsY(300));
    window->showMinimized();
    QApplication::processEvents();
    EXPECT_EQ(window->lvUsers->geometry(), laidOut);
    window->showNormal();
    window->resize(1000, 700);
    QApplication::processEvents();
    EXPECT_EQ(window->lvUsers->width(), frame(1)->width() - twipsToPixelsX(120));
}

TEST_P(MainWindow, FirstRunOpensAtTheDefaultPlaceAndClosingStoresIt) {
    open();
    EXPECT_NEAR(pixelsToTwipsX(window->width()), 6000, 15);
    EXPECT_NEAR(pixelsToTwipsY(window->height()), 4000, 15);
    EXPECT_EQ(stored("Width"), "(none)");
    window->move(twipsToPixelsX(1500), twipsToPixelsY(900));
    window->resize(twipsToPixelsX(9000), twipsToPixelsY(6000));
    QApplication::processEvents();
    window->close();
    EXPECT_NEAR(stored("Width").toInt(), 9000, 15);
    EXPECT_NEAR(stored("Height").toInt(), 6000, 15);
    EXPECT_NE(stored("Left"), "(none)");
    EXPECT_NE(stored("Top"), "(none)");
}

TEST_P(MainWindow, StoredPositionIsRestoredAndAMaximizedCloseKeepsIt) {
    platform::SaveSetting("Kestadminister", "Startup", "Left", "300");
    platform::SaveSetting("Kestadminister", "Startup", "Top", "450");
    platform::SaveSetting("Kestadminister", "Startup", "Width", "10500");
    platform::SaveSetting("Kestadminister", "Startup", "Height", "7200");
    open();
    EXPECT_NEAR(pixelsToTwipsX(window->width()), 10500, 15);
    EXPECT_NEAR(pixelsToTwipsY(window->height()), 7200, 15);
    window->showMaximized();
    QApplication::processEvents();
    window->close();
    EXPECT_EQ(stored("Width"), "10500");
    EXPECT_EQ(stored("Left"), "300");
}

// What only a service across the network does.
class MainWindowOverTheNetwork : public MainWindow {};

TEST_P(MainWindowOverTheNetwork, TablesThatCannotBeReadEndTheLoadWithAMessage) {
    // The logon reaches the service, the program's object does not.
    platform::SaveSetting("Talvane", "Database", "Server01", "127.0.0.1:1");
    std::string server = serverName();
    MyGlobal::LogonDBInstance().setObjectCreator(
        [server](const std::string& progId, const std::string&) {
            return CreateObject(progId, server);
        });
    boxes->answer(platform::OK);
    boxes->answer(platform::OK);
    EXPECT_EQ(load(), frmAdmin::LoadResult::Failed);
    ASSERT_EQ(boxes->shown().size(), 2u);
    EXPECT_TRUE(boxes->shown()[1].prompt.startsWith(
        "ReadData: error -1016 reading the table \"Users\"\r\n"))
        << boxes->shown()[1].prompt.toStdString();
    EXPECT_EQ(boxes->shown()[1].style, platform::mb::Critical);
    EXPECT_FALSE(window->isVisible());
}

// A record whose deletion is pending is on its way out: no view shows it.
TEST_P(MainWindow, ARecordWithAPendingDeletionGetsNoRowInAnyView) {
    sql("INSERT INTO Options (OptionID, Item, Category, Value) "
        "VALUES (1, 'Item', 'Category', 'Value')");
    open();
    struct View {
        const char* table;
        RecordsetPtr& rs;
        platform::ListView* lv;
        void (frmAdmin::*fill)();
    };
    const View views[] = {
        {"Users", MyGlobal::rsUsers, window->lvUsers, &frmAdmin::ShowAllUsers},
        {"Options", MyGlobal::rsOptions, window->lvOptions, &frmAdmin::ShowAllOptions},
        {"Events", MyGlobal::rsEvents, window->lvEvents, &frmAdmin::ShowAllEvents},
        {"AdministerTables", MyGlobal::rsTables, window->lvLists, &frmAdmin::ShowAllLists},
    };
    for (const View& v : views) {
        SCOPED_TRACE(v.table);
        ASSERT_GE(v.rs->RecordCount(), 1);
        v.rs->MoveFirst();
        const QString key = "K" + QString::fromStdString(v.rs->Fields(0).Value().toText());
        const int rows = v.lv->count();
        ASSERT_NE(v.lv->findKey(key), platform::ListView::kNoItem);
        v.rs->Delete();
        (window.get()->*v.fill)();
        EXPECT_EQ(v.lv->findKey(key), platform::ListView::kNoItem);
        EXPECT_EQ(v.lv->count(), rows - 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, MainWindow, GuiModes(), modeName);
INSTANTIATE_TEST_SUITE_P(Modes, MainWindowOverTheNetwork, testing::Values(Mode::Remote), modeName);

}  // namespace
}  // namespace kest::test
