// The Lists tab of the main window: one row per maintainable list, from
// "AdministerTables", opening the list editor.

#include <exception>

#include "admin/ViewText.h"
#include "admin/frmAdmin.h"
#include "editors/frmList.h"
#include "platform/Text.h"
#include "shared/RecordWalk.h"

namespace kest {

namespace {

// A permission flag; one that is missing, Null or not a flag grants nothing.
bool flagOf(const RecordsetPtr& rs, const char* field) {
    bool on = false;
    // Any failure while reading the field is skipped, so `on` stays false.
    platform::SkipOnFailure([&] {
        const Value& v = rs->Fields(field).value();
        if (!v.isBlank())
            on = v.toBool();
    });
    return on;
}

}  // namespace

// Columns 1 to 3 hold the three permission flags that ShowList writes by index.
void frmAdmin::setUpListsColumns() {
    lvLists->addColumn("Name", 3528);
    lvLists->addColumn("Add", 1323);
    lvLists->addColumn("Change", 1323);
    lvLists->addColumn("Delete", 1323);
    lvLists->addColumn("Description", 14887);
}

void frmAdmin::ShowAllLists() {
    lvLists->clear();
    // ShowList runs once for each record of rsTables and reads the current record.
    ForEachRecord(MyGlobal::rsTables, [this] { ShowList(); });
}

void frmAdmin::ShowList() {
    const RecordsetPtr& rs = MyGlobal::rsTables;
    // A record marked for deletion gets no row.
    if (DeletionPending(rs))
        return;
    platform::ListView::ListItem item = platform::ListView::kNoItem;
    // The key is 'K' followed by the first field, for example "K12". If adding the row fails, the
    // record is skipped.
    platform::SkipOnFailure([&] { item = lvLists->addItem(rowKey('K', rs->Fields(0).value())); });
    if (item == platform::ListView::kNoItem)
        return;
    platform::SkipOnFailure([&] {
        const Value& name = rs->Fields("Name").value();
        if (!name.isBlank())
            lvLists->setText(item, viewText(name));
    });
    const char* const flags[] = {"CanAddNew", "CanChangeID", "CanDelete"};
    // Flag k goes to column k + 1. Only "Yes" is ever written, so a false flag leaves the cell
    // empty.
    for (int k = 0; k < 3; ++k)
        if (flagOf(rs, flags[k]))
            lvLists->setSubItem(item, k + 1, "Yes");
    platform::SkipOnFailure([&] {
        const Value& description = rs->Fields("Description").value();
        if (!description.isBlank())
            lvLists->setSubItem(item, 4, viewText(description));
    });
    lvLists->setSmallIcon(item, "List");
}

void frmAdmin::ModifySelectedList() {
    platform::ListView::ListItem item = lvLists->selectedItem();
    if (item == platform::ListView::kNoItem)
        return;
    bool ok = false;
    // The key without its letter is the ListID: "K12" gives 12.
    const int32_t id = lvLists->key(item).mid(1).toInt(&ok);
    const RecordsetPtr& rs = MyGlobal::rsTables;
    if (!ok || id < 0 || !rs)
        return;
    bool found = false;
    platform::SkipOnFailure([&] {
        rs->MoveFirst();
        rs->Find("ListID = " + std::to_string(id));
        // A position above 0 means Find stopped on a record; when it did not, nothing is opened.
        found = rs->AbsolutePosition() > 0;
    });
    if (!found)
        return;
    QString name;
    platform::SkipOnFailure([&] { name = viewText(rs->Fields("Name").value()); });
    bool canAddNew = flagOf(rs, "CanAddNew");
    bool canChange = flagOf(rs, "CanChangeID");
    bool canDelete = flagOf(rs, "CanDelete");
    // The editor receives the list's name and its three permissions as read from the record.
    MyGlobal::frmListInstance().ShowList(name, canAddNew, canChange, canDelete);
}

}  // namespace kest
