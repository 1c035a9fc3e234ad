// The user editor after another administrator saved the same user: what was
// typed comes back, and each field both changed is settled side by side.

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateEdit>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QVBoxLayout>
#include <cmath>
#include <exception>
#include <optional>
#include "editors/UserEditorFields.h"
#include "editors/frmUser.h"
#include "platform/DataList.h"
#include "platform/DateText.h"
#include "platform/ErrorText.h"
#include "platform/Help.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"
#include "platform/UpDown.h"
#include "platform/Windows.h"
#include "service/Schema.h"

namespace kest {

using namespace user_editor;

bool frmUser::ModifyAfterClash(const Recordset& typed, int32_t userID) {
    // The user as stored now is the current record of the shared recordset. Without that
    // recordset, or without a UserID column in typed, the search below finds nothing and the call
    // returns false.
    const RecordsetPtr& rs = MyGlobal::rsUsers;
    const int key = typed.fieldIndex("UserID");
    std::optional<std::size_t> record;
    // Takes the first modified record whose original UserID is this user, comparing the value that
    // record started from.
    for (std::size_t r = 0; rs && key >= 0 && r < typed.size() && !record; ++r)
        if (typed.status(r) == RecordStatus::Modified && typed.original(r, key) == Value(userID))
            record = r;
    if (!record)
        return false;
    // What was typed goes back into the controls over the user as stored
    // now; who saved and when are written anew by the next save.
    struct Clash {
        QString field;
        std::array<Value, 3> values, changed;  // mine, theirs, started from
    };
    std::vector<std::pair<QString, Value>> mine;
    std::vector<Clash> clashes;
    bool touched = false;
    auto column = [&](const char* field) { return typed.fieldIndex(field); };
    // Reads a field of rsUsers' current record. A failed read leaves a default Value, which counts
    // as someone else's change unless the field also started from that value.
    auto stored = [&](const std::string& field) {
        Value v;
        platform::SkipOnFailure([&] { v = rs->Fields(field).Value(); });
        return v;
    };
    for (int c = 0; c < typed.FieldCount(); ++c) {
        const std::string& name = typed.fieldDefs()[static_cast<std::size_t>(c)].name;
        const Value& now = typed.cell(*record, c);
        const Value& from = typed.original(*record, c);
        // Fields that were not typed over stay as stored now.
        if (now == from || isBookkeeping(name))
            continue;
        const QString field = QString::fromStdString(name);
        const Value theirs = stored(name);
        // Every typed change is put back, whether it clashes or not.
        mine.emplace_back(field, now);
        // Only mine changed this field, so there is nothing to settle.
        if (theirs == from)
            continue;
        touched = true;
        // Both sides made the same change, or this is the password change date, which rides with
        // the password row. For example, Phone typed from 1 to 2 while stored is now 3 gives a row
        // of 2, 3 and 1; stored now 2 gives no row but still counts as touched.
        if (theirs == now || sameField(field, kPasswordDate))
            continue;
        Clash clash{field, {now, theirs, from}, {}};
        // A password row also carries the three change dates, so each side reads as when that
        // password was changed.
        if (sameField(field, kPassword) && column(kPasswordDate) >= 0)
            clash.changed = {typed.cell(*record, column(kPasswordDate)), stored(kPasswordDate),
                             typed.original(*record, column(kPasswordDate))};
        clashes.push_back(std::move(clash));
    }
    // No typed field was changed by anyone else, so the editor is not shown.
    if (!touched)
        return false;

    // The password choice and both password boxes are read before ShowData, so what was typed can
    // be set again after it.
    typedPasswordChoice_ = 0;
    for (std::size_t i = 0; i < optPassword.size(); ++i)
        if (optPassword[i]->isChecked())
            typedPasswordChoice_ = static_cast<int>(i);
    const QString newPassword = text(UserText::NewPassword)->text();
    const QString verify = text(UserText::Verify)->text();
    adding_ = false;
    ShowData(true);
    optPassword[static_cast<std::size_t>(typedPasswordChoice_)]->setChecked(true);
    text(UserText::NewPassword)->setText(newPassword);
    text(UserText::Verify)->setText(verify);
    // Each typed change goes back over the stored value, so every clash starts out showing yours
    // until a choice is made.
    for (const auto& [field, value] : mine)
        ShowValue(field, value);

    clashRows = new QWidget;
    clashGrid = new QGridLayout(clashRows);
    clashGrid->setContentsMargins(0, 0, 0, 0);
    const char* const headers[] = {"Yours", "Theirs (stored now)", "You started from"};
    // Row 0 holds the three headings over columns 1 to 3; column 0 is for the field captions.
    for (int i = 0; i < 3; ++i)
        clashGrid->addWidget(new QLabel(QString("<b>%1</b>").arg(headers[i])), 0, i + 1);
    for (const Clash& c : clashes)
        AddClashRow(c.field, c.values, c.changed);
    clashBox->layout()->addWidget(clashRows);
    // When every change on both sides agreed, the editor shows without the box and Save is enabled
    // at once.
    clashBox->setVisible(!clashes.empty());
    // Save stays disabled while any clash row has no choice.
    ClashChosen();
    platform::ExecOverMainWindow(*this);
    // The rows are torn down however the dialog ended, so the next Modify or AddNew starts without
    // them.
    EndClash();
    if (!Confirmed)
        return false;
    SaveData();
    return true;
}

void frmUser::AddClashRow(const QString& field, const std::array<Value, 3>& values,
                          const std::array<Value, 3>& changed) {
    // After header row 0, the first clash lands on row 1 and each later one below it.
    const int row = clashGrid->rowCount();
    clashGrid->addWidget(new QLabel(FieldCaption(field)), row, 0);
    // The group is a child of clashRows, so it goes with the rows in EndClash; ids 0 and 1 are
    // yours and theirs.
    auto* group = new QButtonGroup(clashRows);
    const char* const names[] = {"clashMine", "clashTheirs"};
    for (int i = 0; i < 2; ++i) {
        // Stored texts are shown as they are: an & is no shortcut here.
        auto* choice = new QRadioButton(ValueText(field, values[i], changed[i]).replace("&", "&&"));
        // Names such as clashMinePhone let each choice be found by its field.
        choice->setObjectName(names[i] + field);
        group->addButton(choice, i);
        clashGrid->addWidget(choice, row, i + 1);
        connect(choice, &QRadioButton::clicked, this, [this, field, v = values[i], i] {
            // The password is not put back as a value. Yours restores the option that was typed;
            // theirs selects option 0, which leaves the stored password as it is.
            if (sameField(field, kPassword))
                optPassword[static_cast<std::size_t>(i == 0 ? typedPasswordChoice_ : 0)]
                    ->setChecked(true);
            else
                ShowValue(field, v);
            ClashChosen();
        });
    }
    auto* from = new QLabel(ValueText(field, values[2], changed[2]));
    // Plain text, so a stored value that looks like markup is shown as it is.
    from->setTextFormat(Qt::PlainText);
    from->setObjectName("clashBase" + field);
    clashGrid->addWidget(from, row, 3);
    clashChoices_.push_back(group);
}

void frmUser::ClashChosen() {
    bool settled = true;
    for (const QButtonGroup* g : clashChoices_)
        settled = settled && g->checkedButton() != nullptr;
    Commands[static_cast<std::size_t>(UserCommand::Save)]->setEnabled(settled);
}

void frmUser::EndClash() {
    // Deleting the rows widget also deletes its labels, buttons and groups, so the group pointers
    // are dropped next.
    delete clashRows;
    clashRows = nullptr;
    clashGrid = nullptr;
    clashChoices_.clear();
    clashBox->hide();
    // The list is empty now, so this enables Save again.
    ClashChosen();
}

void frmUser::ShowValue(const QString& field, const Value& v) {
    if (sameField(field, kPassword) || sameField(field, kPasswordDate))
        return;  // the password choice, kept as it was made
    if (sameField(field, "Security")) {
        // No-security is set first, so a value that cannot be read as a number leaves that setting
        // rather than the previous choice.
        DataList1->setValue(kNoSecurity);
        platform::SkipOnFailure([&] { DataList1->setValue(v.toInt()); });
    } else if (sameField(field, "Active")) {
        // A blank value reads as not active.
        check(UserCheck::Active)->setChecked(!v.isBlank() && v.toBool());
    } else if (sameField(field, "ExpiryDate")) {
        double days = 0;
        // A blank or unreadable value gives 0, which means no expiry: the picker keeps its date
        // and Expires is cleared.
        platform::SkipOnFailure([&] { days = v.isBlank() ? 0 : v.toDouble(); });
        if (days != 0)
            setPickerDays(days);
        check(UserCheck::Expires)->setChecked(days != 0);
        ShowExpiry();
    }
    for (QWidget* w : boundControls()) {
        // Field names match in any case; the password boxes carry no field name.
        if (w->property(kDataField).toString().compare(field, Qt::CaseInsensitive) != 0)
            continue;
        setControlText(w, shownText(v));
        for (std::size_t i = 0; i < labData.size(); ++i) {
            bool number = false;
            const int n = shownText(v).toInt(&number);
            // For the three counters, the arrows take the value too, but only when the text is a
            // whole number, so a blank leaves them as they were.
            if (labData[i] == w && UpDown[i] != nullptr && number)
                UpDown[i]->setValue(n);
        }
    }
}

QString frmUser::ValueText(const QString& field, const Value& v, const Value& changed) const {
    QString shown;
    platform::SkipOnFailure([&] {
        // Passwords are never shown. Blank or 0 reads Blank; anything else reads Changed followed
        // by the change date, when there is one.
        if (sameField(field, kPassword))
            shown = v.isBlank() || v.toDouble() == 0
                        ? "Blank"
                        : "Changed " + (changed.isBlank() ? QString() : shownText(changed));
        else if (sameField(field, "Active"))
            shown = !v.isBlank() && v.toBool() ? "Active" : "Not active";
        else if (sameField(field, "ExpiryDate"))
            shown = v.isBlank() || v.toDouble() == 0 ? labNever->text() : shownText(v);
        else
            shown = shownText(v);
        // A Security id is shown by the caption of its list entry; an id that is not listed keeps
        // the text shownText gives it.
        if (sameField(field, "Security") && !v.isBlank())
            for (int i = 0; i < DataList1->count(); ++i)
                if (DataList1->item(i)->data(Qt::UserRole).toInt() == v.toInt())
                    shown = DataList1->item(i)->text();
    });
    // Line breaks would stretch the row, so lines are joined by a slash: the lines Main St and
    // Town read Main St / Town.
    shown.replace("\r\n", "\n").replace('\n', " / ");
    return shown.isEmpty() ? QString("(empty)") : shown;
}

QString frmUser::FieldCaption(const QString& field) const {
    if (sameField(field, "Active"))
        return check(UserCheck::Active)->text();
    if (sameField(field, "ExpiryDate"))
        return "Expiry date";
    if (sameField(field, kPassword))
        return kPassword;
    // kLabelFields is read by the same index as Labels, so entry i names the field that Labels[i]
    // captions.
    for (std::size_t i = 0; i < std::size(kLabelFields); ++i)
        if (sameField(field, kLabelFields[i]))
            return Labels[i]->text();
    // A field with no caption shows its column name.
    return field;
}

}  // namespace kest
