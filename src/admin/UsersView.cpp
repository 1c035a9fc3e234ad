// The Users tab of the main window: one row per user in lvUsers.

#include <exception>

#include "admin/frmAdmin.h"
#include "editors/frmUser.h"
#include "platform/DateText.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"
#include "shared/RecordWalk.h"

namespace kest {

namespace {

// Reads a field of the current record; a field that is missing or has no
// current record gives Empty, so the statement using it is skipped.
Value fieldOf(const RecordsetPtr& rs, const char* name) {
    try {
        return rs ? rs->Fields(name).Value() : Value();
    } catch (const std::exception&) {
        return Value();
    }
}

QString padded(const Value& v) {
    return QString::number(v.toInt()).rightJustified(10, '0');
}

// The row's identifier: the key without its first character; -1 when the
// key carries none.
int32_t idOfKey(const QString& key) {
    bool ok = false;
    int32_t id = key.mid(1).toInt(&ok);
    return ok ? id : -1;
}

}  // namespace

void frmAdmin::setUpUsersColumns() {
    struct Column {
        const char* header;
        int width;
        Qt::Alignment align;
        const char* tag;
    };
    const Column columns[] = {
        {"Name", 3246, Qt::AlignLeft, ""},
        {"UserID", 1411, Qt::AlignRight, "6"},
        {"Firstname", 2540, Qt::AlignLeft, ""},
        {"Lastname", 2540, Qt::AlignLeft, ""},
        {"Last logon", 3598, Qt::AlignLeft, "7"},
        {"SortedUserID", 0, Qt::AlignLeft, ""},
        {"SortedLastLogon", 0, Qt::AlignLeft, ""},
        {"Logon failure date", 2540, Qt::AlignLeft, "9"},
        {"Logon failure date sorted", 0, Qt::AlignLeft, ""},
        {"Failures", 1129, Qt::AlignRight, "11"},
        {"FailuresSorted", 0, Qt::AlignLeft, ""},
    };
    for (const Column& c : columns)
        lvUsers->addColumn(c.header, c.width, c.align, c.tag);
}

void frmAdmin::ShowAllUsers() {
    lvUsers->clear();
    RecordsetPtr rs = MyGlobal::rsUsers;
    if (!rs)
        return;
    lvUsers->reserve(rs->RecordCount());
    ForEachRecord(rs, [this] { ShowUser(); });
}

void frmAdmin::ShowUser() {
    const RecordsetPtr& rs = MyGlobal::rsUsers;
    if (DeletionPending(rs))
        return;
    Value id;
    platform::SkipOnFailure([&] { id = rs->Fields(0).Value(); });
    QString key = "K" + QString::fromStdString(id.toText());

    platform::ListView::ListItem item = lvUsers->findKey(key);
    if (item == platform::ListView::kNoItem)
        item = lvUsers->addItem(key);
    if (item == platform::ListView::kNoItem)
        return;
    lvUsers->setSelectedItem(item);

    auto text = [&](int k, const char* field) {
        Value v = fieldOf(rs, field);
        if (!v.isBlank())
            platform::SkipOnFailure(
                [&] { lvUsers->setSubItem(item, k, QString::fromStdString(v.toText())); });
    };
    auto date = [&](int k, const char* field, bool sortable) {
        Value v = fieldOf(rs, field);
        if (v.isBlank())
            return;
        platform::SkipOnFailure([&] {
            // Only a date in the range of dates has a text; any other cell stays empty.
            double days = v.toDate().days;
            lvUsers->setSubItem(
                item, k,
                sortable ? platform::SortableDateText(days) : platform::DefaultDateText(days));
        });
    };
    auto number = [&](int k, const char* field) {
        Value v = fieldOf(rs, field);
        if (!v.isBlank())
            platform::SkipOnFailure([&] { lvUsers->setSubItem(item, k, padded(v)); });
    };

    Value name = fieldOf(rs, "Name");
    if (!name.isBlank())
        lvUsers->setText(item, QString::fromStdString(name.toText()));
    text(1, "UserID");
    text(2, "Firstname");
    text(3, "Lastname");
    date(4, "LogonLastDate", false);
    number(5, "UserID");
    date(6, "LogonLastDate", true);
    date(7, "LogonFailDate", false);
    date(8, "LogonFailDate", true);
    text(9, "LogonFailCount");
    number(10, "LogonFailCount");

    QString icon;
    platform::SkipOnFailure([&] {
        Value security = fieldOf(rs, "Security");
        if (!security.isBlank() && security.toInt() == 8)
            icon = "Super";
    });
    QString state = "UserActive";
    platform::SkipOnFailure([&] {
        Value active = fieldOf(rs, "Active");
        Value expiry = fieldOf(rs, "ExpiryDate");
        double expiryDays = !expiry.isBlank() ? expiry.toDouble() : 0.0;
        if (!active.isBlank() && !active.toBool())
            state = "UserInactive";
        else if (expiryDays == 0.0)
            state = "UserActive";
        else if (expiryDays < platform::Now())
            state = "UserInactive";
    });
    lvUsers->setSmallIcon(item, icon + state);
}

namespace {

// The UserID of the selected row; false when no row is selected.
bool findSelectedUser(platform::ListView* lv, int32_t& id) {
    platform::ListView::ListItem item = lv->selectedItem();
    if (item == platform::ListView::kNoItem)
        return false;
    id = idOfKey(lv->key(item));
    return id >= 0;
}

bool findUser(int32_t id) {
    const RecordsetPtr& rs = MyGlobal::rsUsers;
    if (!rs)
        return false;
    try {
        rs->MoveFirst();
        rs->Find("UserID = " + std::to_string(id));
        return rs->AbsolutePosition() > 0;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// The row is written only after the batch (from the table read again once
// the service took it): while a refusal is shown the list still holds what
// the database holds.
void frmAdmin::ModifySelectedUser() {
    int32_t id = -1;
    if (!findSelectedUser(lvUsers, id) || !findUser(id))
        return;
    frmUser& editor = MyGlobal::frmUserInstance();
    if (!editor.Modify())
        return;
    // Someone else changed a field this edit changes too: the editor comes
    // back with everything typed until it is saved against what is stored
    // now, or cancelled.
    for (;;) {
        const RecordsetPtr typed = MyGlobal::rsUsers;
        if (sendChanges(MyGlobal::rsUsers, "Users", true, &frmAdmin::ShowAllUsers) !=
            MyGlobal::BatchOutcome::Refused)
            break;
        if (!typed || !findUser(id))
            return;
        if (!editor.ModifyAfterClash(*typed, id))
            break;
    }
    if (findUser(id))
        ShowUser();
}

void frmAdmin::AddNewUser() {
    if (!MyGlobal::frmUserInstance().AddNew())
        return;
    int32_t id = -1;
    platform::SkipOnFailure([&] { id = fieldOf(MyGlobal::rsUsers, "UserID").toInt(); });
    if (sendChanges(MyGlobal::rsUsers, "Users", true, &frmAdmin::ShowAllUsers) !=
            MyGlobal::BatchOutcome::Refused &&
        findUser(id))
        ShowUser();
}

void frmAdmin::DeleteUser() {
    int32_t id = -1;
    if (!findSelectedUser(lvUsers, id))
        return;
    if (id == 1) {
        platform::MsgBox(
            "This is a reserved account and shold be the administrators account.  It can not be "
            "deleted",
            platform::mb::Critical | platform::mb::OKOnly);
        return;
    }
    if (!findUser(id))
        return;
    QString name = QString::fromStdString(fieldOf(MyGlobal::rsUsers, "Name").toText());
    if (platform::MsgBox("Are you sure you want to delete user account '" + name + "'",
                         platform::mb::Question | platform::mb::YesNo |
                             platform::mb::DefaultButton1) != platform::Yes)
        return;
    lvUsers->removeItem(lvUsers->findKey("K" + QString::number(id)));
    try {
        MyGlobal::rsUsers->Delete();
    } catch (const std::exception&) {
        return;
    }
    sendChanges(MyGlobal::rsUsers, "Users", false, &frmAdmin::ShowAllUsers);
}

}  // namespace kest
