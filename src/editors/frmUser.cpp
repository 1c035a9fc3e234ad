/*
 * Implements the modal user editor over the shared rsUsers recordset: a tabbed window whose bound
 * controls each carry a property naming the column they show. ShowData fills those controls, the
 * security list, the Active and Expires checks and the up-down counters from the current record,
 * and records each control's shown text. Save runs VerifyPassword and hides the window with
 * Confirmed set, after which Modify or AddNew calls SaveData. SaveData writes back changed bound
 * fields, the level, the flags, the expiry, any new password code and the audit fields, then calls
 * Update. AddNew first replaces rsUsers with a freshly read Users table and adds a record with a
 * new UserID.
 */
#include "editors/frmUser.h"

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

namespace {

// The property under which ShowData stores each bound control's shown text, for SaveData to
// compare against.
constexpr const char* kShownText = "kestShownText";
const QColor kRed(255, 0, 0);

// Both roles are set, so that labels and check boxes alike change colour.
void setTextColour(QWidget* w, const QColor& colour) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, colour);
    p.setColor(QPalette::ButtonText, colour);
    w->setPalette(p);
}

// The application's normal button text colour, used to turn a red label back.
QColor buttonText() {
    return QApplication::palette().color(QPalette::Active, QPalette::ButtonText);
}

// Lower case without leading and trailing blanks: how passwords are compared
// and coded everywhere.
QString normalised(const QString& password) {
    return platform::TrimBlanks(password).toLower();
}

}  // namespace

frmUser::frmUser(QWidget* parent) : QDialog(parent) {
    setObjectName("frmUser");
    // F1 opens this editor's own page, as the main window's opens its.
    platform::SetHelpFile(this, "User.chm");
    setModal(true);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    // Form_Load runs once, here, after buildWindow has made the controls it fills.
    buildWindow();
    Form_Load();
}

void frmUser::Form_Load() {
    ++loadCount_;
    // Each entry pairs a caption with the Security value stored for it: 0, 1, 2, 4 or 8.
    DataList1->addEntry("Can edit nothing", 0);
    DataList1->addEntry("Can edit my projects", 1);
    DataList1->addEntry("Can refresh all projects", 2);
    DataList1->addEntry("Can edit all projects", 4);
    DataList1->addEntry("Can edit everything", 8);
    TabStrip1->setCurrentIndex(0);
    // Shows the frame of the first tab and hides the others.
    TabStrip1_Click();
    optPassword[0]->setChecked(true);
    text(UserText::NewPassword)->clear();
    text(UserText::Verify)->clear();
    ShowExpiry();
    ShowActive();
}

// ---- opening ------------------------------------------------------------------

bool frmUser::Modify() {
    QString name;
    // A Name that cannot be read, or is blank, leaves the title as "Modifying user " alone.
    platform::SkipOnFailure([&] {
        Value v = MyGlobal::rsUsers->Fields("Name").Value();
        if (!v.isBlank())
            name = QString::fromStdString(v.toText());
    });
    setWindowTitle("Modifying user " + name);
    // Not adding, so SaveData skips bound controls whose text is unchanged.
    adding_ = false;
    ShowData(true);
    platform::ExecOverMainWindow(*this);
    if (!Confirmed)
        return false;
    SaveData();
    return true;
}

bool frmUser::AddNew() {
    setWindowTitle("Adding new user");
    // Adding, so SaveData writes every bound control: the new record has no stored values to keep.
    adding_ = true;
    ShowData(false);
    platform::ExecOverMainWindow(*this);
    if (!Confirmed)
        return false;

    // Returns false, so each failing step both reports itself and ends AddNew.
    auto fail = [](const char* step, const Error& e) {
        platform::MsgBox(platform::ErrorText("Error", e, QString(" %1:\r\n").arg(step)),
                         platform::mb::Critical | platform::mb::OKOnly);
        return false;
    };
    if (!MyGlobal::BusinessObject)
        return fail("adding the user", platform::NoServiceObject());
    // The table is read and the key fetched before rsUsers is touched, so either failure leaves
    // rsUsers as it was and the entries unsaved.
    Result<RecordsetPtr> fresh = MyGlobal::BusinessObject->GetTable(MyGlobal::DBused, "Users");
    // A success that brought a null recordset is reported as nothing having come back.
    if (!fresh.ok() || !fresh.value())
        return fail("reading the table \"Users\"",
                    fresh.ok() ? platform::NothingCameBack() : fresh.error());
    Result<int32_t> id = MyGlobal::BusinessObject->GetUniqueID(MyGlobal::DBused, "UserID");
    if (!id.ok())
        return fail("getting a new UserID", id.error());
    MyGlobal::rsUsers = fresh.value();
    MyGlobal::rsUsers->AddNew();
    MyGlobal::rsUsers->Fields("UserID").SetValue(Value(id.value()));
    SaveData();
    return true;
}

// ---- a save refused because someone else changed the same fields ---------------

QList<QWidget*> frmUser::boundControls() const {
    QList<QWidget*> bound;
    for (QWidget* w : findChildren<QWidget*>())
        if (!w->property(kDataField).toString().isEmpty())
            bound << w;
    return bound;
}

void frmUser::ShowData(bool ExistingUser) {
    const RecordsetPtr& rs = MyGlobal::rsUsers;
    // A choice made for the last user must not carry over to this one.
    optPassword[0]->setChecked(true);
    text(UserText::NewPassword)->clear();
    text(UserText::Verify)->clear();

    // Each control is cleared first, so a field that cannot be read shows empty rather than the
    // previous user's text.
    for (QWidget* w : boundControls()) {
        setControlText(w, QString());
        if (ExistingUser && rs)
            platform::SkipOnFailure([&] {
                const std::string field = w->property(kDataField).toString().toStdString();
                setControlText(w, shownText(rs->Fields(field).Value()));
            });
    }
    // Unchecked to start with, so a blank Active field leaves it off.
    check(UserCheck::Active)->setChecked(false);
    if (ExistingUser && rs) {
        // An empty or unlisted level selects nothing, rather than leaving the
        // last user's level selected to be saved for this one.
        DataList1->setValue(kNoSecurity);
        platform::SkipOnFailure(
            [&] { DataList1->setValue(rs->Fields("Security").Value().toInt()); });
        platform::SkipOnFailure([&] {
            Value active = rs->Fields("Active").Value();
            check(UserCheck::Active)->setChecked(!active.isBlank() && active.toBool());
        });
    } else {
        DataList1->setValue(0);
    }
    // An empty fail count shows as 0; because the shown texts are recorded after this, that 0
    // counts as unchanged for an existing user and is not written back.
    if (bound(UserBound::LogonFailCount)->text().isEmpty())
        bound(UserBound::LogonFailCount)->setText("0");
    // What each control showed, so that a save writes back only what the
    // administrator changed: a date shown to the second is not written back
    // over the stored value it came from.
    for (QWidget* w : boundControls())
        w->setProperty(kShownText, controlText(w));
    // With option 0 checked, this disables the two password boxes.
    optPassword_Click();

    if (ExistingUser && rs) {
        // An empty expiry shows as "never" and becomes 0 only with Save: written
        // now, it would leave a cancelled editor's record changed and pending.
        double expiry = 0;
        platform::SkipOnFailure([&] {
            if (const Value& v = rs->Fields("ExpiryDate").value(); !v.isBlank())
                expiry = v.toDouble();
        });
        // The picker shows whole days only: for example, a stored 45000.75 shows day 45000.
        setPickerDays(expiry);
        // An expiry of 0 means the user never expires.
        check(UserCheck::Expires)->setChecked(expiry != 0);
    } else {
        setPickerDays(0);
        check(UserCheck::Expires)->setChecked(false);
    }
    ShowExpiry();
    // A counter takes the bound text only when it parses as an integer; otherwise its up-down
    // keeps its previous value.
    for (UserBound counter :
         {UserBound::PasswordLifetime, UserBound::PasswordMinLength, UserBound::PasswordRemember}) {
        bool ok = false;
        int v = bound(counter)->text().toInt(&ok);
        if (ok)
            UpDown[static_cast<std::size_t>(counter)]->setValue(v);
    }
    ShowActive();
}

void frmUser::SaveData() {
    const RecordsetPtr& rs = MyGlobal::rsUsers;
    if (!rs)
        return;
    for (QWidget* w : boundControls()) {
        QString text = controlText(w);
        // When adding, every control is written, empty ones included.
        if (!adding_ && text == w->property(kShownText).toString())
            continue;
        platform::SkipOnFailure([&] {
            const std::string field = w->property(kDataField).toString().toStdString();
            rs->Fields(field).SetValue(Value(text.toStdString()));
        });
    }
    // Only a level the administrator chose is written: one the record held
    // that is not in the list stays as it was.
    if (const int level = DataList1->value(kNoSecurity); level != kNoSecurity)
        platform::SkipOnFailure([&] { rs->Fields("Security").SetValue(Value(int32_t{level})); });
    platform::SkipOnFailure(
        [&] { rs->Fields("Active").SetValue(Value(check(UserCheck::Active)->isChecked())); });
    // An unchecked Expires stores 0, the same "never" that ShowData reads back; a checked one
    // stores the picker's whole day.
    platform::SkipOnFailure([&] {
        rs->Fields("ExpiryDate")
            .SetValue(Value(Date{check(UserCheck::Expires)->isChecked() ? pickerDays() : 0.0}));
    });
    // Option 0 keeps the stored password; options 1 and 2 store the code VerifyPassword set and
    // the time Save was pressed.
    if (!optPassword[0]->isChecked()) {
        platform::SkipOnFailure([&] { rs->Fields("Password").SetValue(Value(NewPasswordCode)); });
        platform::SkipOnFailure(
            [&] { rs->Fields("PasswordChangeDate").SetValue(Value(Date{NewPasswordDate})); });
    }
    // One time is used for both UpdatedDate and CreatedDate, so the two match on a new record.
    const double now = platform::Now();
    platform::SkipOnFailure(
        [&] { rs->Fields("UpdatedBy").SetValue(Value(MyGlobal::MyName.toStdString())); });
    platform::SkipOnFailure([&] { rs->Fields("UpdatedDate").SetValue(Value(Date{now})); });
    platform::SkipOnFailure([&] {
        // The creator fields are filled only when empty, so an existing record keeps its creator
        // and creation date.
        Value created = rs->Fields("CreatedBy").Value();
        if (created.isBlank() || created.toText().empty())
            rs->Fields("CreatedBy").SetValue(Value(MyGlobal::MyName.toStdString()));
    });
    platform::SkipOnFailure([&] {
        if (rs->Fields("CreatedDate").Value().isNull())
            rs->Fields("CreatedDate").SetValue(Value(Date{now}));
    });
    // Update runs last, after every field has been set.
    platform::SkipOnFailure([&] { rs->Update(); });
}

// ---- handlers -------------------------------------------------------------------

void frmUser::TabStrip1_Click() {
    // The tab index is shifted by one to match the Frames indices that the loop walks from Account
    // to Details.
    const int selected = TabStrip1->currentIndex() + 1;
    for (int i = static_cast<int>(UserPage::Account); i <= static_cast<int>(UserPage::Details);
         ++i) {
        QWidget* f = Frames[static_cast<std::size_t>(i)];
        f->setVisible(i == selected);
        if (i == selected)
            f->raise();
    }
}

void frmUser::Commands_Click(int index) {
    switch (static_cast<UserCommand>(index)) {
        case UserCommand::Save:
            // A failed verification keeps the window open with its entries as they were.
            if (VerifyPassword()) {
                Confirmed = true;
                hide();
            }
            break;
        case UserCommand::Cancel:
            reject();
            break;
        case UserCommand::ResetFailureCount:
            // Only the text changes; the stored count changes only if the editor is then saved.
            bound(UserBound::LogonFailCount)->setText("0");
            break;
    }
}

void frmUser::closeEvent(QCloseEvent* event) {
    // The close box is Cancel; the window stays for the next opening.
    event->ignore();
    reject();
}

void frmUser::reject() {
    // Escape, Cancel and the close box alike: an earlier Save's Confirmed
    // must not make this closing write anything.
    Confirmed = false;
    hide();
}

void frmUser::Checks_Click(int index) {
    if (static_cast<UserCheck>(index) == UserCheck::Active) {
        ShowActive();
    } else {
        // Turning on Expires while the picker holds day 0 proposes a date 30 days after today.
        if (check(UserCheck::Expires)->isChecked() && pickerDays() == 0)
            setPickerDays(platform::Today() + 30);
        ShowExpiry();
    }
}

void frmUser::optPassword_Click() {
    // Only option 2 enables the boxes; disabled ones take the button colour as their background.
    const bool changing = optPassword[2]->isChecked();
    for (QLineEdit* box : {text(UserText::NewPassword), text(UserText::Verify)}) {
        box->setEnabled(changing);
        QPalette p = box->palette();
        p.setColor(QPalette::Base,
                   QApplication::palette().color(QPalette::Active,
                                                 changing ? QPalette::Base : QPalette::Button));
        box->setPalette(p);
    }
}

void frmUser::DTPicker1_Change() {
    ShowExpiry();
}

bool frmUser::VerifyPassword() {
    if (optPassword[0]->isChecked())
        return true;
    // One time serves as both the PasswordChangeDate that SaveData stores and the second argument
    // of PasswordCode.
    NewPasswordDate = platform::Now();
    // Option 1 stores 0 as the password code.
    if (optPassword[1]->isChecked())
        NewPasswordCode = 0;
    if (optPassword[2]->isChecked()) {
        // Both texts are normalised before they are compared, so " Secret " and "secret" verify,
        // and the normalised text is what gets coded.
        std::string first = normalised(text(UserText::NewPassword)->text()).toStdString();
        std::string second = normalised(text(UserText::Verify)->text()).toStdString();
        if (first != second) {
            platform::MsgBox("Password does not verify, please try again",
                             platform::mb::Exclamation | platform::mb::OKOnly);
            return false;
        }
        Result<double> code = MyGlobal::BusinessObject
                                  ? MyGlobal::BusinessObject->PasswordCode(first, NewPasswordDate)
                                  : Result<double>(platform::NoServiceObject());
        if (!code.ok()) {
            platform::MsgBox(
                platform::ErrorText("Error", code.error(), " coding the password:\r\n"),
                platform::mb::Critical | platform::mb::OKOnly);
            return false;
        }
        NewPasswordCode = code.value();
    }
    return true;
}

void frmUser::ShowExpiry() {
    // Reset on every call, so that a label left red turns back once the date moves to today or
    // later.
    label(UserLabel::ExpiryDate)->setText("Expires on");
    setTextColour(label(UserLabel::ExpiryDate), buttonText());
    if (!check(UserCheck::Expires)->isChecked()) {
        DTPicker1->hide();
        labNever->show();
        return;
    }
    DTPicker1->show();
    labNever->hide();
    // Only a day before today counts as expired; an expiry of today itself shows as "Expires on".
    if (pickerDays() < platform::Today()) {
        label(UserLabel::ExpiryDate)->setText("Expired");
        setTextColour(label(UserLabel::ExpiryDate), kRed);
    }
}

void frmUser::ShowActive() {
    // An inactive user's Active check is shown in red.
    setTextColour(check(UserCheck::Active),
                  check(UserCheck::Active)->isChecked() ? buttonText() : kRed);
}

double frmUser::pickerDays() const {
    return platform::DayNumber(DTPicker1->date());
}

void frmUser::setPickerDays(double days) {
    // floor drops any time of day before the date is set.
    DTPicker1->setDate(platform::DateOf(std::floor(days)));
}

}  // namespace kest
