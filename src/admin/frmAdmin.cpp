/*
 * Builds and runs the administrator main window: a toolbar with a find field, a four-tab strip
 * where each tab shows a group box holding one ListView, and layout code that places them by
 * design positions in twips converted to pixels. Form_Load logs on, reads Users, Options and
 * AdministerTables into the MyGlobal recordsets, and fills the three lists under a start progress
 * window; the window is then shown in use while ReadEvents fetches the log. Toolbar buttons and
 * double clicks go to per-tab edit methods, which save through sendChanges; when the service
 * refuses a batch, sendChanges and refetch replace the global recordset with a fresh read and
 * refill the list. The window position is saved in settings, in twips, on close and read back on
 * load.
 */
#include "admin/frmAdmin.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTabBar>
#include <QToolBar>
#include <exception>
#include <optional>

#include "admin/EventsRead.h"
#include "admin/Images.h"
#include "platform/ErrorText.h"
#include "platform/Help.h"
#include "platform/MessageBox.h"
#include "platform/Settings.h"
#include "platform/System.h"
#include "service/Errors.h"

namespace kest {

namespace {

// Design positions, in twips.
constexpr int kTabStripTop = 480;
constexpr int kFrameLeft = 60;
constexpr int kFrameTop = 840;
constexpr int kListLeft = 60;
constexpr int kListTop = 240;
// Used for both the minimum width and the minimum height.
constexpr int kMinimumSize = 4000;
constexpr int kDefaultWidth = 6000;
constexpr int kDefaultHeight = 4000;

// The caption, tooltip, icon key in ImageList16 and group box title of one tab.
struct Tab {
    const char* caption;
    const char* toolTip;
    const char* image;
    const char* frame;
};
// The order here is the tab order; tab i uses Frames[i + 1].
const Tab kTabs[] = {
    {"Users", "Show the users of the database", "UserActive", "Users of the database"},
    {"Options", "Show the options in the database", "Option", "Options in the database"},
    {"Events", "Show the database events", "EventNormal", "Events in the database"},
    {"Lists", "Show the database lists", "List", "Lists in the database"},
};

// The stored text is trimmed, and any text that is not a number gives the default. A fraction is
// truncated: "1440.7" gives 1440.
int settingTwips(const char* key, int defaultValue) {
    bool ok = false;
    double v =
        platform::GetSetting(platform::kProductName, "Startup", key, QString::number(defaultValue))
            .trimmed()
            .toDouble(&ok);
    return ok ? static_cast<int>(v) : defaultValue;
}

}  // namespace

frmAdmin::frmAdmin(QWidget* parent) : QMainWindow(parent) {
    setObjectName("frmAdmin");
    setWindowTitle("Talvane - Administrator");
    // The images come first because buildWindow takes the button and tab icons from ImageList16.
    DrawImageList16(ImageList16);
    buildWindow();
}

frmAdmin::~frmAdmin() {
    // The reader posts to this window: it is gone before the window is.
    eventsRead_.reset();
}

void frmAdmin::buildWindow() {
    auto* client = new QWidget(this);
    client->setObjectName("client");
    setCentralWidget(client);

    Toolbar1 = new QToolBar(client);
    Toolbar1->setObjectName("Toolbar1");
    Toolbar1->setIconSize(QSize(16, 16));
    Toolbar1->setMovable(false);
    struct Button {
        const char* key;
        const char* toolTip;
    };
    // A null key stands for a separator. The key also becomes the action's object name, which
    // toolbarButton looks up, and its data, which Toolbar1_ButtonClick dispatches on.
    const Button buttons[] = {{"New", "New item"},
                              {"Open", "Open item"},
                              {"Delete", "Delete item"},
                              {nullptr, nullptr},
                              {"Help", "Help me"},
                              {nullptr, nullptr},
                              {"Export", "Export the list as shown to a file (Ctrl+E)"},
                              {"Refresh", "Fetch the list again from the database (F5)"}};
    for (const Button& b : buttons) {
        if (!b.key) {
            Toolbar1->addSeparator();
            continue;
        }
        QAction* a = Toolbar1->addAction(ImageList16.icon(b.key), b.key);
        a->setObjectName(b.key);
        a->setData(QString(b.key));
        a->setToolTip(b.toolTip);
    }
    connect(Toolbar1, &QToolBar::actionTriggered, this, [this](QAction* a) {
        // Only actions that carry a key in their data are dispatched.
        if (!a->data().toString().isEmpty())
            Toolbar1_ButtonClick(a->data().toString());
    });
    buildFindBar();

    TabStrip1 = new QTabBar(client);
    TabStrip1->setObjectName("TabStrip1");
    TabStrip1->setDrawBase(false);
    TabStrip1->setExpanding(false);
    tabBody_ = new QFrame(client);
    tabBody_->setFrameShape(QFrame::StyledPanel);
    for (int i = 0; i < 4; ++i) {
        const Tab& t = kTabs[i];
        int index = TabStrip1->addTab(ImageList16.icon(t.image), t.caption);
        TabStrip1->setTabToolTip(index, t.toolTip);
        TabStrip1->setTabData(index, QString(t.caption));
        auto* frame = new QGroupBox(t.frame, client);
        frame->setObjectName(QString("Frames%1").arg(i + 1));
        // Frames is used 1-based, like the tabs, and its slot 0 stays unused.
        Frames[static_cast<std::size_t>(i + 1)] = frame;
    }
    connect(TabStrip1, &QTabBar::currentChanged, this, [this] { TabStrip1_Click(); });

    auto makeList = [this](int frame, const char* name) {
        auto* lv = new platform::ListView(Frames[static_cast<std::size_t>(frame)]);
        lv->setObjectName(name);
        lv->setImageList(&ImageList16);
        // Clicking a column header sorts the list by that column.
        connect(lv, &platform::ListView::columnClick, this,
                [lv](int index) { MyGlobal::SortListView(*lv, index); });
        // The label shows only the current list's counts, so row changes in a hidden tab's list
        // leave it alone.
        connect(lv, &platform::ListView::rowsChanged, this, [this, lv] {
            if (lv == currentList())
                ShowFoundCount();
        });
        return lv;
    };
    lvUsers = makeList(1, "lvUsers");
    lvOptions = makeList(2, "lvOptions");
    lvEvents = makeList(3, "lvEvents");
    lvLists = makeList(4, "lvLists");
    connect(lvUsers, &platform::ListView::dblClick, this, [this] { ModifySelectedUser(); });
    connect(lvOptions, &platform::ListView::dblClick, this, [this] { ModifySelectedOption(); });
    connect(lvLists, &platform::ListView::dblClick, this, [this] { ModifySelectedList(); });
    setUpUsersColumns();
    setUpEventsColumns();
    setUpOptionsColumns();
    setUpListsColumns();

    setMinimumSize(platform::twipsToPixelsX(kMinimumSize), platform::twipsToPixelsY(kMinimumSize));
    resize(platform::twipsToPixelsX(kDefaultWidth), platform::twipsToPixelsY(kDefaultHeight));
}

// Looks the action up by the object name set in buildWindow. It gives null when no action has that
// name, and callers check.
QAction* frmAdmin::toolbarButton(const QString& key) const {
    return Toolbar1->findChild<QAction*>(key);
}

int frmAdmin::selectedTab() const {
    // 1-based: 1 is Users and 4 is Lists. It gives 0 when the strip has no current tab.
    return TabStrip1->currentIndex() + 1;
}

// ---- load -------------------------------------------------------------------

frmAdmin::LoadResult frmAdmin::Form_Load() {
    // Only Continue goes on to load the window.
    switch (MyGlobal::LogonAndConnect()) {
        case MyGlobal::StartOutcome::Cancelled:
            return LoadResult::Cancelled;
        case MyGlobal::StartOutcome::Refused:
            return LoadResult::Refused;
        case MyGlobal::StartOutcome::Continue:
            break;
    }
    platform::SetHelpFile(this, "Kestadmin.chm");
    // 18 identifier checks, 3 tables, 3 views.
    startProgress_ = std::make_unique<platform::Progress>("Talvane - Administrator", 24);
    // The guard resets the start progress on every return, including the Failed one.
    struct EndProgress {
        std::unique_ptr<platform::Progress>& p;
        ~EndProgress() { p.reset(); }
    } endProgress{startProgress_};
    // Either failure ends the load before any list is filled.
    if (!ValidateDatabaseIDs() || !ReadData())
        return LoadResult::Failed;
    platform::BusyPointer busy;
    startStep("Showing the users");
    ShowAllUsers();
    startStep("Showing the options");
    ShowAllOptions();
    startStep("Showing the lists");
    ShowAllLists();
    // The progress window goes before the tabs are shown; the guard then resets an empty pointer.
    startProgress_.reset();
    platform::SetBusyPointer(false);
    TabStrip1->setCurrentIndex(0);
    // The first addTab already made index 0 current before currentChanged was connected, so
    // setCurrentIndex(0) emits nothing and the click handler is called directly.
    TabStrip1_Click();
    LoadWindowPosition();
    // The log is by far the largest table: the window is in use while it
    // arrives, not kept waiting for it.
    ReadEvents();
    return LoadResult::Loaded;
}

bool frmAdmin::ReadData() {
    platform::BusyPointer busy;
    struct Read {
        const char* table;
        RecordsetPtr* into;
    };
    const Read reads[] = {{"Users", &MyGlobal::rsUsers},
                          {"Options", &MyGlobal::rsOptions},
                          {"AdministerTables", &MyGlobal::rsTables}};
    // The tables are read in order. The first failure stops the loop and leaves the recordsets of
    // the later tables as they were.
    for (const Read& r : reads) {
        startStep(QString("Reading the table \"%1\"").arg(r.table));
        Result<RecordsetPtr> got =
            MyGlobal::BusinessObject ? MyGlobal::BusinessObject->GetTable(MyGlobal::DBused, r.table)
                                     : Result<RecordsetPtr>(platform::NoServiceObject());
        // A successful result with a null recordset counts as a failure and is reported as
        // NothingCameBack.
        if (got.ok() && got.value()) {
            *r.into = got.value();
            continue;
        }
        Error e = got.ok() ? platform::NothingCameBack() : got.error();
        // The busy pointer and the progress window are cleared before the message so they do not
        // sit over it.
        platform::SetBusyPointer(false);
        hideStartProgress();
        platform::MsgBox(platform::ErrorText("ReadData: error", e,
                                             QString(" reading the table \"%1\"\r\n").arg(r.table)),
                         platform::mb::Critical | platform::mb::OKOnly);
        return false;
    }
    return true;
}

void frmAdmin::startStep(const QString& next) {
    // Does nothing once the start progress is gone.
    if (startProgress_)
        startProgress_->Step(next);
}

void frmAdmin::hideStartProgress() {
    if (startProgress_)
        startProgress_->Hide();
}

// ---- tabs and tool bar ------------------------------------------------------

void frmAdmin::TabStrip1_Click() {
    int i = selectedTab();
    for (int f = 1; f <= 4; ++f) {
        QGroupBox* frame = Frames[static_cast<std::size_t>(f)];
        // Only the selected tab's frame is visible, and it is raised above the others.
        frame->setVisible(f == i);
        if (f == i)
            frame->raise();
    }
    EnableToolbarButtons();
    // Each list keeps its own find text; the field shows the current one's.
    if (platform::ListView* lv = currentList(); lv && txtFind)
        txtFind->setText(lv->findText());
    ShowFoundCount();
}

void frmAdmin::EnableToolbarButtons() {
    // New, Open, Delete per tab.
    static const bool kEnabled[4][3] = {
        {true, true, true}, {true, true, true}, {false, false, true}, {false, true, false}};
    int i = selectedTab();
    if (i < 1 || i > 4)
        return;
    const char* keys[] = {"New", "Open", "Delete"};
    for (int k = 0; k < 3; ++k)
        if (QAction* a = toolbarButton(keys[k]))
            a->setEnabled(kEnabled[i - 1][k] && !(i == 3 && eventsRead_));
    // A part of the log is not the log: it is neither written out nor read afresh.
    for (const char* key : {"Export", "Refresh"})
        if (QAction* a = toolbarButton(key))
            a->setEnabled(!(i == 3 && eventsRead_));
}

void frmAdmin::Toolbar1_ButtonClick(const QString& key) {
    int tab = selectedTab();
    // Keys are compared case-insensitively. A button with no action for the current tab, such as
    // New on Events, does nothing.
    if (key.compare("Open", Qt::CaseInsensitive) == 0) {
        if (tab == 1)
            ModifySelectedUser();
        else if (tab == 2)
            ModifySelectedOption();
        else if (tab == 4)
            ModifySelectedList();
    } else if (key.compare("New", Qt::CaseInsensitive) == 0) {
        if (tab == 1)
            AddNewUser();
        else if (tab == 2)
            AddNewOption();
    } else if (key.compare("Delete", Qt::CaseInsensitive) == 0) {
        if (tab == 1)
            DeleteUser();
        else if (tab == 2)
            DeleteSelectedOption();
        else if (tab == 3)
            DeleteSelectedEvents();
    } else if (key.compare("Help", Qt::CaseInsensitive) == 0) {
        // A synthetic F1 gives the same help as pressing the key in this window.
        QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
        QApplication::sendEvent(this, &f1);
    } else if (key.compare("Export", Qt::CaseInsensitive) == 0) {
        ExportList();
    } else if (key.compare("Refresh", Qt::CaseInsensitive) == 0) {
        RefreshList();
    }
}

// ---- layout -----------------------------------------------------------------

void frmAdmin::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    Form_Resize();
}

void frmAdmin::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // A change of window state is also laid out again.
    if (event->type() == QEvent::WindowStateChange)
        Form_Resize();
}

void frmAdmin::Form_Resize() {
    if (isMinimized())
        return;
    const int minW = platform::twipsToPixelsX(kMinimumSize);
    const int minH = platform::twipsToPixelsY(kMinimumSize);
    // Growing the window raises another resizeEvent, which lays it out at the new size, so this
    // pass stops here.
    if (width() < minW) {
        resize(minW, height());
        return;
    }
    if (height() < minH) {
        resize(width(), minH);
        return;
    }
    QWidget* client = centralWidget();
    const int clientW = client->width();
    const int clientH = client->height();
    Toolbar1->setGeometry(0, 0, clientW, Toolbar1->sizeHint().height());

    const int tabTop = platform::twipsToPixelsY(kTabStripTop);
    const int tabW = clientW;
    const int tabH = clientH - tabTop;
    const int barH = TabStrip1->sizeHint().height();
    TabStrip1->setGeometry(0, tabTop, tabW, barH);
    // The body starts one pixel higher and is one pixel taller, so it overlaps the bar's bottom
    // edge.
    tabBody_->setGeometry(0, tabTop + barH - 1, tabW, std::max(0, tabH - barH + 1));

    const int frameLeft = platform::twipsToPixelsX(kFrameLeft);
    const int frameTop = platform::twipsToPixelsY(kFrameTop);
    // The frames are 60 twips in from the left and 120 twips narrower, leaving 60 twips on the
    // right; a 60-twip margin stays below them.
    const int frameW = std::max(0, tabW - platform::twipsToPixelsX(120));
    const int frameH = std::max(0, tabH - (frameTop - tabTop + platform::twipsToPixelsY(60)));
    for (int f = 1; f <= 4; ++f)
        Frames[static_cast<std::size_t>(f)]->setGeometry(frameLeft, frameTop, frameW, frameH);

    const int listW = std::max(0, frameW - platform::twipsToPixelsX(120));
    // Inside its frame each list sits 60 twips from the left and 240 from the top, and is 120
    // twips narrower and 300 shorter, leaving 60 twips on the right and at the bottom.
    const int listH = std::max(0, frameH - platform::twipsToPixelsY(300));
    for (platform::ListView* lv : {lvUsers, lvOptions, lvEvents, lvLists})
        lv->setGeometry(platform::twipsToPixelsX(kListLeft), platform::twipsToPixelsY(kListTop),
                        listW, listH);
    laidOut_ = true;
}

// ---- position and close -----------------------------------------------------

void frmAdmin::LoadWindowPosition() {
    // The stored position is used only in the normal window state; the stored twips are converted
    // to pixels.
    if (windowState() != Qt::WindowNoState)
        return;
    move(platform::twipsToPixelsX(settingTwips("Left", 0)),
         platform::twipsToPixelsY(settingTwips("Top", 0)));
    resize(platform::twipsToPixelsX(settingTwips("Width", kDefaultWidth)),
           platform::twipsToPixelsY(settingTwips("Height", kDefaultHeight)));
}

void frmAdmin::SaveWindowPosition() {
    // A maximized or minimized window saves nothing, so the last normal geometry stays stored.
    if (windowState() != Qt::WindowNoState)
        return;
    const QString app = platform::kProductName;
    platform::SaveSetting(app, "Startup", "Left", QString::number(platform::pixelsToTwipsX(x())));
    platform::SaveSetting(app, "Startup", "Top", QString::number(platform::pixelsToTwipsY(y())));
    platform::SaveSetting(app, "Startup", "Width",
                          QString::number(platform::pixelsToTwipsX(width())));
    platform::SaveSetting(app, "Startup", "Height",
                          QString::number(platform::pixelsToTwipsY(height())));
}

void frmAdmin::closeEvent(QCloseEvent* event) {
    SaveWindowPosition();
    event->accept();
    // The events reader is told to stop before the window goes.
    if (eventsRead_)
        eventsRead_->stop();
    // Closing the main window ends the program: no other window outlives it.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != this && w->isVisible())
            w->hide();
}

namespace {

// The records as they were fetched: changes undone, additions gone and
// deletions back. The copy owns its texts, so nothing in it points into `rs`.
RecordsetPtr asFetched(const Recordset& rs) {
    auto copy = std::make_shared<Recordset>(rs.fieldDefs());
    copy->reserve(rs.size());
    const int fields = static_cast<int>(rs.fieldDefs().size());
    for (std::size_t r = 0; r < rs.size(); ++r) {
        // New records are dropped. Every other record, deleted ones included, comes back with its
        // original values.
        if (rs.status(r) == RecordStatus::New)
            continue;
        copy->appendRecord();
        for (int f = 0; f < fields; ++f)
            copy->cellRef(copy->size() - 1, f) = rs.original(r, f);
    }
    return copy;
}

}  // namespace

// A change the service refused must not stay pending and go out, refused
// again, with every later one, nor stay on show as if it had been taken:
// take the table as it is and show it again. When even that read fails (an
// expired session refuses both), the list goes back to what it was fetched
// as, and says that it could not be read.
MyGlobal::BatchOutcome frmAdmin::sendChanges(RecordsetPtr& rs, const char* tableName,
                                             bool fetchAfter, void (frmAdmin::*refill)()) {
    std::string table = tableName;
    // The batch goes out first; what happens afterwards depends on its outcome.
    const MyGlobal::BatchOutcome outcome = MyGlobal::BatchUpdate(rs, table);
    if (outcome == MyGlobal::BatchOutcome::Refused) {
        // When the read succeeds, refetch has already replaced rs. Only a failed read with rs
        // still present falls back to the fetched copy. The refill runs on both paths.
        if (const std::optional<Error> failed = refetch(rs, table, outcome); failed && rs) {
            platform::MsgBox(
                platform::ErrorText("The list could not be read again: error", *failed,
                                    QString(" reading the table \"%1\"\r\n").arg(tableName)) +
                    "\r\nIt shows the table as it was before the refused changes.",
                platform::mb::Critical | platform::mb::OKOnly);
            rs = asFetched(*rs);
        }
        (this->*refill)();
    } else if (fetchAfter) {
        // Any error from this read is ignored, and rs then stays as it is.
        refetch(rs, table, outcome);
    }
    return outcome;
}

std::optional<Error> frmAdmin::refetch(RecordsetPtr& rs, const std::string& table,
                                       MyGlobal::BatchOutcome outcome) {
    // After NotSent there is nothing to read, and no error is reported.
    if (outcome == MyGlobal::BatchOutcome::NotSent)
        return std::nullopt;
    if (!MyGlobal::BusinessObject)
        return platform::NoServiceObject();
    Result<RecordsetPtr> fresh = MyGlobal::BusinessObject->GetTable(MyGlobal::DBused, table);
    if (!fresh.ok())
        return fresh.error();
    if (!fresh.value())
        return platform::NothingCameBack();
    // rs is replaced only on a full success, so every failure leaves the caller's recordset
    // untouched.
    rs = fresh.value();
    return std::nullopt;
}

}  // namespace kest
