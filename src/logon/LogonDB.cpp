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
#include <QMouseEvent>
#include <QProxyStyle>
#include <QPushButton>
#include <QStatusBar>
#include <QVBoxLayout>
#include <exception>

#include "platform/Application.h"
#include "platform/Help.h"
#include "platform/MessageBox.h"
#include "platform/Settings.h"
#include "platform/System.h"
#include "platform/UserName.h"
#include "remote/ObjectFactory.h"
#include "service/Errors.h"

namespace kest {

namespace {

const QColor kFocusedColour(255, 255, 192);

const char* const kPanelKeys[] = {"Version", "DBname", "CompanyName"};

// Password boxes show "*" for every character, whatever the desktop style
// would draw.
class StarPasswordStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override {
        if (hint == SH_LineEdit_PasswordCharacter)
            return '*';
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

// Leading and trailing blanks only; other white space is part of the text.
QString trimBlanks(const QString& s) {
    qsizetype start = 0, end = s.size();
    while (start < end && s[start] == ' ')
        ++start;
    while (end > start && s[end - 1] == ' ')
        --end;
    return s.mid(start, end - start);
}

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

    auto* style = new StarPasswordStyle;
    style->setParent(this);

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
            box->setStyle(style);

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

// The password-change frame; its controls come with the password change.
QGroupBox* LogonDB::buildChangeFrame() {
    auto* frame = new QGroupBox("Change your password", this);
    frame->setObjectName("FrameChange");
    frame->setMinimumSize(320, 120);
    return frame;
}

// The database connection manager; its controls come with the list editing.
QGroupBox* LogonDB::buildDatabaseFrame() {
    auto* frame = new QGroupBox("Database connection manager", this);
    frame->setObjectName("FrameDB");
    frame->setMinimumSize(320, 120);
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
    setWindowTitle(expired ? "Password expired" : "Change password");
}

void LogonDB::ShowDatabaseFrame() {
    placeFrame(FrameDB);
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
    if (auto* field = qobject_cast<QLineEdit*>(watched)) {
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

void LogonDB::DoLogon() {
    // Every way out of here, including a failed or refused call, gives the
    // pointer back and leaves the dialog usable.
    platform::BusyPointer busy;
    platform::DoEvents();
    std::string user = trimBlanks(Username->text()).toStdString();
    std::string password = trimBlanks(Password->text()).toStdString();
    Err = {};
    ServerName = DBServer[static_cast<std::size_t>(CurrentEntry)];

    Result<BusinessObjectPtr> made = Error{err::kInternal, "no object creator"};
    try {
        if (createObject_)
            made = createObject_(kBusinessRulesProgID, ServerName.toStdString());
    } catch (const std::exception& e) {
        made = Error{err::kInternal, e.what()};
    }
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

void LogonDB::PasswordExpired() {
    platform::Beep();
    OfferLogon = false;
    ShowChangePasswordFrame(true);
}

void LogonDB::ReportError(const QString& step, const QString& server) {
    platform::MsgBox("LogonDB error " + QString::number(Err.number) + " " + step + " on " + server +
                         "\r\n" + Err.description,
                     platform::mb::Exclamation | platform::mb::OKOnly);
}

QString LogonDB::GetCurrentUsername() const {
    return platform::OsUserName();
}

}  // namespace kest
