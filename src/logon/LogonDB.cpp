#include "logon/LogonDB.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QProxyStyle>
#include <QPushButton>
#include <QStatusBar>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "platform/Application.h"
#include "platform/Help.h"
#include "platform/MessageBox.h"
#include "platform/Settings.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "platform/UserName.h"
#include "platform/Windows.h"
#include "remote/ObjectFactory.h"
#include "service/Errors.h"

namespace kest {

namespace {

const QColor kFocusedColour(255, 255, 192);

const char* const kPanelKeys[] = {"Version", "DBname", "CompanyName"};

QColor windowColour() {
    return QApplication::palette().color(QPalette::Active, QPalette::Base);
}
QColor buttonFaceColour() {
    return QApplication::palette().color(QPalette::Active, QPalette::Button);
}

void setBackColour(QWidget* w, const QColor& c) {
    QPalette p = w->palette();
    p.setColor(QPalette::Base, c);
    w->setPalette(p);
}

}  // namespace

LogonDB::LogonDB(QWidget* parent) : QDialog(parent), createObject_(&CreateObject) {
    setObjectName("LogonDB");
    buildWindow();
    Form_Load();
}

LogonDB::~LogonDB() = default;

// ---- window ---------------------------------------------------------------

void LogonDB::buildWindow() {
    setWindowTitle("Logon to the system");
    setModal(true);

    LogonLabel = new QLabel(this);
    LogonLabel->setObjectName("LogonLabel");
    LogonLabel->setAlignment(Qt::AlignCenter);
    QFont big("Tahoma");
    big.setPointSize(28);
    LogonLabel->setFont(big);
    LogonLabel->setContentsMargins(12, 8, 12, 8);

    FrameLogon = buildLogonFrame();
    FrameChange = buildChangeFrame();
    FrameDB = buildDatabaseFrame();
    for (QLineEdit* box : findChildren<QLineEdit*>())
        if (box->echoMode() == QLineEdit::Password)
            platform::MakePasswordBox(box);

    // The frames share one place below the label, centred; only the one
    // shown takes room, and the window fits itself to it.
    auto* frames = new QHBoxLayout;
    frames->setContentsMargins(12, 0, 12, 12);
    frames->addStretch();
    for (QGroupBox* f : {FrameLogon, FrameChange, FrameDB}) {
        frames->addWidget(f, 0, Qt::AlignTop);
        f->hide();
    }
    frames->addStretch();

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName("StatusBar1");
    StatusBar1->setSizeGripEnabled(false);
    const char* const designText[] = {"Version", "Database name", "Company name"};
    const char* const tips[] = {"Program version", "Current database selected for connection",
                                "Name of the company who created this program"};
    for (int i = 0; i < 3; ++i) {
        auto* panel = new QLabel(designText[i], StatusBar1);
        panel->setObjectName(QString("Panel") + kPanelKeys[i]);
        panel->setToolTip(tips[i]);
        panel->setFrameShape(QFrame::StyledPanel);
        panel->setFrameShadow(QFrame::Sunken);
        panel->installEventFilter(this);
        StatusBar1->addWidget(panel, i == 1 ? 1 : 0);
        panels_[static_cast<std::size_t>(i)] = panel;
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(LogonLabel);
    layout->addLayout(frames);
    layout->addStretch();
    layout->addWidget(StatusBar1);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

QPushButton* LogonDB::makeButton(int index, const QString& caption, const QString& toolTip) {
    auto* b = new QPushButton(caption);
    b->setObjectName(QString("Button%1").arg(index));
    b->setToolTip(toolTip);
    connect(b, &QPushButton::clicked, this, [this, index] { Button_Click(index); });
    Button[static_cast<std::size_t>(index)] = b;
    return b;
}

void LogonDB::watchField(QLineEdit* field) {
    field->installEventFilter(this);
    setBackColour(field, windowColour());
}

QGroupBox* LogonDB::buildLogonFrame() {
    auto* frame = new QGroupBox("Logon", this);
    frame->setObjectName("FrameLogon");
    Labels[0] = new QLabel("Name");
    Labels[1] = new QLabel("Password");
    Username = new QLineEdit;
    Username->setObjectName("Username");
    Password = new QLineEdit;
    Password->setObjectName("Password");
    Password->setEchoMode(QLineEdit::Password);
    for (QLineEdit* box : {Username, Password}) {
        box->setMinimumWidth(220);
        watchField(box);
    }
    Labels[0]->setBuddy(Username);
    Labels[1]->setBuddy(Password);

    auto* grid = new QGridLayout(frame);
    grid->addWidget(Labels[0], 0, 0);
    grid->addWidget(Username, 0, 1);
    grid->addWidget(Labels[1], 1, 0);
    grid->addWidget(Password, 1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(makeButton(0, "Logon", "Logon to the current database"));
    buttons->addWidget(makeButton(1, "Cancel", "Cancel logon and exit this program"));
    buttons->addWidget(makeButton(9, "Database ...", "Change database settings"));
    grid->addLayout(buttons, 2, 0, 1, 2);
    Button[0]->setDefault(true);
    setTabOrder(Username, Password);
    setTabOrder(Password, Button[0]);
    setTabOrder(Button[0], Button[1]);
    setTabOrder(Button[1], Button[9]);
    return frame;
}

QGroupBox* LogonDB::buildChangeFrame() {
    auto* frame = new QGroupBox("Change your password", this);
    frame->setObjectName("FrameChange");
    const char* const captions[] = {"Old password", "New password", "Verify password"};
    const int labels[] = {2, 4, 5};
    auto* grid = new QGridLayout(frame);
    for (int i = 0; i < 3; ++i) {
        auto* label = new QLabel(captions[i]);
        Labels[static_cast<std::size_t>(labels[i])] = label;
        auto* box = new QLineEdit;
        box->setObjectName(QString("ChangePassword%1").arg(i));
        box->setEchoMode(QLineEdit::Password);
        box->setMinimumWidth(220);
        watchField(box);
        label->setBuddy(box);
        ChangePassword[static_cast<std::size_t>(i)] = box;
        grid->addWidget(label, i, 0);
        grid->addWidget(box, i, 1);
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(makeButton(2, "Change password", "Change your password"));
    buttons->addWidget(makeButton(3, "Cancel", "Cancel the change"));
    grid->addLayout(buttons, 3, 0, 1, 2);
    Button[2]->setEnabled(false);
    setTabOrder(ChangePassword[0], ChangePassword[1]);
    setTabOrder(ChangePassword[1], ChangePassword[2]);
    setTabOrder(ChangePassword[2], Button[2]);
    setTabOrder(Button[2], Button[3]);
    return frame;
}

QGroupBox* LogonDB::buildDatabaseFrame() {
    auto* frame = new QGroupBox("Database connection manager", this);
    frame->setObjectName("FrameDB");
    ListDatabaseNames = new QListWidget;
    ListDatabaseNames->setObjectName("ListDatabaseNames");
    ListDatabaseNames->setToolTip("List of database applications");
    ListDatabaseNames->setMinimumWidth(180);
    connect(ListDatabaseNames, &QListWidget::currentRowChanged, this,
            [this] { ShowSelectedEntry(); });
    connect(ListDatabaseNames, &QListWidget::itemClicked, this, [this] { ShowSelectedEntry(); });

    auto* fields = new QGridLayout;
    Labels[7] = new QLabel("Description of database entry");
    fields->addWidget(Labels[7], 0, 0, 1, 2);
    const char* const tips[] = {"Description of the database", "DSN of the database (ODBC)",
                                "name of the remote server"};
    for (int i = 0; i < 3; ++i) {
        auto* box = new QLineEdit;
        box->setObjectName(QString("txtSetup%1").arg(i));
        box->setToolTip(tips[i]);
        box->setMinimumWidth(200);
        watchField(box);
        // The list must not change under an edit. Only what changes a field's
        // text is an edit: Tab, Esc or an arrow key is not.
        connect(box, &QLineEdit::textEdited, this,
                [this] { ListDatabaseNames->setEnabled(false); });
        txtSetup[static_cast<std::size_t>(i)] = box;
    }
    fields->addWidget(txtSetup[0], 1, 0, 1, 2);
    Labels[3] = new QLabel("Name");
    fields->addWidget(Labels[3], 2, 0);
    fields->addWidget(txtSetup[1], 2, 1);
    Labels[6] = new QLabel("Server");
    fields->addWidget(Labels[6], 3, 0);
    fields->addWidget(txtSetup[2], 3, 1);
    auto* editButtons = new QHBoxLayout;
    editButtons->addWidget(makeButton(7, "Update list", "Update the list with changes made"));
    editButtons->addWidget(makeButton(6, "Cancel update", "Cancel the changes  made to the entry"));
    fields->addLayout(editButtons, 4, 0, 1, 2);
    fields->setRowStretch(5, 1);

    auto* Line1 = new QFrame;
    Line1->setObjectName("Line1");
    Line1->setFrameShape(QFrame::HLine);
    Line1->setFrameShadow(QFrame::Sunken);

    auto* top = new QHBoxLayout;
    auto* listSide = new QVBoxLayout;
    listSide->addWidget(ListDatabaseNames);
    top->addLayout(listSide);
    auto* middle = new QVBoxLayout;
    middle->addWidget(makeButton(4, "Add entry >", "Add an entry to the list"));
    middle->addStretch();
    top->addLayout(middle);
    top->addLayout(fields);

    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(makeButton(8, "Remove entry", "Remove the selected entry from the list"));
    bottom->addWidget(
        makeButton(5, "Save and resume",
                   "Save the current list and return to logon using the selected entry"));

    auto* layout = new QVBoxLayout(frame);
    layout->addLayout(top);
    layout->addWidget(Line1);
    layout->addLayout(bottom);
    for (int i : {4, 5, 6, 7, 8})
        Button[static_cast<std::size_t>(i)]->setAutoDefault(false);
    return frame;
}

QString LogonDB::panelText(const QString& key) const {
    for (std::size_t i = 0; i < panels_.size(); ++i)
        if (key == kPanelKeys[i])
            return panels_[i]->text();
    return QString();
}

QWidget* LogonDB::shownFrame() const {
    for (QGroupBox* f : {FrameLogon, FrameChange, FrameDB})
        if (!f->isHidden())
            return f;
    return nullptr;
}

// ---- loading --------------------------------------------------------------

void LogonDB::Form_Load() {
    platform::SetHelpFile(this, "Logon.chm");
    AppName = "Talvane";
    LogonLabel->setText(platform::kProductName);
    panels_[0]->setText("Revision: " + platform::ProgramVersion());
    panels_[2]->setText(platform::kCompanyName);
    for (QLineEdit* box : txtSetup)
        box->clear();
    LoadCurrentDatabase();
}

void LogonDB::LoadCurrentDatabase() {
    platform::SetBusyPointer(true);
    CurrentEntry = 1;
    DBDescription[1] = platform::GetSetting(AppName, "Database", "Description01", "");
    DBName[1] = platform::GetSetting(AppName, "Database", "Name01", "");
    DBServer[1] = platform::GetSetting(AppName, "Database", "Server01", "");
    panels_[1]->setText("Database: " + DBDescription[1]);
    NoCurrentDatabase = DBDescription[1].isEmpty();
    platform::SetBusyPointer(false);
}

void LogonDB::PrepareLogonFields() {
    Password->clear();
    // A value that is not a 16-bit number reads as 0, as the store's own
    // conversion would fail on it and leave the default.
    bool ok = false;
    int value = platform::GetSetting(platform::kProductName, "Logon", "WindowsLogon", "0")
                    .trimmed()
                    .toInt(&ok);
    WindowsLogon = ok && value >= INT16_MIN && value <= INT16_MAX ? static_cast<int16_t>(value) : 0;
    platform::SaveSetting(platform::kProductName, "Logon", "WindowsLogon",
                          QString::number(WindowsLogon));
    if (WindowsLogon != 0) {
        Username->setText(GetCurrentUsername());
        for (QLineEdit* box : {Username, Password}) {
            box->setEnabled(false);
            setBackColour(box, buttonFaceColour());
        }
        FrameLogon->setTitle("Logon using your windows username");
    } else {
        Username->setText(platform::GetSetting(AppName, "Logon", "LastLogonAs", ""));
        for (QLineEdit* box : {Username, Password}) {
            box->setEnabled(true);
            setBackColour(box, box->hasFocus() ? kFocusedColour : windowColour());
        }
        FrameLogon->setTitle("Enter your user name and password to logon");
    }
}

// ---- showing --------------------------------------------------------------

int32_t LogonDB::TryToLogon(RecordsetPtr& MyRecord, std::string& DBused, std::string& ServerUsed) {
    OfferLogon = true;
    CalledForLogon = true;
    LogonResult = 0;
    PrepareLogonFields();
    exec();
    // Giving up the change of an expired password, by whatever way out of
    // the dialog, gives up the logon too: the session it opened may only
    // change the password.
    if (changeAfterExpiry_)
        LogonResult = 0;
    changeAfterExpiry_ = false;
    MyRecord = UserRecord;
    if (CurrentEntry >= 0 && CurrentEntry <= 20) {
        DBused = DBName[static_cast<std::size_t>(CurrentEntry)].toStdString();
        ServerUsed = DBServer[static_cast<std::size_t>(CurrentEntry)].toStdString();
    }
    return LogonResult;
}

// The frame is chosen as the window first appears, before anything is
// painted, so the window is never seen without one.
void LogonDB::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (FirstPaintDone)
        return;
    FirstPaintDone = true;
    ShowFirstFrame();
    if (!SetupHint.isEmpty())
        QCoreApplication::postEvent(this,
                                    new QKeyEvent(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier));
}

void LogonDB::ShowFirstFrame() {
    if (NoCurrentDatabase)
        ShowDatabaseFrame();
    else if (OfferLogon)
        ShowLogonFrame();
    else
        ShowChangePasswordFrame(false);
}

void LogonDB::placeFrame(QGroupBox* frame) {
    for (QGroupBox* f : {FrameLogon, FrameChange, FrameDB})
        if (f != frame)
            f->hide();
    frame->show();
    frame->raise();
}

void LogonDB::ShowLogonFrame() {
    placeFrame(FrameLogon);
    if (WindowsLogon == 1)
        Button[0]->setFocus();
    else if (!Username->text().isEmpty())
        Password->setFocus();
    else
        Username->setFocus();
    setWindowTitle("Logon dialog");
}

void LogonDB::ShowChangePasswordFrame(bool expired) {
    placeFrame(FrameChange);
    if (expired) {
        setWindowTitle("Password expired");
        ChangePassword[0]->setText(Password->text());
        ChangePassword[1]->setFocus();
    } else {
        setWindowTitle("Change password");
        ChangePassword[0]->setFocus();
    }
    int minimum = GetUserField("PasswordMinLength", 0);
    FrameChange->setTitle(minimum > 0
                              ? QString("Change your password (minimum length %1)").arg(minimum)
                              : QString("Change your password"));
}

void LogonDB::ShowDatabaseFrame() {
    placeFrame(FrameDB);
    LoadDatabaseList();
}

// ---- events ---------------------------------------------------------------

void LogonDB::Button_Click(int index) {
    switch (index) {
        case 0:
            DoLogon();
            break;
        case 1:
            hide();
            break;
        case 2:
            DoChangePassword();
            break;
        case 3:
            reject();
            break;
        case 4:
            AddEntry();
            break;
        case 5:
            SaveDatabaseList();
            ShowLogonFrame();
            break;
        case 6:
            CancelUpdate();
            break;
        case 7:
            UpdateList();
            break;
        case 8:
            RemoveEntry();
            break;
        case 9:
            ShowDatabaseFrame();
            break;
        default:
            break;
    }
}

void LogonDB::StatusBar1_PanelClick(const QString& key) {
    if (key == "DBname" && CalledForLogon)
        ShowDatabaseFrame();
}

void LogonDB::keyPressEvent(QKeyEvent* event) {
    // Esc belongs to the logon frame's "Database ..." button; it never
    // closes the dialog.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        if (Button[9] && Button[9]->isVisible() && Button[9]->isEnabled())
            Button[9]->click();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool LogonDB::eventFilter(QObject* watched, QEvent* event) {
    auto* field = qobject_cast<QLineEdit*>(watched);
    const auto changeBox = std::find(ChangePassword.begin(), ChangePassword.end(), field);
    if (field && changeBox != ChangePassword.end()) {
        const auto index = static_cast<std::size_t>(changeBox - ChangePassword.begin());
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
                if (index < 2)
                    ChangePassword[index + 1]->setFocus();
                else
                    DoChangePassword();
                return true;
            }
        } else if (event->type() == QEvent::KeyRelease) {
            updateChangeButton();
        }
    }
    if (field) {
        if (event->type() == QEvent::FocusIn) {
            field->selectAll();
            setFieldColour(field, true);
        } else if (event->type() == QEvent::FocusOut) {
            setFieldColour(field, false);
        }
    } else if (event->type() == QEvent::MouseButtonRelease) {
        for (std::size_t i = 0; i < panels_.size(); ++i)
            if (watched == panels_[i] &&
                static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
                StatusBar1_PanelClick(kPanelKeys[i]);
    }
    return QDialog::eventFilter(watched, event);
}

void LogonDB::setFieldColour(QLineEdit* field, bool focused) {
    if (!field->isEnabled())
        setBackColour(field, buttonFaceColour());
    else
        setBackColour(field, focused ? kFocusedColour : windowColour());
}

void LogonDB::SelectAll(QLineEdit* field) {
    field->setSelection(0, static_cast<int>(field->text().size()));
    field->setFocus();
}

// ---- logon ----------------------------------------------------------------

void LogonDB::setError(const Error& e) {
    Err.number = e.number;
    Err.description = QString::fromStdString(e.description);
}

Result<BusinessObjectPtr> LogonDB::createLogonObject() {
    try {
        if (createObject_)
            return createObject_(kBusinessRulesProgID, ServerName.toStdString());
        return Error{err::kInternal, "no object creator"};
    } catch (const std::exception& e) {
        return Error{err::kInternal, e.what()};
    }
}

void LogonDB::DoLogon() {
    // Every way out of here, including a failed or refused call, gives the
    // pointer back and leaves the dialog usable.
    platform::BusyPointer busy;
    changeAfterExpiry_ = false;
    platform::DoEvents();
    std::string user = platform::TrimBlanks(Username->text()).toStdString();
    std::string password = platform::TrimBlanks(Password->text()).toStdString();
    Err = {};
    ServerName = DBServer[static_cast<std::size_t>(CurrentEntry)];

    Result<BusinessObjectPtr> made = createLogonObject();
    platform::DoEvents();
    if (!made.ok() || !made.value()) {
        setError(made.ok() ? Error{err::kInternal, "no object was created"} : made.error());
        platform::SetBusyPointer(false);
        ReportError("creating object KestlogonDBbusiness.BusinessRules", ServerName);
        LogonResult = 0;
        return;
    }
    LogonObject = made.value();

    try {
        Status version = LogonObject->Version(false);
        if (!version.ok()) {
            setError(version.error());
            platform::SetBusyPointer(false);
            ReportError("getting version information from KestlogonDBbusiness.BusinessRules",
                        ServerName);
            platform::SetBusyPointer(true);
        }
    } catch (const std::exception& e) {
        setError(Error{err::kInternal, e.what()});
        platform::SetBusyPointer(false);
        ReportError("getting version information from KestlogonDBbusiness.BusinessRules",
                    ServerName);
    }
    Err = {};

    std::string db = DBName[static_cast<std::size_t>(CurrentEntry)].toStdString();
    try {
        Result<int32_t> answer = LogonObject->ValidLogon(db, user, password, UserRecord);
        if (answer.ok()) {
            LogonResult = answer.value();
        } else {
            setError(answer.error());
            platform::SetBusyPointer(false);
            ReportError("while calling ValidLogon", ServerName);
        }
    } catch (const std::exception& e) {
        setError(Error{err::kInternal, e.what()});
        platform::SetBusyPointer(false);
        ReportError("while calling ValidLogon", ServerName);
    }

    if (LogonResult == 0) {
        ShowLogonFailed();
    } else if (LogonResult == -1) {
        CompleteLogon();
    } else if (LogonResult == -2) {
        PasswordExpired();
    } else if (LogonResult > 0) {
        ShowLogonWarning();
    } else {
        Err.number = LogonResult;
        Err.description = QString::fromStdString(describeError(LogonResult));
        platform::SetBusyPointer(false);
        ReportError("returned from ValidLogon", ServerName);
        // An answer we cannot read is no logon: a Cancel after it must not
        // hand the value to start-up as if someone had logged on.
        LogonResult = 0;
    }
}

void LogonDB::ShowLogonFailed() {
    platform::SetBusyPointer(false);
    platform::MsgBox("Logon failed - invalid username/password",
                     platform::mb::Exclamation | platform::mb::OKOnly,
                     QString(platform::kApplicationTitle) + " message");
    SelectAll(Password);
}

void LogonDB::ShowLogonWarning() {
    platform::SetBusyPointer(false);
    platform::MsgBox(
        "Logon warning: " + QString::number(LogonResult) + " failures since last successful logon",
        platform::mb::Exclamation | platform::mb::OKOnly,
        QString(platform::kApplicationTitle) + " message");
    CompleteLogon();
}

void LogonDB::CompleteLogon() {
    platform::SaveSetting(AppName, "Logon", "LastLogonAs", Username->text());
    platform::SetBusyPointer(false);
    hide();
}

void LogonDB::ReportError(const QString& step, const QString& server) {
    platform::MsgBox("LogonDB error " + QString::number(Err.number) + " " + step + " on " + server +
                         "\r\n" + Err.description,
                     platform::mb::Exclamation | platform::mb::OKOnly);
}

QString LogonDB::GetCurrentUsername() const {
    return platform::OsUserName();
}

// ---- password change --------------------------------------------------------

int32_t LogonDB::TryToChangeMyPassword(RecordsetPtr& MyUserRecord) {
    FirstPaintDone = false;
    OfferLogon = false;
    CalledForLogon = false;
    changeAfterExpiry_ = false;
    UserRecord = MyUserRecord;
    LogonResult = 0;
    exec();
    MyUserRecord = UserRecord;
    return LogonResult;
}

void LogonDB::PasswordExpired() {
    platform::Beep();
    OfferLogon = false;
    changeAfterExpiry_ = true;
    ShowChangePasswordFrame(true);
}

int LogonDB::GetUserField(const char* name, int defaultValue) const {
    if (!UserRecord)
        return defaultValue;
    try {
        Value v = UserRecord->Fields(name).Value();
        if (v.isNull() || v.isEmpty())
            return defaultValue;
        return v.toInt();
    } catch (const std::exception&) {
        return defaultValue;
    }
}

void LogonDB::updateChangeButton() {
    const int minimum = GetUserField("PasswordMinLength", 0);
    const bool tooShort =
        ChangePassword[1]->text().size() < minimum || ChangePassword[2]->text().size() < minimum;
    Button[2]->setEnabled(!tooShort);
}

void LogonDB::DoChangePassword() {
    platform::BusyPointer busy;
    std::string oldPassword =
        platform::TrimBlanks(ChangePassword[0]->text()).toLower().toStdString();
    std::string newPassword =
        platform::TrimBlanks(ChangePassword[1]->text()).toLower().toStdString();
    std::string verify = platform::TrimBlanks(ChangePassword[2]->text()).toLower().toStdString();
    ServerName = DBServer[static_cast<std::size_t>(CurrentEntry)];
    if (newPassword != verify) {
        platform::SetBusyPointer(false);
        platform::MsgBox("New passwords do not verify", platform::mb::Exclamation, "Logon message");
        SelectAll(ChangePassword[2]);
        return;
    }
    auto failed = [this](const Error& e) {
        setError(e);
        platform::SetBusyPointer(false);
        ReportError("creating object KestlogonDBbusiness.BusinessRules", ServerName);
        SelectAll(ChangePassword[1]);
    };
    Result<BusinessObjectPtr> made = createLogonObject();
    if (!made.ok() || !made.value())
        return failed(made.ok() ? Error{err::kInternal, "no object was created"} : made.error());
    LogonObject = made.value();
    std::string db = DBName[static_cast<std::size_t>(CurrentEntry)].toStdString();
    Result<int32_t> answer = Error{err::kInternal, "the call did not return"};
    try {
        answer = LogonObject->ChangePassword(db, UserRecord, oldPassword, newPassword);
    } catch (const std::exception& e) {
        answer = Error{err::kInternal, e.what()};
    }
    if (!answer.ok())
        return failed(answer.error());
    platform::SetBusyPointer(false);
    switch (answer.value()) {
        case -1:
            platform::MsgBox("Password changed successfully");
            changeAfterExpiry_ = false;
            hide();
            return;
        case 0:
            platform::MsgBox("Failed to change the password");
            SelectAll(ChangePassword[0]);
            return;
        case -3:
            platform::MsgBox("Invalid password");
            SelectAll(ChangePassword[0]);
            return;
        case -4:
            platform::MsgBox("This password has been used before, choose another");
            SelectAll(ChangePassword[1]);
            return;
        default:
            failed(Error{answer.value(), describeError(answer.value())});
    }
}

// ---- database connection manager ---------------------------------------------

void LogonDB::setDatabaseButtons(bool enabled) {
    Button[5]->setEnabled(enabled);
    Button[8]->setEnabled(enabled);
}

void LogonDB::LoadDatabaseList() {
    ListReady = false;
    ListDatabaseNames->clear();
    for (std::size_t slot = 1; slot <= 20; ++slot) {
        QString nn = QString("%1").arg(slot, 2, 10, QChar('0'));
        DBDescription[slot] = platform::GetSetting(AppName, "Database", "Description" + nn, "");
        DBName[slot] = platform::GetSetting(AppName, "Database", "Name" + nn, "");
        DBServer[slot] = platform::GetSetting(AppName, "Database", "Server" + nn, "");
        if (!DBDescription[slot].isEmpty()) {
            auto* item = new QListWidgetItem(DBDescription[slot], ListDatabaseNames);
            item->setData(Qt::UserRole, static_cast<int>(slot));
        }
    }
    ListReady = true;
    ListDatabaseNames->setEnabled(true);
    if (ListDatabaseNames->count() > 0) {
        ListDatabaseNames->setCurrentRow(0);
        ShowSelectedEntry();
        setDatabaseButtons(true);
        SetupHint.clear();
    } else {
        setDatabaseButtons(false);
        AddEntry();
        SetupHint =
            QStringList{
                "Setting up a database entry",
                "Step 1: add a database to the DSN using Start, Settings, Control panel, ODBC data "
                "sources",
                "Step 2: make a note of the data source name and the server name",
                "Step 3: enter a description and the data source and server names into the fields",
                "Step 4: click Update list, Save and resume"}
                .join("\r\n");
    }
    platform::SetBusyPointer(false);
}

void LogonDB::AddEntry() {
    for (QLineEdit* box : txtSetup)
        box->clear();
    txtSetup[0]->setFocus();
    AddingEntry = true;
    ListDatabaseNames->setEnabled(false);
}

void LogonDB::UpdateList() {
    // An entry without a description is not listed when the list is next
    // loaded, and its slot looks free to the next addition, which would
    // then be saved over it.
    if (platform::TrimBlanks(txtSetup[0]->text()).isEmpty()) {
        platform::MsgBox("Please enter a description of the database entry",
                         platform::mb::Exclamation | platform::mb::OKOnly);
        txtSetup[0]->setFocus();
        return;
    }
    ListReady = false;
    int slot = 0;
    if (AddingEntry) {
        for (int s = 20; s >= 1 && slot == 0; --s)
            if (DBDescription[static_cast<std::size_t>(s)].isEmpty())
                slot = s;
        if (slot == 0) {
            platform::Beep();
            // All twenty are in use: the frame stays usable for browsing.
            ListReady = true;
            ListDatabaseNames->setEnabled(true);
            return;
        }
        auto* item = new QListWidgetItem(txtSetup[0]->text());
        item->setData(Qt::UserRole, slot);
        ListDatabaseNames->insertItem(0, item);
        ListDatabaseNames->setCurrentItem(item);
    } else if (QListWidgetItem* item = ListDatabaseNames->currentItem()) {
        slot = item->data(Qt::UserRole).toInt();
        item->setText(txtSetup[0]->text());
    }
    if (slot >= 1 && slot <= 20) {
        DBDescription[static_cast<std::size_t>(slot)] = txtSetup[0]->text();
        DBName[static_cast<std::size_t>(slot)] = txtSetup[1]->text();
        DBServer[static_cast<std::size_t>(slot)] = txtSetup[2]->text();
    }
    ListDatabaseNames->setEnabled(true);
    setDatabaseButtons(ListDatabaseNames->count() > 0);
    AddingEntry = false;
    ListReady = true;
}

void LogonDB::CancelUpdate() {
    ListDatabaseNames->setEnabled(true);
    AddingEntry = false;
    ShowSelectedEntry();
}

void LogonDB::ShowSelectedEntry() {
    if (!ListReady)
        return;
    AddingEntry = false;
    QListWidgetItem* item = ListDatabaseNames->currentItem();
    if (!item)
        return;
    const int slot = item->data(Qt::UserRole).toInt();
    if (slot < 1 || slot > 20)
        return;
    txtSetup[0]->setText(DBDescription[static_cast<std::size_t>(slot)]);
    txtSetup[1]->setText(DBName[static_cast<std::size_t>(slot)]);
    txtSetup[2]->setText(DBServer[static_cast<std::size_t>(slot)]);
}

void LogonDB::RemoveEntry() {
    QListWidgetItem* item = ListDatabaseNames->currentItem();
    if (!item)
        return;
    const int slot = item->data(Qt::UserRole).toInt();
    delete ListDatabaseNames->takeItem(ListDatabaseNames->row(item));
    if (slot >= 1 && slot <= 20) {
        DBDescription[static_cast<std::size_t>(slot)].clear();
        DBName[static_cast<std::size_t>(slot)].clear();
        DBServer[static_cast<std::size_t>(slot)].clear();
    }
    if (ListDatabaseNames->count() > 0)
        ListDatabaseNames->setCurrentRow(0);
    else
        setDatabaseButtons(false);
}

void LogonDB::SaveDatabaseList() {
    platform::DeleteSetting(AppName, "Database");
    int counter = 1;
    QListWidgetItem* selected = ListDatabaseNames->currentItem();
    for (int row = 0; row < ListDatabaseNames->count(); ++row) {
        QListWidgetItem* item = ListDatabaseNames->item(row);
        const int slot = item->data(Qt::UserRole).toInt();
        if (slot < 1 || slot > 20)
            continue;
        QString nn;
        if (item == selected) {
            CurrentEntry = static_cast<int16_t>(slot);
            panels_[1]->setText("Database: " + DBDescription[static_cast<std::size_t>(slot)]);
            NoCurrentDatabase = false;
            nn = "01";
        } else {
            ++counter;
            nn = QString("%1").arg(counter, 2, 10, QChar('0'));
        }
        platform::SaveSetting(AppName, "Database", "Description" + nn,
                              DBDescription[static_cast<std::size_t>(slot)]);
        platform::SaveSetting(AppName, "Database", "Name" + nn,
                              DBName[static_cast<std::size_t>(slot)]);
        platform::SaveSetting(AppName, "Database", "Server" + nn,
                              DBServer[static_cast<std::size_t>(slot)]);
    }
}

}  // namespace kest
