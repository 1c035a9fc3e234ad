#pragma once

#include <QString>
#include <cstdint>
#include <string>

#include "recordset/Recordset.h"
#include "service/BusinessRules.h"

namespace kest {
class LogonDB;
}

// The shared state of the run, set at start-up and kept until the program
// ends, and the procedures every window shares. Only the GUI thread touches it.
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

// The single logon dialog, created on first use.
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

// Forgets the whole state and destroys the windows; for tests, which run
// several start-ups in one process.
void Reset();

}  // namespace kest::MyGlobal
