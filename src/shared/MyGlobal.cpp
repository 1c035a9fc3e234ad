#include "shared/MyGlobal.h"

#include <exception>
#include <memory>

#include "logon/LogonDB.h"
#include "platform/Application.h"
#include "platform/MessageBox.h"
#include "remote/ObjectFactory.h"
#include "service/Errors.h"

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

namespace {

std::unique_ptr<LogonDB>& logonInstance() {
    static std::unique_ptr<LogonDB> instance;
    return instance;
}

// A field that is missing, Null or not convertible leaves the variable as it
// was, so a record without "Security" leaves the level at 0 and is refused.
template <class T, class Convert>
void copyField(const RecordsetPtr& record, const char* name, T& into, Convert convert) {
    if (!record)
        return;
    try {
        Value v = record->Fields(name).Value();
        if (v.isNull() || v.isEmpty())
            return;
        into = convert(v);
    } catch (const std::exception&) {
    }
}

int32_t toInt32(const Value& v) {
    return v.toInt();
}
QString toQString(const Value& v) {
    return QString::fromStdString(v.toText());
}

}  // namespace

LogonDB& LogonDBInstance() {
    auto& instance = logonInstance();
    if (!instance)
        instance = std::make_unique<LogonDB>();
    return *instance;
}

StartOutcome LogonAndConnect() {
    int32_t result = 0;
    try {
        result = LogonDBInstance().TryToLogon(MyRecord, DBused, ServerUsed);
    } catch (const std::exception&) {
        result = 0;
    }
    if (result == 0)
        return StartOutcome::Cancelled;

    copyField(MyRecord, "UserID", MyUserID, toInt32);
    copyField(MyRecord, "Name", MyName, toQString);
    copyField(MyRecord, "Firstname", MyFirstname, toQString);
    copyField(MyRecord, "Lastname", MyLastname, toQString);
    copyField(MyRecord, "Security", MySecurity, toInt32);

    if (MySecurity != kRequiredSecurity) {
        platform::MsgBox(
            QString("You do not have security clearance to run ") + platform::kProductName,
            platform::mb::Critical | platform::mb::OKOnly);
        return StartOutcome::Refused;
    }

    Result<BusinessObjectPtr> made = Error{0, ""};
    try {
        made = CreateObject(kBusinessRulesProgID, ServerUsed);
    } catch (const std::exception& e) {
        made = Error{err::kInternal, e.what()};
    }
    if (made.ok()) {
        BusinessObject = made.value();
    } else {
        platform::MsgBox("Error " + QString::number(made.error().number) +
                             " creating remote logon object:\r\n" +
                             QString::fromStdString(made.error().description),
                         platform::mb::OKOnly);
    }
    return StartOutcome::Continue;
}

void Reset() {
    logonInstance().reset();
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
