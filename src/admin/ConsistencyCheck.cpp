// The check of the record identifiers that every opening of the main window
// has the service make.

#include "admin/frmAdmin.h"
#include "platform/MessageBox.h"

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

void frmAdmin::ValidateDatabaseIDs() {
    if (!MyGlobal::BusinessObject)
        return;  // start-up has shown why; ReadData reports the rest
    int64_t total = 0;
    QStringList failures;
    for (const CheckedTable& t : kCheckedTables) {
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
    if (total > 0)
        platform::MsgBox("Corrected " + QString::number(total) +
                             " records in the database, see events for details.",
                         platform::mb::OKOnly | platform::mb::Information);
    // A failed check is said once for all tables, and the start goes on.
    if (!failures.isEmpty())
        platform::MsgBox("The record identifiers of some tables could not be checked:\r\n" +
                             failures.join("\r\n"),
                         platform::mb::OKOnly | platform::mb::Exclamation);
}

}  // namespace kest
