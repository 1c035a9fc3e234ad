/*
 * Logs the user on through the single logon dialog and copies the identity fields of the returned
 * record into the shared state. It then admits only the required security level and creates the
 * service object through a replaceable creator. The creator lives in a function-local static, so
 * SetBusinessObjectCreator and LogonAndConnect share one value. Tests swap it, and Reset restores
 * CreateObject by passing an empty one.
 */
#include <exception>

#include "logon/LogonDB.h"
#include "platform/Application.h"
#include "platform/ErrorText.h"
#include "platform/MessageBox.h"
#include "remote/ObjectFactory.h"
#include "shared/MyGlobal.h"

namespace kest::MyGlobal {

namespace {

BusinessObjectCreator& objectCreator() {
    static BusinessObjectCreator creator = &CreateObject;
    return creator;
}

// A field that is missing, Null or not convertible leaves the variable as it
// was, so a record without "Security" leaves the level at 0 and is refused.
template <class T, class Convert>
void copyField(const RecordsetPtr& record, const char* name, T& into, Convert convert) {
    if (!record)
        return;
    try {
        Value v = record->Fields(name).Value();
        if (v.isBlank())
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

StartOutcome LogonAndConnect() {
    int32_t result = 0;
    try {
        // A logon that throws counts as a cancelled one: a result of 0 ends the start silently.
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

    // The level must equal 8 exactly. Any other level is refused, as is a level left at 0 because
    // the record had no usable Security field.
    if (MySecurity != kRequiredSecurity) {
        platform::MsgBox(
            QString("You do not have security clearance to run ") + platform::kProductName,
            platform::mb::Critical | platform::mb::OKOnly);
        return StartOutcome::Refused;
    }

    Result<BusinessObjectPtr> made = Error{0, ""};
    try {
        made = objectCreator()(kBusinessRulesProgID, ServerUsed);
    } catch (const std::exception& e) {
        made = Error{err::kInternal, e.what()};
    }
    if (made.ok()) {
        BusinessObject = made.value();
    } else {
        platform::MsgBox(
            platform::ErrorText("Error", made.error(), " creating remote logon object:\r\n"),
            platform::mb::OKOnly);
    }
    // A failed creation still continues. BusinessObject is then left unassigned, and a later
    // BatchUpdate with a null object reports kUnreachable and keeps its changes pending.
    return StartOutcome::Continue;
}

void SetBusinessObjectCreator(BusinessObjectCreator creator) {
    // An empty creator means CreateObject again; Reset depends on this.
    objectCreator() = creator ? std::move(creator) : BusinessObjectCreator(&CreateObject);
}

}  // namespace kest::MyGlobal
