// The Options tab of the main window: one row per option in lvOptions.

#include <exception>

#include "admin/frmAdmin.h"
#include "editors/frmOption.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"
#include "shared/RecordWalk.h"

namespace kest {

namespace {

// Makes the record with this OptionID current, searching from the first record. A null recordset
// or any exception gives false.
bool findOption(int32_t id) {
    const RecordsetPtr& rs = MyGlobal::rsOptions;
    if (!rs)
        return false;
    try {
        rs->MoveFirst();
        rs->Find("OptionID = " + std::to_string(id));
        return rs->AbsolutePosition() > 0;
    } catch (const std::exception&) {
        return false;
    }
}

// The selected row, with its option's record made current; kNoItem when no
// row is selected or its record is not found.
platform::ListView::ListItem selectedOption(platform::ListView& lv) {
    const platform::ListView::ListItem item = lv.selectedItem();
    if (item == platform::ListView::kNoItem)
        return item;
    bool ok = false;
    const int32_t id = lv.key(item).mid(1).toInt(&ok);
    // The row is returned only when its key parses, the id is not negative and the record is
    // found, so callers can rely on the option's record being current.
    return ok && id >= 0 && findOption(id) ? item : platform::ListView::kNoItem;
}

}  // namespace

void frmAdmin::setUpOptionsColumns() {
    lvOptions->addColumn("Item", 3528);
    // Width 0 keeps the OptionID and SortedOptionID columns hidden.
    lvOptions->addColumn("OptionID", 0, Qt::AlignRight, "5");
    lvOptions->addColumn("Category", 2540);
    lvOptions->addColumn("Value", 21943);
    lvOptions->addColumn("SortedOptionID", 0);
}

void frmAdmin::ShowAllOptions() {
    lvOptions->clear();
    RecordsetPtr rs = MyGlobal::rsOptions;
    if (!rs)
        return;
    // Room for every record is reserved before the rows are added one by one.
    lvOptions->reserve(rs->RecordCount());
    ForEachRecord(rs, [this] { ShowOption(); });
}

void frmAdmin::ShowOption() {
    const RecordsetPtr& rs = MyGlobal::rsOptions;
    if (DeletionPending(rs))
        return;
    Value id;
    platform::SkipOnFailure([&] { id = rs->Fields(0).Value(); });
    QString key = "K" + QString::fromStdString(id.toText());
    // An existing row is reused by key, so ShowOption can rewrite one row after an edit instead of
    // adding a duplicate.
    platform::ListView::ListItem item = lvOptions->findKey(key);
    if (item == platform::ListView::kNoItem)
        item = lvOptions->addItem(key);
    if (item == platform::ListView::kNoItem)
        return;
    lvOptions->setSelectedItem(item);
    auto value = [&](const char* field) {
        Value v;
        platform::SkipOnFailure([&] { v = rs->Fields(field).Value(); });
        return v;
    };
    Value itemText = value("Item"), category = value("Category"), text = value("Value");
    if (!itemText.isBlank())
        lvOptions->setText(item, QString::fromStdString(itemText.toText()));
    if (!id.isBlank())
        lvOptions->setSubItem(item, 1, QString::fromStdString(id.toText()));
    if (!category.isBlank())
        lvOptions->setSubItem(item, 2, QString::fromStdString(category.toText()));
    if (!text.isBlank())
        lvOptions->setSubItem(item, 3, QString::fromStdString(text.toText()));
    platform::SkipOnFailure([&] {
        if (!id.isBlank())
            lvOptions->setSubItem(item, 4, QString::number(id.toInt()).rightJustified(10, '0'));
    });
    // Only a Value that is present and empty gets the blank icon; a Null Value gets "Option".
    const bool blank = !text.isBlank() && text.toText().empty();
    lvOptions->setSmallIcon(item, blank ? "OptionBlank" : "Option");
}

namespace {

int32_t currentOptionID() {
    int32_t id = -1;
    // Stays -1 when there is no current record or the field cannot be read.
    platform::SkipOnFailure([&] { id = MyGlobal::rsOptions->Fields("OptionID").Value().toInt(); });
    return id;
}

}  // namespace

// The row is written only after the batch: while a refusal is shown the
// list still holds what the database holds.
void frmAdmin::ModifySelectedOption() {
    if (selectedOption(*lvOptions) == platform::ListView::kNoItem)
        return;
    // The id is taken while the selected record is current, before the editor runs.
    const int32_t id = currentOptionID();
    if (!MyGlobal::frmOptionInstance().Modify())
        return;
    // fetchAfter is false, so the edited record stays in rsOptions for ShowOption to rewrite. On
    // Refused, sendChanges has already refilled the whole list.
    if (sendChanges(MyGlobal::rsOptions, "Options", false, &frmAdmin::ShowAllOptions) !=
            MyGlobal::BatchOutcome::Refused &&
        findOption(id))
        ShowOption();
}

void frmAdmin::AddNewOption() {
    if (!MyGlobal::frmOptionInstance().AddNew())
        return;
    // The id is read after AddNew, while the new record is current. fetchAfter is true, so
    // findOption looks for it in the table read again after the batch.
    const int32_t id = currentOptionID();
    if (sendChanges(MyGlobal::rsOptions, "Options", true, &frmAdmin::ShowAllOptions) !=
            MyGlobal::BatchOutcome::Refused &&
        findOption(id))
        ShowOption();
}

void frmAdmin::DeleteSelectedOption() {
    const platform::ListView::ListItem item = selectedOption(*lvOptions);
    if (item == platform::ListView::kNoItem)
        return;
    QString name;
    platform::SkipOnFailure([&] {
        name = QString::fromStdString(MyGlobal::rsOptions->Fields("Item").Value().toText());
    });
    if (platform::MsgBox("Are you sure you want to delete option '" + name + "'",
                         platform::mb::Question | platform::mb::YesNo |
                             platform::mb::DefaultButton1) != platform::Yes)
        return;
    // selectedOption left this option's record current, so Delete removes that record. A refused
    // batch refills the list and brings the row back.
    lvOptions->removeItem(item);
    platform::SkipOnFailure([&] { MyGlobal::rsOptions->Delete(); });
    sendChanges(MyGlobal::rsOptions, "Options", false, &frmAdmin::ShowAllOptions);
}

}  // namespace kest
