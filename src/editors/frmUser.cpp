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

namespace {

// No entry of the security list has it: selecting it selects nothing.
constexpr int kNoSecurity = -1;
constexpr const char* kShownText = "kestShownText";
const QColor kRed(255, 0, 0);

QString controlText(const QWidget* w) {
    if (auto* e = qobject_cast<const QLineEdit*>(w))
        return e->text();
    if (auto* p = qobject_cast<const QPlainTextEdit*>(w))
        return p->toPlainText();
    if (auto* l = qobject_cast<const QLabel*>(w))
        return l->text();
    return QString();
}

void setControlText(QWidget* w, const QString& text) {
    if (auto* e = qobject_cast<QLineEdit*>(w))
        e->setText(text);
    else if (auto* p = qobject_cast<QPlainTextEdit*>(w))
        p->setPlainText(text);
    else if (auto* l = qobject_cast<QLabel*>(w))
        l->setText(text);
}

void setTextColour(QWidget* w, const QColor& colour) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, colour);
    p.setColor(QPalette::ButtonText, colour);
    w->setPalette(p);
}

QColor buttonText() {
    return QApplication::palette().color(QPalette::Active, QPalette::ButtonText);
}

// A field's value as its control shows it.
QString shownText(const Value& v) {
    if (v.isBlank())
        return QString();
    return v.type() == ValueType::Date ? platform::DefaultDateText(v.toDouble())
                                       : QString::fromStdString(v.toText());
}

// The password choice writes both; a clash shows them as one, "Password".
constexpr const char* kPassword = "Password";
constexpr const char* kPasswordDate = "PasswordChangeDate";

// The field each caption label names, in UserLabel order.
constexpr const char* kLabelFields[] = {"Name",
                                        "Firstname",
                                        "Lastname",
                                        "UserID",
                                        "Security",
                                        "PasswordRemember",
                                        "PasswordChangeDate",
                                        "PasswordLifetime",
                                        "",
                                        "",
                                        "PasswordMinLength",
                                        "UpdatedDate",
                                        "LogonLastDate",
                                        "LogonFailDate",
                                        "CreatedBy",
                                        "CreatedDate",
                                        "LogonFailCount",
                                        "UpdatedBy",
                                        "ExpiryDate",
                                        "Email",
                                        "Phone",
                                        "Fax",
                                        "Address",
                                        "Description",
                                        "Company"};

bool sameField(const QString& a, const char* b) {
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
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
    buildWindow();
    Form_Load();
}

void frmUser::Form_Load() {
    ++loadCount_;
    DataList1->addEntry("Can edit nothing", 0);
    DataList1->addEntry("Can edit my projects", 1);
    DataList1->addEntry("Can refresh all projects", 2);
    DataList1->addEntry("Can edit all projects", 4);
    DataList1->addEntry("Can edit everything", 8);
    TabStrip1->setCurrentIndex(0);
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
    platform::SkipOnFailure([&] {
        Value v = MyGlobal::rsUsers->Fields("Name").Value();
        if (!v.isBlank())
            name = QString::fromStdString(v.toText());
    });
    setWindowTitle("Modifying user " + name);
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
    adding_ = true;
    ShowData(false);
    platform::ExecOverMainWindow(*this);
    if (!Confirmed)
        return false;

    auto fail = [](const char* step, const Error& e) {
        platform::MsgBox(platform::ErrorText("Error", e, QString(" %1:\r\n").arg(step)),
                         platform::mb::Critical | platform::mb::OKOnly);
        return false;
    };
    if (!MyGlobal::BusinessObject)
        return fail("adding the user", platform::NoServiceObject());
    Result<RecordsetPtr> fresh = MyGlobal::BusinessObject->GetTable(MyGlobal::DBused, "Users");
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

bool frmUser::ModifyAfterClash(const Recordset& typed, int32_t userID) {
    const RecordsetPtr& rs = MyGlobal::rsUsers;
    const int key = typed.fieldIndex("UserID");
    std::optional<std::size_t> record;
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
    auto stored = [&](const std::string& field) {
        Value v;
        platform::SkipOnFailure([&] { v = rs->Fields(field).Value(); });
        return v;
    };
    for (int c = 0; c < typed.FieldCount(); ++c) {
        const std::string& name = typed.fieldDefs()[static_cast<std::size_t>(c)].name;
        const Value& now = typed.cell(*record, c);
        const Value& from = typed.original(*record, c);
        if (now == from || isBookkeeping(name))
            continue;
        const QString field = QString::fromStdString(name);
        const Value theirs = stored(name);
        mine.emplace_back(field, now);
        if (theirs == from)
            continue;
        touched = true;
        if (theirs == now || sameField(field, kPasswordDate))
            continue;
        Clash clash{field, {now, theirs, from}, {}};
        if (sameField(field, kPassword) && column(kPasswordDate) >= 0)
            clash.changed = {typed.cell(*record, column(kPasswordDate)), stored(kPasswordDate),
                             typed.original(*record, column(kPasswordDate))};
        clashes.push_back(std::move(clash));
    }
    if (!touched)
        return false;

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
    for (const auto& [field, value] : mine)
        ShowValue(field, value);

    clashRows = new QWidget;
    clashGrid = new QGridLayout(clashRows);
    clashGrid->setContentsMargins(0, 0, 0, 0);
    const char* const headers[] = {"Yours", "Theirs (stored now)", "You started from"};
    for (int i = 0; i < 3; ++i)
        clashGrid->addWidget(new QLabel(QString("<b>%1</b>").arg(headers[i])), 0, i + 1);
    for (const Clash& c : clashes)
        AddClashRow(c.field, c.values, c.changed);
    clashBox->layout()->addWidget(clashRows);
    clashBox->setVisible(!clashes.empty());
    ClashChosen();
    platform::ExecOverMainWindow(*this);
    EndClash();
    if (!Confirmed)
        return false;
    SaveData();
    return true;
}

void frmUser::AddClashRow(const QString& field, const std::array<Value, 3>& values,
                          const std::array<Value, 3>& changed) {
    const int row = clashGrid->rowCount();
    clashGrid->addWidget(new QLabel(FieldCaption(field)), row, 0);
    auto* group = new QButtonGroup(clashRows);
    const char* const names[] = {"clashMine", "clashTheirs"};
    for (int i = 0; i < 2; ++i) {
        // Stored texts are shown as they are: an & is no shortcut here.
        auto* choice = new QRadioButton(ValueText(field, values[i], changed[i]).replace("&", "&&"));
        choice->setObjectName(names[i] + field);
        group->addButton(choice, i);
        clashGrid->addWidget(choice, row, i + 1);
        connect(choice, &QRadioButton::clicked, this, [this, field, v = values[i], i] {
            if (sameField(field, kPassword))
                optPassword[static_cast<std::size_t>(i == 0 ? typedPasswordChoice_ : 0)]
                    ->setChecked(true);
            else
                ShowValue(field, v);
            ClashChosen();
        });
    }
    auto* from = new QLabel(ValueText(field, values[2], changed[2]));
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
    delete clashRows;
    clashRows = nullptr;
    clashGrid = nullptr;
    clashChoices_.clear();
    clashBox->hide();
    ClashChosen();
}

void frmUser::ShowValue(const QString& field, const Value& v) {
    if (sameField(field, kPassword) || sameField(field, kPasswordDate))
        return;  // the password choice, kept as it was made
    if (sameField(field, "Security")) {
        DataList1->setValue(kNoSecurity);
        platform::SkipOnFailure([&] { DataList1->setValue(v.toInt()); });
    } else if (sameField(field, "Active")) {
        check(UserCheck::Active)->setChecked(!v.isBlank() && v.toBool());
    } else if (sameField(field, "ExpiryDate")) {
        double days = 0;
        platform::SkipOnFailure([&] { days = v.isBlank() ? 0 : v.toDouble(); });
        if (days != 0)
            setPickerDays(days);
        check(UserCheck::Expires)->setChecked(days != 0);
        ShowExpiry();
    }
    for (QWidget* w : boundControls()) {
        if (w->property(kDataField).toString().compare(field, Qt::CaseInsensitive) != 0)
            continue;
        setControlText(w, shownText(v));
        for (std::size_t i = 0; i < labData.size(); ++i) {
            bool number = false;
            const int n = shownText(v).toInt(&number);
            if (labData[i] == w && UpDown[i] != nullptr && number)
                UpDown[i]->setValue(n);
        }
    }
}

QString frmUser::ValueText(const QString& field, const Value& v, const Value& changed) const {
    QString shown;
    platform::SkipOnFailure([&] {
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
        if (sameField(field, "Security") && !v.isBlank())
            for (int i = 0; i < DataList1->count(); ++i)
                if (DataList1->item(i)->data(Qt::UserRole).toInt() == v.toInt())
                    shown = DataList1->item(i)->text();
    });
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
    for (std::size_t i = 0; i < std::size(kLabelFields); ++i)
        if (sameField(field, kLabelFields[i]))
            return Labels[i]->text();
    return field;
}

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

    for (QWidget* w : boundControls()) {
        setControlText(w, QString());
        if (ExistingUser && rs)
            platform::SkipOnFailure([&] {
                const std::string field = w->property(kDataField).toString().toStdString();
                setControlText(w, shownText(rs->Fields(field).Value()));
            });
    }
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
    if (bound(UserBound::LogonFailCount)->text().isEmpty())
        bound(UserBound::LogonFailCount)->setText("0");
    // What each control showed, so that a save writes back only what the
    // administrator changed: a date shown to the second is not written back
    // over the stored value it came from.
    for (QWidget* w : boundControls())
        w->setProperty(kShownText, controlText(w));
    optPassword_Click();

    if (ExistingUser && rs) {
        // An empty expiry shows as "never" and becomes 0 only with Save: written
        // now, it would leave a cancelled editor's record changed and pending.
        double expiry = 0;
        platform::SkipOnFailure([&] {
            if (const Value& v = rs->Fields("ExpiryDate").value(); !v.isBlank())
                expiry = v.toDouble();
        });
        setPickerDays(expiry);
        check(UserCheck::Expires)->setChecked(expiry != 0);
    } else {
        setPickerDays(0);
        check(UserCheck::Expires)->setChecked(false);
    }
    ShowExpiry();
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
    platform::SkipOnFailure([&] {
        rs->Fields("ExpiryDate")
            .SetValue(Value(Date{check(UserCheck::Expires)->isChecked() ? pickerDays() : 0.0}));
    });
    if (!optPassword[0]->isChecked()) {
        platform::SkipOnFailure([&] { rs->Fields("Password").SetValue(Value(NewPasswordCode)); });
        platform::SkipOnFailure(
            [&] { rs->Fields("PasswordChangeDate").SetValue(Value(Date{NewPasswordDate})); });
    }
    const double now = platform::Now();
    platform::SkipOnFailure(
        [&] { rs->Fields("UpdatedBy").SetValue(Value(MyGlobal::MyName.toStdString())); });
    platform::SkipOnFailure([&] { rs->Fields("UpdatedDate").SetValue(Value(Date{now})); });
    platform::SkipOnFailure([&] {
        Value created = rs->Fields("CreatedBy").Value();
        if (created.isBlank() || created.toText().empty())
            rs->Fields("CreatedBy").SetValue(Value(MyGlobal::MyName.toStdString()));
    });
    platform::SkipOnFailure([&] {
        if (rs->Fields("CreatedDate").Value().isNull())
            rs->Fields("CreatedDate").SetValue(Value(Date{now}));
    });
    platform::SkipOnFailure([&] { rs->Update(); });
}

// ---- handlers -------------------------------------------------------------------

void frmUser::TabStrip1_Click() {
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
            if (VerifyPassword()) {
                Confirmed = true;
                hide();
            }
            break;
        case UserCommand::Cancel:
            reject();
            break;
        case UserCommand::ResetFailureCount:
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
        if (check(UserCheck::Expires)->isChecked() && pickerDays() == 0)
            setPickerDays(platform::Today() + 30);
        ShowExpiry();
    }
}

void frmUser::optPassword_Click() {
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
    NewPasswordDate = platform::Now();
    if (optPassword[1]->isChecked())
        NewPasswordCode = 0;
    if (optPassword[2]->isChecked()) {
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
    label(UserLabel::ExpiryDate)->setText("Expires on");
    setTextColour(label(UserLabel::ExpiryDate), buttonText());
    if (!check(UserCheck::Expires)->isChecked()) {
        DTPicker1->hide();
        labNever->show();
        return;
    }
    DTPicker1->show();
    labNever->hide();
    if (pickerDays() < platform::Today()) {
        label(UserLabel::ExpiryDate)->setText("Expired");
        setTextColour(label(UserLabel::ExpiryDate), kRed);
    }
}

void frmUser::ShowActive() {
    setTextColour(check(UserCheck::Active),
                  check(UserCheck::Active)->isChecked() ? buttonText() : kRed);
}

double frmUser::pickerDays() const {
    return platform::DayNumber(DTPicker1->date());
}

void frmUser::setPickerDays(double days) {
    DTPicker1->setDate(platform::DateOf(std::floor(days)));
}

}  // namespace kest
