// The main window's tools for whatever list is current: find, export and
// refresh.

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QShortcut>
#include <QToolBar>
#include <functional>

#include "admin/ViewText.h"
#include "admin/frmAdmin.h"
#include "platform/CsvExport.h"
#include "platform/ErrorText.h"
#include "platform/MessageBox.h"
#include "platform/Progress.h"
#include "platform/System.h"
#include "platform/Windows.h"
#include "service/Errors.h"

namespace kest {

namespace {

// One row per tab for RefreshList, indexed like selectedTab(), so row 0 is a placeholder: the
// table to read, the global recordset the fresh copy replaces, and the member that refills the
// tab's list from it.
struct TabTable {
    const char* table;
    RecordsetPtr* rs;
    void (frmAdmin::*fill)();
};

}  // namespace

// An expanding spacer pushes the found-count label and the find field to the right end of
// Toolbar1. The filter installed on txtFind is eventFilter below, and the three shortcuts run the
// same methods as the toolbar buttons.
void frmAdmin::buildFindBar() {
    auto* spring = new QWidget(Toolbar1);
    spring->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    Toolbar1->addWidget(spring);
    labFound = new QLabel(Toolbar1);
    labFound->setObjectName("labFound");
    labFound->setContentsMargins(0, 0, 6, 0);
    Toolbar1->addWidget(labFound);
    txtFind = new QLineEdit(Toolbar1);
    txtFind->setObjectName("txtFind");
    txtFind->setPlaceholderText("Find");
    txtFind->setClearButtonEnabled(true);
    txtFind->setToolTip("Show only the rows that contain this text (Ctrl+F)");
    txtFind->setMaximumWidth(200);
    txtFind->installEventFilter(this);
    Toolbar1->addWidget(txtFind);
    // textChanged, not textEdited: the clear button counts as typing too;
    // the field is set quietly when the tab changes.
    connect(txtFind, &QLineEdit::textChanged, this, [this](const QString& text) {
        // A text equal to the current list's find text is not searched again. TabStrip1_Click
        // copies the list's own text into the field without blocking signals, and this check keeps
        // that copy from starting a second find. With no current list, typing does nothing.
        if (platform::ListView* lv = currentList(); lv && lv->findText() != text)
            FindInList(text);
    });

    auto shortcut = [this](const QKeySequence& keys, const std::function<void()>& run) {
        auto* s = new QShortcut(keys, this);
        // WindowShortcut makes the keys work anywhere in this window, not only while one widget
        // has focus.
        s->setContext(Qt::WindowShortcut);
        connect(s, &QShortcut::activated, this, run);
    };
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_F), [this] {
        txtFind->setFocus(Qt::ShortcutFocusReason);
        txtFind->selectAll();
    });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_E), [this] { ExportList(); });
    shortcut(QKeySequence(Qt::Key_F5), [this] { RefreshList(); });
}

// Returning true swallows the event; every event that is not one of the two handled cases goes on
// to the base class.
bool frmAdmin::eventFilter(QObject* watched, QEvent* event) {
    const bool keyEvent =
        event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress;
    if (watched == txtFind && keyEvent) {
        auto* key = static_cast<QKeyEvent*>(event);
        // A line edit on X11 takes Ctrl+E as "end of line"; here it is Export.
        if (event->type() == QEvent::ShortcutOverride && key->key() == Qt::Key_E &&
            key->modifiers() == Qt::ControlModifier) {
            // Ignoring the ShortcutOverride and returning true keeps the line edit from claiming
            // Ctrl+E, so the key reaches the window's QShortcut and runs ExportList.
            event->ignore();
            return true;
        }
        if (event->type() == QEvent::KeyPress && key->key() == Qt::Key_Escape) {
            // Clearing fires textChanged, which runs FindInList with an empty text and shows every
            // row again; focus then goes back to the list.
            txtFind->clear();
            if (platform::ListView* lv = currentList())
                lv->setFocus(Qt::ShortcutFocusReason);
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// selectedTab() is 1-based. Any other value gives nullptr, for example 0 when the strip has no
// current tab (currentIndex -1 plus 1), and every caller checks for that.
platform::ListView* frmAdmin::currentList() const {
    switch (selectedTab()) {
        case 1:
            return lvUsers;
        case 2:
            return lvOptions;
        case 3:
            return lvEvents;
        case 4:
            return lvLists;
        default:
            return nullptr;
    }
}

// Also called from code, not only from typing. The QSignalBlocker updates the field without firing
// textChanged, so this method does not run twice.
void frmAdmin::FindInList(const QString& text) {
    platform::ListView* lv = currentList();
    if (!lv)
        return;
    lv->setFindText(text);
    if (txtFind && txtFind->text() != text) {
        const QSignalBlocker quiet(txtFind);
        txtFind->setText(text);
    }
    ShowFoundCount();
}

void frmAdmin::ShowFoundCount() {
    platform::ListView* lv = currentList();
    if (!labFound || !lv)
        return;
    // Blank when there is no find text; otherwise shown rows against all rows, for example "1 234
    // of 10 000".
    labFound->setText(lv->findText().isEmpty()
                          ? QString()
                          : groupedNumber(lv->shownCount()) + " of " + groupedNumber(lv->count()));
}

void frmAdmin::ExportList() {
    platform::ListView* lv = currentList();
    // The Events list is not exported while its records are still being read.
    if (!lv || (lv == lvEvents && EventsStillReading()))
        return;
    // Indexed by selectedTab(), which is 1 to 4 here because currentList() returned a list; index
    // 0 is never used.
    static const char* const kNames[] = {"", "Users", "Options", "Events", "Lists"};
    const QString suggested = QDir::home().filePath(QString(kNames[selectedTab()]) + ".csv");
    const QString path = platform::GetSaveFileName(this, "Export the list", suggested,
                                                   "CSV files (*.csv);;All files (*)");
    // An empty path means the save dialog was cancelled.
    if (path.isEmpty())
        return;
    // The progress window comes up only for an export that takes longer
    // than a moment; Cancel leaves no file behind.
    QProgressDialog progress("Exporting the list ...", "Cancel", 0, lv->shownCount(), this);
    progress.setObjectName("ExportProgress");
    progress.setWindowTitle(platform::kApplicationTitle);
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(platform::Progress::Delay());
    // Without autoReset off, reaching the maximum would reset the dialog and clear wasCanceled
    // before the writer's last check.
    progress.setAutoReset(false);
    platform::BusyPointer busy;
    QString error;
    const bool written = platform::WriteListCsv(
        *lv, path,
        [&](int done, int) {
            // processEvents lets the dialog repaint and see a Cancel click; returning false tells
            // WriteListCsv to stop.
            progress.setValue(done);
            QCoreApplication::processEvents();
            return !progress.wasCanceled();
        },
        error);
    progress.close();
    // A write that stops with no error text, as after Cancel, shows no message.
    if (!written && !error.isEmpty())
        platform::MsgBox(
            "The list could not be exported to " + QFileInfo(path).fileName() + ":\r\n" + error,
            platform::mb::Critical | platform::mb::OKOnly);
}

void frmAdmin::RefreshList() {
    static const TabTable kTables[] = {
        {"", nullptr, nullptr},
        {"Users", &MyGlobal::rsUsers, &frmAdmin::ShowAllUsers},
        {"Options", &MyGlobal::rsOptions, &frmAdmin::ShowAllOptions},
        {"Events", &MyGlobal::rsEvents, &frmAdmin::ShowAllEvents},
        {"AdministerTables", &MyGlobal::rsTables, &frmAdmin::ShowAllLists}};
    const int tab = selectedTab();
    platform::ListView* lv = currentList();
    // The range check keeps the kTables index inside its five rows.
    if (!lv || tab < 1 || tab > 4 || (lv == lvEvents && EventsStillReading()))
        return;
    const TabTable& t = kTables[tab];
    RecordsetPtr& rs = *t.rs;
    // Changes that could not be sent stay in the recordset until the next
    // batch takes them; a refresh must not drop them.
    if (rs) {
        // The filter is set back to 0 before the count is acted on, so the recordset is left
        // unfiltered on both paths.
        rs->SetFilter(1);
        const int pending = rs->RecordCount();
        rs->SetFilter(0);
        if (pending > 0) {
            platform::MsgBox(
                "The list holds changes that have not reached the database yet; it "
                "is not refreshed, so that they are not lost",
                platform::mb::Exclamation | platform::mb::OKOnly);
            return;
        }
    }
    // Keys are saved before the refill because the fill rebuilds the rows; the selection is then
    // restored by key.
    QStringList selectedKeys;
    for (platform::ListView::ListItem item : lv->selectedItems())
        selectedKeys << lv->key(item);
    const QString currentKey =
        lv->selectedItem() != platform::ListView::kNoItem ? lv->key(lv->selectedItem()) : QString();

    platform::BusyPointer busy;
    Result<RecordsetPtr> fresh = MyGlobal::BusinessObject
                                     ? MyGlobal::BusinessObject->GetTable(MyGlobal::DBused, t.table)
                                     : Result<RecordsetPtr>(platform::NoServiceObject());
    if (!fresh.ok() || !fresh.value()) {
        const Error e = fresh.ok() ? platform::NothingCameBack() : fresh.error();
        platform::MsgBox(platform::ErrorText("Refresh: error", e,
                                             QString(" reading the table \"%1\"\r\n").arg(t.table)),
                         platform::mb::Critical | platform::mb::OKOnly);
        return;
    }
    rs = fresh.value();
    (this->*t.fill)();
    // The fill can leave a row selected (ShowUser and ShowOption select each row they write), so
    // that selection is dropped before the saved one is restored.
    lv->setSelected(lv->selectedItem(), false);
    // A key missing from the fresh table, or whose row has a position below 0, is skipped.
    for (const QString& key : selectedKeys)
        if (platform::ListView::ListItem item = lv->findKey(key);
            item != platform::ListView::kNoItem && lv->positionOf(item) >= 0)
            lv->setSelected(item, true);
    if (platform::ListView::ListItem item = lv->findKey(currentKey);
        item != platform::ListView::kNoItem && lv->positionOf(item) >= 0)
        lv->setSelectedItem(item, true);
    // The fresh rows can change both counts.
    ShowFoundCount();
}

}  // namespace kest
