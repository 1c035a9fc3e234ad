// The check of the record identifiers that every opening of the main window
// has the service make.

#include "admin/frmAdmin.h"
#include "platform/MessageBox.h"
#include "platform/System.h"

namespace kest {

namespace {

struct CheckedTable {
    const char* keyField;
    const char* table;
};

const CheckedTable kCheckedTables[] = {
    {"DocumentID", "Documents"},
    {"EventID", "Events"},
    {"GroupID", "ListGroups"},
    {"HistoryID", "History"},
    {"MilestoneID", "Milestones"},
    {"MinuteID", "Minutes"},
    {"OptionID", "Options"},
    {"PasswordID", "PasswordHistory"},
    {"ProjectID", "Projects"},
    {"UnitID", "ListUnits"},
    {"UserID", "Users"},
    {"PhaseID", "ListPhases"},
    {"StatusID", "ListStatus"},
    {"ComplexityID", "ListComplexity"},
    {"DocumentStatusID", "ListDocumentStatus"},
    {"DocTypeID", "ListDocumentTypes"},
    {"MinuteStatusID", "ListMinuteType"},
    {"ProgrammeID", "ListProgrammes"},
};

}  // namespace

bool frmAdmin::ValidateDatabaseIDs() {
    if (!MyGlobal::BusinessObject)
        return true;  // start-up has shown why; ReadData ends the start
    platform::BusyPointer busy;
    int64_t total = 0;
    QStringList failures;
    for (const CheckedTable& t : kCheckedTables) {
        startStep(QString("Checking the record identifiers of \"%1\"").arg(t.table));
        Result<int32_t> fixed =
            MyGlobal::BusinessObject->ValidateID(MyGlobal::DBused, t.keyField, t.table);
        if (fixed.ok())
            total += fixed.value();
        else
            failures << QString("%1: error %2 %3")
                            .arg(t.table)
                            .arg(fixed.error().number)
                            .arg(QString::fromStdString(fixed.error().description));
    }
    platform::SetBusyPointer(false);
    if (total > 0 || !failures.isEmpty())
        hideStartProgress();
    if (total > 0)
        platform::MsgBox("Corrected " + QString::number(total) +
                             " records in the database, see events for details.",
                         platform::mb::OKOnly | platform::mb::Information);
    // A check that fails is said once for all tables; the program does not
    // go on with identifiers it could not vouch for.
    if (!failures.isEmpty()) {
        platform::MsgBox(
            "ValidateDatabaseIDs: the record identifiers of these tables could not "
            "be checked:\r\n" +
                failures.join("\r\n"),
            platform::mb::OKOnly | platform::mb::Critical);
        return false;
    }
    return true;
}

}  // namespace kest
