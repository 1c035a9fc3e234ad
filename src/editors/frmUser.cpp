#include "editors/frmUser.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateEdit>
#include <QGridLayout>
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

#include "platform/DataList.h"
#include "platform/DateText.h"
#include "platform/Help.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"
#include "platform/UpDown.h"
#include "platform/Windows.h"

namespace kest {

namespace {

constexpr const char* kDataField = "DataField";
// No entry of the security list has it: selecting it selects nothing.
constexpr int kNoSecurity = -1;
constexpr const char* kShownText = "kestShownText";
const QColor kRed(255, 0, 0);
constexpr int kAddressLimit = 255;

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

void frmUser::buildWindow() {
    auto label = [this](int index, const QString& text) {
        auto* l = new QLabel(text);
        l->setObjectName(QString("Labels%1").arg(index));
        Labels[static_cast<std::size_t>(index)] = l;
        return l;
    };
    auto text = [this](int index, const char* field) {
        auto* e = new QLineEdit;
        e->setObjectName(QString("txtData%1").arg(index));
        e->setProperty(kDataField, QString(field));
        e->setMinimumWidth(220);
        txtData[static_cast<std::size_t>(index)] = e;
        return e;
    };
    auto bound = [this](int index, const char* field) {
        auto* l = new QLabel;
        l->setObjectName(QString("labData%1").arg(index));
        l->setProperty(kDataField, QString(field));
        l->setFrameShape(QFrame::StyledPanel);
        l->setFrameShadow(QFrame::Sunken);
        l->setMinimumWidth(160);
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        labData[static_cast<std::size_t>(index)] = l;
        return l;
    };
    auto page = [this](int index, const char* name) {
        auto* f = new QWidget;
        f->setObjectName(QString("Frames%1").arg(index));
        f->setAccessibleName(name);
        Frames[static_cast<std::size_t>(index)] = f;
        return new QGridLayout(f);
    };

    TabStrip1 = new QTabBar;
    TabStrip1->setObjectName("TabStrip1");
    const char* const tabs[][2] = {{"Account", "Account information for the user"},
                                   {"Password", "Password information for the user"},
                                   {"History", "History of the account"},
                                   {"Details", "Details of user"},
                                   {"Additional", "Additional user details"}};
    for (const auto& t : tabs)
        TabStrip1->setTabToolTip(TabStrip1->addTab(t[0]), t[1]);

    // Account
    QGridLayout* account = page(1, "Account");
    account->addWidget(label(0, "Name"), 0, 0);
    account->addWidget(text(0, "Name"), 0, 1);
    account->addWidget(label(1, "Firstname"), 1, 0);
    account->addWidget(text(1, "Firstname"), 1, 1);
    account->addWidget(label(2, "Lastname"), 2, 0);
    account->addWidget(text(2, "Lastname"), 2, 1);
    account->addWidget(label(3, "UserID"), 3, 0);
    account->addWidget(bound(0, "UserID"), 3, 1);
    account->addWidget(label(4, "Security"), 4, 0, Qt::AlignTop);
    DataList1 = new platform::DataList;
    DataList1->setObjectName("DataList1");
    DataList1->setMaximumHeight(96);
    account->addWidget(DataList1, 4, 1);
    Checks[0] = new QCheckBox("Active");
    Checks[0]->setObjectName("Checks0");
    Checks[1] = new QCheckBox("Expires");
    Checks[1]->setObjectName("Checks1");
    account->addWidget(Checks[0], 5, 1);
    account->addWidget(Checks[1], 6, 1);
    account->addWidget(label(18, "Expiry date"), 7, 0);
    DTPicker1 = new QDateEdit;
    DTPicker1->setObjectName("DTPicker1");
    DTPicker1->setCalendarPopup(true);
    DTPicker1->setMinimumDate(platform::DateOf(0));
    DTPicker1->setDisplayFormat("yyyy-MM-dd");
    labNever = new QLabel("Never expires");
    labNever->setObjectName("labNever");
    // "Never expires" lies exactly under the picker, seen when it is hidden.
    account->addWidget(labNever, 7, 1);
    account->addWidget(DTPicker1, 7, 1);
    account->setRowStretch(8, 1);

    // Password
    QGridLayout* password = page(2, "Password");
    const char* const choices[] = {"Do nothing to password", "Reset password to blank",
                                   "Change password to ..."};
    for (int i = 0; i < 3; ++i) {
        optPassword[static_cast<std::size_t>(i)] = new QRadioButton(choices[i]);
        optPassword[static_cast<std::size_t>(i)]->setObjectName(QString("optPassword%1").arg(i));
        password->addWidget(optPassword[static_cast<std::size_t>(i)], i, 0, 1, 3);
        connect(optPassword[static_cast<std::size_t>(i)], &QRadioButton::toggled, this,
                [this] { optPassword_Click(); });
    }
    password->addWidget(label(9, "New password"), 3, 0);
    auto* pw1 = text(3, "");
    password->addWidget(pw1, 3, 1, 1, 2);
    password->addWidget(label(8, "Verify"), 4, 0);
    auto* pw2 = text(4, "");
    password->addWidget(pw2, 4, 1, 1, 2);
    for (QLineEdit* box : {pw1, pw2}) {
        box->setProperty(kDataField, QVariant());
        platform::MakePasswordBox(box);
    }
    password->addWidget(label(6, "Password change date"), 5, 0);
    password->addWidget(bound(8, "PasswordChangeDate"), 5, 1, 1, 2);
    struct Counter {
        int index;
        int label;
        const char* caption;
        const char* field;
        int maximum;
    };
    const Counter counters[] = {{9, 7, "Password lifetime (days)", "PasswordLifetime", 1000},
                                {10, 10, "Minimum password length", "PasswordMinLength", 255},
                                {11, 5, "Remember password count", "PasswordRemember", 24}};
    int row = 6;
    for (const Counter& c : counters) {
        password->addWidget(label(c.label, c.caption), row, 0);
        QLabel* value = bound(c.index, c.field);
        password->addWidget(value, row, 1);
        auto* arrows = new platform::UpDown(value, 0, c.maximum);
        arrows->setObjectName(QString("UpDown%1").arg(c.index));
        UpDown[static_cast<std::size_t>(c.index)] = arrows;
        password->addWidget(arrows, row, 2, Qt::AlignLeft);
        ++row;
    }
    password->setRowStretch(row, 1);

    // History
    QGridLayout* history = page(3, "History");
    history->addWidget(label(12, "Last logon date"), 0, 0);
    history->addWidget(bound(1, "LogonLastDate"), 0, 1);
    history->addWidget(label(13, "Last logon failure date"), 1, 0);
    history->addWidget(bound(2, "LogonFailDate"), 1, 1);
    history->addWidget(label(16, "Logon failure count"), 2, 0);
    history->addWidget(bound(3, "LogonFailCount"), 2, 1);
    Commands[2] = new QPushButton("Reset logon failure count");
    Commands[2]->setObjectName("Commands2");
    Commands[2]->setAutoDefault(false);
    history->addWidget(Commands[2], 3, 1);
    history->addWidget(label(14, "Created by"), 4, 0);
    history->addWidget(bound(4, "CreatedBy"), 4, 1);
    history->addWidget(label(15, "Created date"), 5, 0);
    history->addWidget(bound(5, "CreatedDate"), 5, 1);
    history->addWidget(label(17, "Updated by"), 6, 0);
    history->addWidget(bound(6, "UpdatedBy"), 6, 1);
    history->addWidget(label(11, "Updated date"), 7, 0);
    history->addWidget(bound(7, "UpdatedDate"), 7, 1);
    history->setRowStretch(8, 1);

    // Details
    QGridLayout* details = page(4, "Details");
    details->addWidget(label(24, "Company"), 0, 0);
    details->addWidget(text(7, "Company"), 0, 1);
    details->addWidget(label(23, "Description"), 1, 0);
    details->addWidget(text(6, "Description"), 1, 1);
    details->addWidget(label(22, "Address"), 2, 0, Qt::AlignTop);
    txtAddress = new QPlainTextEdit;
    txtAddress->setObjectName("txtData5");
    txtAddress->setProperty(kDataField, QString("Address"));
    txtAddress->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtAddress->setMaximumHeight(80);
    connect(txtAddress, &QPlainTextEdit::textChanged, this, [this] {
        QString t = txtAddress->toPlainText();
        if (t.size() > kAddressLimit) {
            QTextCursor c = txtAddress->textCursor();
            txtAddress->setPlainText(t.left(kAddressLimit));
            c.movePosition(QTextCursor::End);
            txtAddress->setTextCursor(c);
        }
    });
    details->addWidget(txtAddress, 2, 1);
    details->addWidget(label(19, "E-mail"), 3, 0);
    details->addWidget(text(8, "Email"), 3, 1);
    details->addWidget(label(20, "Phone"), 4, 0);
    details->addWidget(text(9, "Phone"), 4, 1);
    details->addWidget(label(21, "Fax"), 5, 0);
    details->addWidget(text(10, "Fax"), 5, 1);
    details->setRowStretch(6, 1);

    // The pages share one place under the tabs.
    auto* pages = new QGridLayout;
    for (int i = 1; i <= 4; ++i)
        pages->addWidget(Frames[static_cast<std::size_t>(i)], 0, 0);

    Commands[0] = new QPushButton("Save");
    Commands[0]->setObjectName("Commands0");
    Commands[0]->setDefault(true);
    Commands[1] = new QPushButton("Cancel");
    Commands[1]->setObjectName("Commands1");
    for (int i = 0; i < 3; ++i)
        connect(Commands[static_cast<std::size_t>(i)], &QPushButton::clicked, this,
                [this, i] { Commands_Click(i); });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(Commands[0]);
    buttons->addWidget(Commands[1]);

    auto* frame = new QFrame;
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setLayout(pages);
    frame->setMinimumSize(430, 330);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->addWidget(TabStrip1);
    layout->addWidget(frame);
    layout->addSpacing(8);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(TabStrip1, &QTabBar::currentChanged, this, [this] { TabStrip1_Click(); });
    for (int i = 0; i < 2; ++i)
        connect(Checks[static_cast<std::size_t>(i)], &QCheckBox::toggled, this,
                [this, i] { Checks_Click(i); });
    connect(DTPicker1, &QDateEdit::dateChanged, this, [this] { DTPicker1_Change(); });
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
    txtData[3]->clear();
    txtData[4]->clear();
    ShowExpiry();
    ShowActive();
}

// ---- opening ------------------------------------------------------------------

bool frmUser::Modify() {
    QString name;
    platform::SkipOnFailure([&] {
        Value v = MyGlobal::rsUsers->Fields("Name").Value();
        if (!v.isNull() && !v.isEmpty())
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
        platform::MsgBox(QString("Error %1 %2:\r\n").arg(e.number).arg(step) +
                             QString::fromStdString(e.description),
                         platform::mb::Critical | platform::mb::OKOnly);
        return false;
    };
    if (!MyGlobal::BusinessObject)
        return fail("adding the user", Error{-1016, "There is no service object"});
    Result<RecordsetPtr> fresh = MyGlobal::BusinessObject->GetTable(MyGlobal::DBused, "Users");
    if (!fresh.ok() || !fresh.value())
        return fail("reading the table \"Users\"",
                    fresh.ok() ? Error{-1019, "no recordset came back"} : fresh.error());
    Result<int32_t> id = MyGlobal::BusinessObject->GetUniqueID(MyGlobal::DBused, "UserID");
    if (!id.ok())
        return fail("getting a new UserID", id.error());
    MyGlobal::rsUsers = fresh.value();
    MyGlobal::rsUsers->AddNew();
    MyGlobal::rsUsers->Fields("UserID").SetValue(Value(id.value()));
    SaveData();
    return true;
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
    txtData[3]->clear();
    txtData[4]->clear();

    for (QWidget* w : boundControls()) {
        setControlText(w, QString());
        if (ExistingUser && rs)
            platform::SkipOnFailure([&] {
                const std::string field = w->property(kDataField).toString().toStdString();
                Value v = rs->Fields(field).Value();
                if (v.isNull() || v.isEmpty())
                    return;
                setControlText(w, v.type() == ValueType::Date
                                      ? platform::DefaultDateText(v.toDouble())
                                      : QString::fromStdString(v.toText()));
            });
    }
    Checks[0]->setChecked(false);
    if (ExistingUser && rs) {
        // An empty or unlisted level selects nothing, rather than leaving the
        // last user's level selected to be saved for this one.
        DataList1->setValue(kNoSecurity);
        platform::SkipOnFailure(
            [&] { DataList1->setValue(rs->Fields("Security").Value().toInt()); });
        platform::SkipOnFailure([&] {
            Value active = rs->Fields("Active").Value();
            Checks[0]->setChecked(!active.isNull() && !active.isEmpty() && active.toBool());
        });
    } else {
        DataList1->setValue(0);
    }
    if (labData[3]->text().isEmpty())
        labData[3]->setText("0");
    // What each control showed, so that a save writes back only what the
    // administrator changed: a date shown to the second is not written back
    // over the stored value it came from.
    for (QWidget* w : boundControls())
        w->setProperty(kShownText, controlText(w));
    optPassword_Click();

    if (ExistingUser && rs) {
        platform::SkipOnFailure([&] {
            if (rs->Fields("ExpiryDate").Value().isNull())
                rs->Fields("ExpiryDate").SetValue(Value(Date{0}));
        });
        double expiry = 0;
        platform::SkipOnFailure([&] { expiry = rs->Fields("ExpiryDate").Value().toDouble(); });
        setPickerDays(expiry);
        Checks[1]->setChecked(expiry != 0);
    } else {
        setPickerDays(0);
        Checks[1]->setChecked(false);
    }
    ShowExpiry();
    for (int i = 9; i <= 11; ++i) {
        bool ok = false;
        int v = labData[static_cast<std::size_t>(i)]->text().toInt(&ok);
        if (ok)
            UpDown[static_cast<std::size_t>(i)]->setValue(v);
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
    platform::SkipOnFailure([&] { rs->Fields("Active").SetValue(Value(Checks[0]->isChecked())); });
    platform::SkipOnFailure([&] {
        rs->Fields("ExpiryDate").SetValue(Value(Date{Checks[1]->isChecked() ? pickerDays() : 0.0}));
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
        if (created.isNull() || created.isEmpty() || created.toText().empty())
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
    for (int i = 1; i <= 4; ++i) {
        QWidget* f = Frames[static_cast<std::size_t>(i)];
        f->setVisible(i == selected);
        if (i == selected)
            f->raise();
    }
}

void frmUser::Commands_Click(int index) {
    switch (index) {
        case 0:
            if (VerifyPassword()) {
                Confirmed = true;
                hide();
            }
            break;
        case 1:
            reject();
            break;
        case 2:
            labData[3]->setText("0");
            break;
        default:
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
    if (index == 0) {
        ShowActive();
    } else {
        if (Checks[1]->isChecked() && pickerDays() == 0)
            setPickerDays(platform::Today() + 30);
        ShowExpiry();
    }
}

void frmUser::optPassword_Click() {
    const bool changing = optPassword[2]->isChecked();
    for (int i : {3, 4}) {
        QLineEdit* box = txtData[static_cast<std::size_t>(i)];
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
        std::string first = normalised(txtData[3]->text()).toStdString();
        std::string second = normalised(txtData[4]->text()).toStdString();
        if (first != second) {
            platform::MsgBox("Password does not verify, please try again",
                             platform::mb::Exclamation | platform::mb::OKOnly);
            return false;
        }
        Result<double> code = MyGlobal::BusinessObject
                                  ? MyGlobal::BusinessObject->PasswordCode(first, NewPasswordDate)
                                  : Result<double>(Error{-1016, "There is no service object"});
        if (!code.ok()) {
            platform::MsgBox(QString("Error %1 coding the password:\r\n").arg(code.error().number) +
                                 QString::fromStdString(code.error().description),
                             platform::mb::Critical | platform::mb::OKOnly);
            return false;
        }
        NewPasswordCode = code.value();
    }
    return true;
}

void frmUser::ShowExpiry() {
    Labels[18]->setText("Expires on");
    setTextColour(Labels[18], buttonText());
    if (!Checks[1]->isChecked()) {
        DTPicker1->hide();
        labNever->show();
        return;
    }
    DTPicker1->show();
    labNever->hide();
    if (pickerDays() < platform::Today()) {
        Labels[18]->setText("Expired");
        setTextColour(Labels[18], kRed);
    }
}

void frmUser::ShowActive() {
    setTextColour(Checks[0], Checks[0]->isChecked() ? buttonText() : kRed);
}

double frmUser::pickerDays() const {
    return platform::DayNumber(DTPicker1->date());
}

void frmUser::setPickerDays(double days) {
    DTPicker1->setDate(platform::DateOf(std::floor(days)));
}

}  // namespace kest
