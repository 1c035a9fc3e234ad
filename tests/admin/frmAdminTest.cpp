// The main window: the start, the identifier check, tabs, tool bar, layout,
// stored position, help, and the Lists tab.

#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QRegularExpression>

#include <atomic>
#include <random>
#include <thread>

#include "admin/AdminFixture.h"
#include "editors/frmList.h"
#include "editors/frmOption.h"
#include "editors/frmUser.h"
#include "platform/Help.h"
#include "platform/Settings.h"
#include "platform/System.h"
#include "remote/ObjectFactory.h"
#include "service/Provisioning.h"
#include "support/gui/StandInService.h"

namespace kest::test {
namespace {

using namespace platform;

class MainWindow : public AdminFixture {
protected:
    QGroupBox* frame(int i) { return window->findChild<QGroupBox*>(QString("Frames%1").arg(i)); }
    static QString stored(const char* key) {
        return GetSetting("Kestadminister", "Startup", key, "(none)");
    }
};

// The first run opens at the default size, which the window never goes
// below; closing stores the place, which the next run restores and a
// maximized close keeps. Minimizing does not lay the views out again.
TEST_P(MainWindow,
       EachTabSetsItsFrameAndToolBarEachWindowsHelpOpensAndTheWindowOpensWhereItWasClosed) {
    open();
    EXPECT_EQ(window->windowTitle(), "Talvane - Administrator");
    EXPECT_EQ(window->selectedTab(), 1);
    // Each tab (1-based) with the tool bar's buttons it leaves enabled.
    const std::pair<int, QString> rows[] = {
        {3, "Delete"}, {4, "Open"}, {2, "New Open Delete"}, {1, "New Open Delete"}};
    for (const auto& [tab, on] : rows) {
        SCOPED_TRACE(tab);
        ASSERT_NO_FATAL_FAILURE(showTab(tab - 1));
        for (int f = 1; f <= 4; ++f)
            EXPECT_EQ(frame(f)->isVisible(), f == tab) << f;
        QStringList enabled;
        for (const char* key : {"New", "Open", "Delete"})
            if (window->toolbarButton(key)->isEnabled())
                enabled << key;
        EXPECT_EQ(enabled.join(' '), on);
    }
    // Help on the tool bar, and F1 in each editor, opens that window's own page.
    const int shown = HelpShownCount();
    press(window.get(), "Help");
    EXPECT_EQ(LastHelpShown(), "Kestadmin.chm");
    const std::pair<QWidget*, const char*> editors[] = {
        {&MyGlobal::frmUserInstance(), "User.chm"},
        {&MyGlobal::frmOptionInstance(), "Option.chm"},
        {&MyGlobal::frmListInstance(), "List.chm"}};
    for (const auto& [editor, page] : editors) {
        QTest::keyClick(editor, Qt::Key_F1);
        EXPECT_EQ(LastHelpShown(), page);
    }
    EXPECT_EQ(HelpShownCount(), shown + 4);

    EXPECT_NEAR(pixelsToTwipsX(window->width()), 6000, 15);
    EXPECT_NEAR(pixelsToTwipsY(window->height()), 4000, 15);
    EXPECT_EQ(stored("Width"), "(none)");
    window->resize(40, 40);
    QApplication::processEvents();
    EXPECT_GE(pixelsToTwipsX(window->width()), 4000 - 15);
    EXPECT_GE(pixelsToTwipsY(window->height()), 4000 - 15);
    window->resize(900, 700);
    QApplication::processEvents();
    QRect laidOut = window->lvUsers->geometry();
    EXPECT_EQ(laidOut.size(), frame(1)->size() - QSize(twipsToPixelsX(120), twipsToPixelsY(300)));
    window->showMinimized();
    QApplication::processEvents();
    EXPECT_EQ(window->lvUsers->geometry(), laidOut);
    window->showNormal();
    window->move(twipsToPixelsX(1500), twipsToPixelsY(900));
    window->resize(twipsToPixelsX(9000), twipsToPixelsY(6000));
    QApplication::processEvents();
    window->close();
    EXPECT_NE(stored("Top"), "(none)");

    const QString width = stored("Width"), left = stored("Left");
    window.reset();
    MyGlobal::Reset();
    open();
    EXPECT_NEAR(pixelsToTwipsX(window->width()), 9000, 15);
    EXPECT_NEAR(pixelsToTwipsY(window->height()), 6000, 15);
    window->showMaximized();
    QApplication::processEvents();
    window->close();
    EXPECT_EQ(stored("Width"), width);
    EXPECT_EQ(stored("Left"), left);
}

// Delete on the Users and Options tabs asks first: No keeps the record, Yes
// deletes it from the list and the database. Account 1 is never deleted;
// without a selected user or option Open and Delete do nothing.
TEST_P(MainWindow, DeleteAsksFirstForAUserOrAnOptionNoKeepsItAndPendingDeletionsGetNoRow) {
    const int32_t olga = addUser({.name = "olga", .password = "p", .security = 2});
    sql("INSERT INTO Options (OptionID, Item, Category, Value) VALUES (902, 'Motto', 'G', ''), "
        "(1, 'I', 'C', 'V')");
    open();
    const struct {
        int tab;
        ListView* lv;
        int32_t id;
        std::string count;  // of the record in the database
        QString prompt;
    } rows[] = {
        {0, window->lvUsers, olga, "SELECT COUNT(*) FROM Users WHERE Name = 'olga'",
         "Are you sure you want to delete user account 'olga'"},
        {1, window->lvOptions, 902, "SELECT COUNT(*) FROM Options WHERE OptionID = 902",
         "Are you sure you want to delete option 'Motto'"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.tab);
        ASSERT_NO_FATAL_FAILURE(showTab(r.tab));
        r.lv->setSelectedItem(row(*r.lv, r.id));
        boxes->answer(No);
        window->Toolbar1_ButtonClick("Delete");
        EXPECT_EQ(boxes->lastPrompt(), r.prompt);
        EXPECT_EQ(boxes->shown().back().style, mb::Question | mb::YesNo | mb::DefaultButton1);
        EXPECT_NE(row(*r.lv, r.id), ListView::kNoItem);
        EXPECT_EQ(scalar(r.count), 1);
        boxes->answer(Yes);
        window->Toolbar1_ButtonClick("dElEtE");  // the keys ignore letter case
        EXPECT_EQ(row(*r.lv, r.id), ListView::kNoItem);
        EXPECT_EQ(scalar(r.count), 0);
        // Nothing selected: an editor opening would wait for a close, so
        // the guard fails the test and closes it; a question fails at once.
        r.lv->clearSelection();
        r.lv->setCurrentIndex(QModelIndex());
        QTimer guard;
        QObject::connect(&guard, &QTimer::timeout, [] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                ADD_FAILURE() << "unexpected modal window " << modal->objectName().toStdString();
                modal->hide();
            }
        });
        guard.start(200);
        window->Toolbar1_ButtonClick("Open");
        window->Toolbar1_ButtonClick("Delete");
    }
    ASSERT_NO_FATAL_FAILURE(showTab(0));
    window->lvUsers->setSelectedItem(row(*window->lvUsers, 1));
    boxes->answer(OK);
    window->Toolbar1_ButtonClick("Delete");
    EXPECT_EQ(boxes->lastPrompt(),
              "This is a reserved account and shold be the administrators account.  It can not "
              "be deleted");
    EXPECT_EQ(boxes->shown().back().style, mb::Critical);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Users WHERE UserID = 1"), 1);

    // A record whose deletion is pending is on its way out: no view shows it.
    const std::pair<RecordsetPtr, ListView*> views[] = {{MyGlobal::rsUsers, window->lvUsers},
                                                        {MyGlobal::rsOptions, window->lvOptions},
                                                        {MyGlobal::rsEvents, window->lvEvents},
                                                        {MyGlobal::rsTables, window->lvLists}};
    std::vector<std::pair<int64_t, int>> gone;  // the first record's key, the rows before
    for (const auto& [rs, lv] : views) {
        rs->MoveFirst();
        gone.emplace_back(rs->Fields(0).Value().toInt(), lv->count());
        ASSERT_NE(row(*lv, gone.back().first), ListView::kNoItem);
        rs->Delete();
    }
    window->ShowAllUsers();
    window->ShowAllOptions();
    window->ShowAllEvents();
    window->ShowAllLists();
    for (std::size_t v = 0; v < std::size(views); ++v) {
        EXPECT_EQ(row(*views[v].second, gone[v].first), ListView::kNoItem) << v;
        EXPECT_EQ(views[v].second->count(), gone[v].second - 1) << v;
    }
}

// The program's start as a new user meets it on the demo data source.
TEST_P(MainWindow, OnTheDemoDataTheAdministratorStartsAndAUserOfLevelFourIsRefused) {
    Status made = initDataSource({dataDir(), "Demo", "admin", "demo", true});
    ASSERT_TRUE(made.ok()) << made.error().description;
    dsn_ = "Demo";
    storeTestDatabase("Demo database");
    boxes->answer(OK);  // the clearance message
    EXPECT_EQ(load("iiversen", "demo"), frmAdmin::LoadResult::Refused);
    ASSERT_EQ(load("admin", "demo"), frmAdmin::LoadResult::Loaded);
    EXPECT_GT(window->lvUsers->count(), 30);
}

// A start with nothing to correct checks every table and shows no message;
// one that takes longer than the delay shows what it is doing, step by
// step, and leaves no progress window behind. Corrections are added up in
// one message and shown repaired; a table whose identifiers cannot be
// checked ends the next start with a message.
TEST_P(MainWindow, NothingToCorrectShowsOnlyProgressRepairsOneMessageAndUncheckableTablesEnd) {
    Progress::SetDelay(0);
    QStringList seen;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "Progress" && w->isVisible())
                if (auto* label = w->findChild<QLabel*>(); label && !seen.contains(label->text()))
                    seen << label->text();
    });
    watch.start(0);
    open();
    watch.stop();
    // Every table with a record identifier, each once.
    ASSERT_EQ(
        seen.filter(QRegularExpression("^Checking the record identifiers of \"\\w+\"$")).size(),
        18);
    EXPECT_EQ(seen.first().toStdString(), "Checking the record identifiers of \"Documents\"");
    EXPECT_TRUE(seen.contains("Reading the table \"AdministerTables\""));
    EXPECT_EQ(seen.last(), "Showing the lists");
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(w->objectName() == "Progress" && w->isVisible());

    window.reset();
    MyGlobal::Reset();
    sql("DROP INDEX ux_Users_UserID");  // as an older program's database has none
    sql("INSERT INTO Users (UserID, Name) VALUES (NULL, 'nokey'), (1, 'twin')");
    sql("INSERT INTO ListUnits (UnitID, Name, Active) VALUES (0, 'zero', -1)");
    boxes->answer(OK);
    open();
    EXPECT_EQ(boxes->lastPrompt(), "Corrected 3 records in the database, see events for details.");
    EXPECT_EQ(boxes->shown().back().style, mb::Information);
    EXPECT_EQ(window->lvUsers->count(), 3);  // every repaired row has its own key

    window.reset();
    MyGlobal::Reset();
    sql("DROP TABLE Minutes");
    boxes->answer(OK);
    EXPECT_EQ(load(), frmAdmin::LoadResult::Failed);
    EXPECT_TRUE(boxes->lastPrompt().startsWith(
        "ValidateDatabaseIDs: the record identifiers of these tables could not be checked:\r\n"
        "Minutes: error "))
        << boxes->lastPrompt().toStdString();
    EXPECT_EQ(boxes->shown().back().style, mb::Critical);
    EXPECT_FALSE(BusyPointerShown());
}

// The window is in use before the event log is in. The log comes in parts:
// meanwhile the Users list answers keys, the Events tab says how far it is
// and Delete and Refresh wait, and a sort and a find set meanwhile hold for
// every part, so that the list ends as one read of the whole log shows it.
// A read that fails part way is told and keeps what came until F5; closing
// the window while the read is held ends it.
TEST_P(MainWindow, TheWindowIsInUseWhileTheEventLogArrivesInParts) {
    std::mt19937 random(33);
    std::string rows;
    for (int i = 0; i < 150; ++i)
        rows += (i ? ", (" : "(") + std::to_string(1000 + i) +
                (random() % 2 ? ", 'Logon', " : ", 'Batch update', ") +
                std::to_string(45000 + random() % 900) + ".5, " + std::to_string(random() % 40) +
                ", 'event " + std::to_string(random() % 7) + "')";
    sql("DELETE FROM Events");
    sql("INSERT INTO Events (EventID, Type, Date, Code, Text) VALUES " + rows);
    std::atomic<int> through = 1, failAt = -1;  // parts let through; the part that fails
    auto useStandIn = [&] {
        MyGlobal::SetBusinessObjectCreator(
            [&](const std::string& id, const std::string& server) -> Result<BusinessObjectPtr> {
                auto standIn = std::make_shared<StandInService>(CreateObject(id, server).value());
                standIn->partRows = 40;
                standIn->beforePart = [&](int part, ReadCancel* cancel) -> std::optional<Error> {
                    while (part >= through && !cancel->cancelled())
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    if (part == failAt)
                        return Error{-1016, "Server unreachable: the service stopped"};
                    return std::nullopt;
                };
                return BusinessObjectPtr(standIn);
            });
    };
    useStandIn();
    ASSERT_NO_FATAL_FAILURE(open(false));
    ListView& log = *window->lvEvents;
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.count() == 40; }));
    ListView& users = *window->lvUsers;
    users.setFocus();
    QTest::keyClick(&users, Qt::Key_Home);
    EXPECT_EQ(users.selectedItem(), users.itemAt(0));
    EXPECT_EQ(window->tabStrip()->tabText(2), "Events (reading...)");
    EXPECT_EQ(frame(3)->title(), "Events in the database: 40 read so far, more to come");
    ASSERT_NO_FATAL_FAILURE(showTab(2));
    for (const char* key : {"Delete", "Export", "Refresh"})
        EXPECT_FALSE(window->toolbarButton(key)->isEnabled()) << key;
    boxes->answer(OK);
    QTest::keyClick(&log, Qt::Key_F5);
    EXPECT_TRUE(boxes->lastPrompt().startsWith("The events are still being read"));
    clickHeader(log, 3);  // Code, through its hidden column
    QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
    typeText(window->findField(), "logon");
    through = 100;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->eventsReading(); }));
    EXPECT_EQ(window->tabStrip()->tabText(2) + "|" + frame(3)->title(),
              "Events|Events in the database");
    EXPECT_TRUE(window->toolbarButton("Delete")->isEnabled());
    auto records = [](const Recordset& rs) {
        QStringList out;
        for (std::size_t r = 0; r < rs.size(); ++r)
            for (int f = 0; f < rs.FieldCount(); ++f)
                out << QString::fromStdString(rs.cell(r, f).toText());
        return out;
    };
    std::string db = dsn_;
    auto whole = object()->GetTable(db, "Events");
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(records(*MyGlobal::rsEvents), records(*whole.value()));
    const QStringList shown = keys(log, true);
    EXPECT_GT(shown.size(), 40);
    window->ShowAllEvents();
    EXPECT_EQ(keys(log, true), shown);

    for (int run : {1, 2}) {
        window->close();
        window.reset();
        MyGlobal::Reset();
        useStandIn();
        through = run == 1 ? 100 : 1;
        failAt = 2;
        if (run == 1)
            boxes->answer(OK);
        ASSERT_NO_FATAL_FAILURE(open(false));
        if (run == 2) {
            window->close();  // while held: the read ends and the window goes
            window.reset();
            break;
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->eventsReading(); }));
        expectBox(-1, "ReadData: error -1016 reading the table \"Events\"\r\n", mb::Critical,
                  "Kestadminister", true);
        EXPECT_EQ(window->tabStrip()->tabText(2), "Events (incomplete)");
        EXPECT_EQ(window->lvEvents->count(), 80);
        ASSERT_NO_FATAL_FAILURE(showTab(2));
        QTest::keyClick(window->lvEvents, Qt::Key_F5);
        EXPECT_EQ(window->tabStrip()->tabText(2), "Events");
        EXPECT_EQ(window->lvEvents->count(), scalar("SELECT COUNT(*) FROM Events"));
    }
}

// The Lists tab: one row per record of "AdministerTables" with its
// permissions, opening the list editor with them.
TEST_P(MainWindow, ListsShowTheirPermissionsAndOpenTheEditorWithThem) {
    sql("UPDATE AdministerTables SET CanAddNew = 1, CanChangeID = 0, CanDelete = 1 "
        "WHERE ListID = 1");
    sql("UPDATE AdministerTables SET CanAddNew = NULL, CanChangeID = NULL, CanDelete = NULL, "
        "Description = NULL WHERE ListID = 2");
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(showTab(3));
    ListView& lv = *window->lvLists;
    auto subItems = [&](int32_t id) {
        QString out = lv.text(row(lv, id));
        for (int k = 1; k <= 4; ++k)
            out += "|" + lv.subItem(row(lv, id), k);
        return out;
    };
    // Opens the editor with `how`; the caption and the enabled buttons.
    frmList& editor = MyGlobal::frmListInstance();
    auto opened = [&](const std::function<void()>& how) {
        QString out;
        auto read = [&] {
            out = editor.windowTitle();
            for (const char* key : {"Save", "AddNew", "Delete", "Undo"})
                if (editor.toolbarButton(key)->isEnabled())
                    out += QString(" ") + key;
            editor.close();
        };
        whileModal(&editor, read, how);
        return out;
    };
    EXPECT_EQ(lv.count(), 9);
    const QString groups = "ListGroups|Yes||Yes|Working groups that projects and users belong to";
    EXPECT_EQ(subItems(1), groups);
    EXPECT_EQ(subItems(2), "ListUnits||||");  // Null flags grant nothing
    EXPECT_EQ(subItems(3), "ListPhases|Yes|Yes||Phases a project passes through");

    EXPECT_EQ(opened([&] { doubleClick(lv, row(lv, 1)); }), "List: ListGroups AddNew Delete");
    EXPECT_EQ(window->tabStrip()->currentIndex(), 3);
    EXPECT_EQ(subItems(1), groups);
    // Open on the Lists tab, on a list whose flags are all Null.
    lv.setSelectedItem(row(lv, 2));
    EXPECT_EQ(opened([&] { window->Toolbar1_ButtonClick("Open"); }), "List: ListUnits");
}

INSTANTIATE_TEST_SUITE_P(Modes, MainWindow, GuiModes(), modeName);

}  // namespace
}  // namespace kest::test
