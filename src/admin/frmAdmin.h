#pragma once

#include <QMainWindow>
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "platform/ListView.h"
#include "platform/Progress.h"
#include "shared/MyGlobal.h"

class QGroupBox;
class QTabBar;
class QToolBar;
class QAction;
class QFrame;
class QLabel;
class QLineEdit;

namespace kest {

// The main window, "Talvane - Administrator": four views on a tab strip
// (Users, Options, Events, Lists) and a tool bar whose New, Open and Delete
// act on the view of the current tab. It is the first window loaded; its
// load handler drives the start of the program.
class frmAdmin : public QMainWindow {
    Q_OBJECT

public:
    // How the load ended. Anything but Loaded means the program ends without
    // showing the window: silently, after the refusal, or after the failure
    // has been shown.
    enum class LoadResult { Loaded, Cancelled, Refused, Failed };

    explicit frmAdmin(QWidget* parent = nullptr);
    ~frmAdmin() override;

    // The load sequence: start-up and logon, help, the tables, the views,
    // the Users tab, the stored position and size.
    LoadResult Form_Load();

    // Reads "Users", "Options" and "AdministerTables" into the shared
    // recordsets. On a failure shows which table, the error number and its
    // description, and returns false. The event log follows, while the
    // window is in use (ReadEvents).
    bool ReadData();

    // Users view.
    void ShowAllUsers();
    void ShowUser();
    void ModifySelectedUser();
    void AddNewUser();
    void DeleteUser();

    // Options view.
    void ShowAllOptions();
    void ShowOption();
    void ModifySelectedOption();
    void AddNewOption();
    void DeleteSelectedOption();

    // Events view.
    void ShowAllEvents();
    void ShowEvent();
    void DeleteSelectedEvents();
    void DeleteEvent(int32_t EventID);
    // Reads "Events" into rsEvents on a thread of its own and fills the list
    // as its parts arrive; until the last one has, the Events tab says so
    // and its Delete, Export and Refresh wait.
    void ReadEvents();
    bool eventsReading() const { return eventsRead_ != nullptr; }

    // Lists view.
    void ShowAllLists();
    void ShowList();
    void ModifySelectedList();

    // For tests and the views' own use.
    platform::ListView* lvUsers = nullptr;
    platform::ListView* lvOptions = nullptr;
    platform::ListView* lvEvents = nullptr;
    platform::ListView* lvLists = nullptr;
    const platform::ImageList& images() const { return ImageList16; }
    QTabBar* tabStrip() const { return TabStrip1; }
    QAction* toolbarButton(const QString& key) const;
    int selectedTab() const;  // 1 to 4
    void Toolbar1_ButtonClick(const QString& key);

    // The find field at the right of the tool bar, and the count beside it.
    QLineEdit* findField() const { return txtFind; }
    QLabel* foundCount() const { return labFound; }
    // The list of the current tab.
    platform::ListView* currentList() const;
    // Narrows the current list to the rows where a visible column contains
    // `text`, ignoring case.
    void FindInList(const QString& text);
    // Saves the current list as shown to a CSV file the user chooses.
    void ExportList();
    // Fetches the current tab's table again and refills its list, keeping
    // the sort, the find text and the selected rows that still exist.
    void RefreshList();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildWindow();
    void buildFindBar();
    void ShowFoundCount();
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Has the service check and repair the identifiers of the main tables
    // and lists, and says how many records it corrected. False, after
    // saying which tables, when the service could not check them all.
    bool ValidateDatabaseIDs();
    void setUpUsersColumns();
    void setUpEventsColumns();
    void setUpOptionsColumns();
    void setUpListsColumns();
    // Takes the next part of the event log, or its end, into the list.
    void TakeEventPart();
    void ShowEventPart(RecordsetPtr part);
    void EventsReadFailed(const Error& e);
    // The Events tab's caption and frame, and the tool bar, as the reading stands.
    void ShowEventsState();
    // True, after saying so, while the event log is still being read.
    bool EventsStillReading();
    // Sends the pending records of `rs` in one batch. A refused batch takes
    // the table again and refills its list with `refill`; when the table
    // cannot be read, the refused changes are undone in memory and that is
    // said. Otherwise the table is taken again only when `fetchAfter`.
    MyGlobal::BatchOutcome sendChanges(RecordsetPtr& rs, const char* tableName, bool fetchAfter,
                                       void (frmAdmin::*refill)());
    // The start's progress window, there only while Form_Load runs.
    void startStep(const QString& next);
    void hideStartProgress();
    void Form_Resize();
    void TabStrip1_Click();
    void EnableToolbarButtons();
    void LoadWindowPosition();
    void SaveWindowPosition();
    // Fetches the table again after an update, unless the update never
    // reached the service: the changes then stay pending in memory. The
    // failure of the read, if it was tried and failed.
    std::optional<Error> refetch(RecordsetPtr& rs, const std::string& table,
                                 MyGlobal::BatchOutcome outcome);

    QToolBar* Toolbar1 = nullptr;
    QLineEdit* txtFind = nullptr;
    QLabel* labFound = nullptr;
    QTabBar* TabStrip1 = nullptr;
    QFrame* tabBody_ = nullptr;
    std::array<QGroupBox*, 5> Frames{};  // 1 to 4
    platform::ImageList ImageList16;
    bool laidOut_ = false;
    std::unique_ptr<platform::Progress> startProgress_;
    struct EventsRead;
    std::unique_ptr<EventsRead> eventsRead_;
    // The last read of the event log failed part way: the list holds the
    // events that came before.
    bool eventsIncomplete_ = false;
};

}  // namespace kest
