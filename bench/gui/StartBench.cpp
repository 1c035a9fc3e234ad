// Figures of the whole start on a large data source: the memory it leaves
// behind against the database file; the logon through to a window in use
// (the Users tab filled and answering a key) and through to a filled main
// window, in process, against reading the same four tables with the SQLite
// C API; the first paint of the event log; and deleting ten thousand selected events in one action
// against the same deletion in one SQL transaction.

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "../BenchSupport.h"
#include "admin/frmAdmin.h"
#include "data/BenchData.h"
#include "logon/LogonDB.h"
#include "platform/ListView.h"
#include "platform/MessageBox.h"
#include "platform/Settings.h"
#include "shared/MyGlobal.h"

namespace {

using namespace kest;
using bench::median;
using bench::report;
using bench::seconds;

// Logs on as the administrator through the real dialog and loads the window.
frmAdmin::LoadResult start(frmAdmin& window) {
    LogonDB& dialog = MyGlobal::LogonDBInstance();
    std::function<void()> type = [&] {
        if (!dialog.isVisible()) {
            QTimer::singleShot(1, &dialog, type);
            return;
        }
        auto* name = dialog.findChild<QLineEdit*>("Username");
        auto* password = dialog.findChild<QLineEdit*>("Password");
        name->setText("admin");
        password->setText("secret");
        QTest::keyClick(password, Qt::Key_Return);
    };
    QTimer::singleShot(0, &dialog, type);
    return window.Form_Load();
}

// Until the event log is in the list.
void waitForTheLog(frmAdmin& window) {
    while (window.eventsReading())
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// A key for the Users list, queued behind whatever the window has still to
// do, as a key pressed now is; returns once the list has answered it.
void answerAKey(frmAdmin& window) {
    platform::ListView& users = *window.lvUsers;
    users.setFocus();
    const platform::ListView::ListItem before = users.selectedItem();
    QApplication::postEvent(&users, new QKeyEvent(QEvent::KeyPress, Qt::Key_Home, Qt::NoModifier));
    while (users.selectedItem() == before)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void storeDatabaseEntry() {
    platform::SaveSetting("Talvane", "Database", "Description01", "Bench");
    platform::SaveSetting("Talvane", "Database", "Name01", "Bench");
    platform::SaveSetting("Talvane", "Database", "Server01", "");
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const int events = bench::envInt("KEST_BENCH_EVENTS", 1000000);
    const int users = bench::envInt("KEST_BENCH_USERS", 10000);
    const int rounds = 3;
    // Each round deletes a block through the window and one with SQL.
    const int deletes = std::min(10000, events / (2 * rounds + 1));

    auto dir =
        std::filesystem::temp_directory_path() / ("kest-start-bench-" + std::to_string(getpid()));
    std::filesystem::path db = bench::makeDataSource(dir / "data");
    bench::fillEvents(db, events);
    bench::fillUsers(db, users);
    setenv("KESTLOGON_DATA_DIR", (dir / "data").c_str(), 1);
    std::filesystem::create_directories(dir / "settings");
    platform::UseSettingsFolder(QString::fromStdString((dir / "settings").string()));
    storeDatabaseEntry();
    platform::ScriptedMessageBoxes boxes(
        [](const QString& what) { bench::fail("unexpected message: " + what.toStdString()); });
    std::printf("start: %d events, %d users\n", events, users);

    // Memory: the first start on its own, before any baseline ran, with the
    // peak counted from here (filling the data source above does not count).
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
    long before = bench::residentBytes();
    {
        auto window = std::make_unique<frmAdmin>();
        if (start(*window) != frmAdmin::LoadResult::Loaded)
            bench::fail("the first start did not load");
        waitForTheLog(*window);
        const double resident = static_cast<double>(bench::residentBytes() - before);
        const double peak = static_cast<double>(bench::peakResidentBytes() - before);
        const double file = static_cast<double>(std::filesystem::file_size(db));
        std::printf("StartResidentMB: %.0f (goal 350)\n", resident / 1e6);
        std::printf("StartPeakMB: %.0f (goal 450)\n", peak / 1e6);
        std::printf(
            "StartMemoryPerEvent: ratio %.2f (goal 3.50)  [%.0f bytes vs %.0f bytes of the "
            "database file per event]\n",
            resident / file, resident / events, file / events);
        std::fflush(stdout);
        window.reset();
        MyGlobal::Reset();
    }

    const std::vector<std::string> tables = {"Users", "Options", "Events", "AdministerTables"};
    std::vector<double> usable, subject, baseline, tabSubject, tabBaseline;
    for (int round = 0; round < rounds; ++round) {
        baseline.push_back(seconds([&] { bench::readTablesWithSqlite(db, tables); }));
        auto window = std::make_unique<frmAdmin>();
        subject.push_back(seconds([&] {
            usable.push_back(seconds([&] {
                if (start(*window) != frmAdmin::LoadResult::Loaded)
                    bench::fail("the start did not load");
                answerAKey(*window);
            }));
            waitForTheLog(*window);
        }));
        // The first look at the event log: switching to its tab until the
        // list has painted its first rows, against the same switch and paint
        // once the list is empty.
        window->show();
        QApplication::processEvents();
        platform::ListView& log = *window->lvEvents;
        auto showEvents = [&] {
            window->tabStrip()->setCurrentIndex(2);
            log.repaint();
        };
        tabSubject.push_back(seconds(showEvents));
        window->tabStrip()->setCurrentIndex(0);
        QApplication::processEvents();
        log.clear();
        tabBaseline.push_back(seconds(showEvents));
        window.reset();
        MyGlobal::Reset();
    }
    report("StartToUsableWindow", median(usable), median(baseline), 0.5);
    report("StartToFilledWindow", median(subject), median(baseline), 1.5);
    report("EventsTabFirstPaint", median(tabSubject), median(tabBaseline), 5.0);

    // Deleting: the administrator selects a block of rows on the Events tab,
    // as a shift-click does, and presses Delete once.
    std::vector<double> deleting, sql;
    for (int round = 0; round < rounds; ++round) {
        auto window = std::make_unique<frmAdmin>();
        if (start(*window) != frmAdmin::LoadResult::Loaded)
            bench::fail("the start did not load");
        waitForTheLog(*window);
        window->show();
        window->tabStrip()->setCurrentIndex(2);
        platform::ListView& lv = *window->lvEvents;
        (void)lv.itemAt(0);  // as the first paint does: the rows in their order
        QApplication::processEvents();
        QAbstractItemModel* model = lv.model();
        lv.selectionModel()->select(
            QItemSelection(model->index(0, 0), model->index(deletes - 1, model->columnCount() - 1)),
            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        const int rowsBefore = lv.count();
        boxes.answer(platform::Yes);
        deleting.push_back(seconds([&] { window->Toolbar1_ButtonClick("Delete"); }));
        if (lv.count() != rowsBefore - deletes)
            bench::fail("the deletion left " + std::to_string(lv.count()) + " rows");
        window.reset();
        MyGlobal::Reset();
        // The baseline deletes the next block from the far end of the table.
        int from = events - (round + 1) * deletes + 1;
        sql.push_back(seconds([&] { bench::deleteEventsWithSqlite(db, from, deletes); }));
    }
    const std::string name = "Deleting " + std::to_string(deletes) + " selected events";
    report((name + " vs one SQL transaction").c_str(), median(deleting), median(sql), 0);
    std::printf("%s: %.3f s (goal under 1 s)\n", name.c_str(), median(deleting));

    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
