#include "shared/MyGlobal.h"

#include <exception>
#include <map>
#include <memory>

#include "logon/LogonDB.h"
#include "platform/Application.h"
#include "platform/ListView.h"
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

// Windows in the order they were made, so they go in the reverse order.
std::vector<std::pair<std::string, std::unique_ptr<QWidget>>>& windows() {
    static std::vector<std::pair<std::string, std::unique_ptr<QWidget>>> kept;
    return kept;
}

BusinessObjectCreator& objectCreator() {
    static BusinessObjectCreator creator = &CreateObject;
    return creator;
}

// Failures of the call itself, as opposed to answers of the service.
bool callFailed(int32_t number) {
    return number == err::kUnreachable || number == err::kTimeout || number == err::kTls ||
           number == err::kInternal;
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

QWidget* FindWindowInstance(const char* name) {
    for (auto& [n, w] : windows())
        if (n == name)
            return w.get();
    return nullptr;
}

void KeepWindowInstance(const char* name, std::unique_ptr<QWidget> window) {
    windows().emplace_back(name, std::move(window));
}

LogonDB& LogonDBInstance() {
    return SingleInstance<LogonDB>("LogonDB");
}

BatchOutcome BatchUpdate(RecordsetPtr& rs, std::string& table) {
    if (!rs)
        return BatchOutcome::NothingToSend;
    BatchOutcome outcome = BatchOutcome::NothingToSend;
    try {
        rs->SetFilter(1);
        if (rs->RecordCount() > 0) {
            RecordsetPtr r = rs;
            Result<int32_t> result = BusinessObject
                                         ? BusinessObject->UpdateRS(DBused, r, table)
                                         : Result<int32_t>(Error{err::kUnreachable,
                                                                 "There is no service object: it "
                                                                 "could not be created at start"});
            if (r)
                rs = r;
            if (result.ok() && result.value() >= 0) {
                outcome = BatchOutcome::Sent;
            } else {
                Error e = result.ok() ? Error{result.value(), describeError(result.value())}
                                      : result.error();
                outcome = callFailed(e.number) ? BatchOutcome::NotSent : BatchOutcome::Refused;
                platform::MsgBox("Batch update Kestlogon.UpdateRS failed with error " +
                                     QString::number(e.number) + ": \r\n" +
                                     QString::fromStdString(e.description),
                                 platform::mb::Critical | platform::mb::OKOnly);
            }
        }
    } catch (const std::exception& e) {
        outcome = BatchOutcome::NotSent;
        platform::MsgBox(QString("Batch update Kestlogon.UpdateRS failed with error ") +
                             QString::number(err::kInternal) + ": \r\n" + e.what(),
                         platform::mb::Critical | platform::mb::OKOnly);
    }
    try {
        rs->SetFilter(0);
    } catch (const std::exception&) {
    }
    return outcome;
}

void SortListView(platform::ListView& lv, int index) {
    for (int c = 1; c <= lv.columnCount(); ++c)
        lv.setColumnIcon(c, QString());
    if (index < 1 || index > lv.columnCount())
        return;
    bool ok = false;
    int n = lv.columnTag(index).trimmed().toInt(&ok);
    // A Tag that is no column number sorts by the clicked column itself.
    if (!ok || n < 1 || n > lv.columnCount())
        n = index;
    if (lv.sortKey() + 1 == n) {
        if (lv.sortOrder() == 0) {
            lv.setSortOrder(1);
            lv.setColumnIcon(index, "SortUp");
        } else {
            lv.setSortOrder(0);
            lv.setColumnIcon(index, "SortDown");
        }
    } else {
        lv.setColumnIcon(index, "SortDown");
        lv.setSortKey(n - 1);
        lv.setSortOrder(0);
    }
    lv.setSorted(true);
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
        made = objectCreator()(kBusinessRulesProgID, ServerUsed);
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

void SetBusinessObjectCreator(BusinessObjectCreator creator) {
    objectCreator() = creator ? std::move(creator) : BusinessObjectCreator(&CreateObject);
}

void Reset() {
    SetBusinessObjectCreator({});
    auto& kept = windows();
    while (!kept.empty())
        kept.pop_back();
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
