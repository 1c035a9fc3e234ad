/*
 * Defines the shared run state with its starting values. Reset returns every piece of that state
 * to those values, so a test can run another start-up in the same process.
 */
#include "shared/MyGlobal.h"

// The shared state itself; the procedures live in files named after them.
namespace kest::MyGlobal {

std::string DBused;
std::string ServerUsed;
BusinessObjectPtr BusinessObject;
RecordsetPtr MyRecord;
int32_t MyUserID = 0;
QString MyName;
QString MyFirstname;
QString MyLastname;
int32_t MySecurity = 0;
RecordsetPtr rsUsers;
RecordsetPtr rsOptions;
RecordsetPtr rsEvents;
RecordsetPtr rsTables;
RecordsetPtr rsList;

void Reset() {
    SetBusinessObjectCreator({});
    // The kept windows include the logon dialog, so the next start-up makes a fresh one.
    DestroyWindowInstances();
    DBused.clear();
    ServerUsed.clear();
    BusinessObject.reset();
    MyRecord.reset();
    MyUserID = 0;
    MyName.clear();
    MyFirstname.clear();
    MyLastname.clear();
    MySecurity = 0;
    rsUsers.reset();
    rsOptions.reset();
    rsEvents.reset();
    rsTables.reset();
    rsList.reset();
}

}  // namespace kest::MyGlobal
