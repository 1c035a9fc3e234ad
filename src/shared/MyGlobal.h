#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "recordset/Recordset.h"
#include "service/BusinessRules.h"

namespace kest {
class LogonDB;
namespace platform {
class ListView;
}
}  // namespace kest

// The shared state of the run, set at start-up and kept until the program
// ends, and the procedures every window shares, each in a file of its name
// (WindowRegistry, LogonAndConnect, BatchUpdate, SortListView). Only the GUI
// thread touches it.
namespace kest::MyGlobal {

// The chosen database: its data-source name, passed to every data call,
// and the server the service object lives on.
extern std::string DBused;
extern std::string ServerUsed;
// The program's service object, created after the logon.
extern BusinessObjectPtr BusinessObject;

// The logged-on user.
extern RecordsetPtr MyRecord;
extern int32_t MyUserID;
extern QString MyName;
extern QString MyFirstname;
extern QString MyLastname;
extern int32_t MySecurity;

// The tables the windows work on; a fresh fetch or a batch update replaces them.
extern RecordsetPtr rsUsers;
extern RecordsetPtr rsOptions;
extern RecordsetPtr rsEvents;
extern RecordsetPtr rsTables;  // "AdministerTables"
extern RecordsetPtr rsList;    // the lookup list being edited

// The single instance of a window class, created on first use and kept,
// hidden between showings, until Reset.
QWidget* FindWindowInstance(const char* name);
void KeepWindowInstance(const char* name, std::unique_ptr<QWidget> window);
// Destroys every kept window, the newest first.
void DestroyWindowInstances();
template <class W>
W& SingleInstance(const char* name) {
    if (QWidget* w = FindWindowInstance(name))
        return *static_cast<W*>(w);
    auto made = std::make_unique<W>();
    W& kept = *made;
    KeepWindowInstance(name, std::move(made));
    return kept;
}

// The single logon dialog.
LogonDB& LogonDBInstance();

// What start-up decided. Ending the program is left to the caller, which
// closes every window without writing a setting.
enum class StartOutcome {
    Continue,   // logged on and cleared; BusinessObject is set unless its creation failed
    Cancelled,  // nobody logged on: end silently
    Refused,    // logged on without clearance: the refusal has been shown
};

// The security level that may run the program: "Can edit everything".
inline constexpr int32_t kRequiredSecurity = 8;

// Runs the logon dialog, copies the user's identity into the shared state,
// refuses every Security other than 8 and creates BusinessObject on
// ServerUsed. A failed creation is shown and start-up goes on.
StartOutcome LogonAndConnect();

// How LogonAndConnect makes BusinessObject: CreateObject unless a test puts
// a stand-in around it. Reset() restores CreateObject.
using BusinessObjectCreator =
    std::function<Result<BusinessObjectPtr>(const std::string& progId, const std::string& server)>;
void SetBusinessObjectCreator(BusinessObjectCreator creator);

// What became of a batch update.
enum class BatchOutcome {
    NothingToSend,  // no pending record; the service was not called
    Sent,           // the service took the changes
    Refused,        // the service refused them (shown); the caller goes on as after a success
    NotSent,        // the call itself failed (shown); the changes are still pending
};

// Sends the pending records of `rs` to the service in one UpdateRS and
// reports a failure in a message box. `rs` may come back replaced by the
// service's copy, and is always unfiltered on return.
BatchOutcome BatchUpdate(RecordsetPtr& rs, std::string& table);

// Sorts `lv` by the clicked column (1-based `index`), or by the hidden column
// its Tag names; a second click reverses the order. The clicked header shows
// "SortDown" ascending and "SortUp" descending, and no other header an icon.
void SortListView(platform::ListView& lv, int index);

// Forgets the whole state and destroys the windows; for tests, which run
// several start-ups in one process.
void Reset();

}  // namespace kest::MyGlobal
