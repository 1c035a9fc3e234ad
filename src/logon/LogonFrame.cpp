/*
 * Builds the logon frame and runs one logon attempt against the current database entry. DoLogon
 * creates a new business object on that entry's server, asks for its version, then calls
 * ValidLogon. It branches on the answer: 0 fails, -1 completes, -2 switches to the change frame, a
 * positive count warns and then completes, and any other value is reported and turned into 0.
 * setError stores each failure in Err, and ReportError shows it with the step and server.
 */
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
#include "platform/ErrorText.h"
#include "platform/Help.h"
#include "platform/MessageBox.h"
#include "platform/Settings.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "platform/UserName.h"
#include "platform/Windows.h"
#include "remote/ObjectFactory.h"
#include "service/Errors.h"

// The logon frame of the dialog: the name, the password and the logon itself.
namespace kest {

// Row 2 holds buttons 0, 1 and 9, and the tab order runs name, password, Logon, Cancel, Database.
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
    // Being the default button, Logon is pressed by Enter from the name or password box.
    Button[0]->setDefault(true);
    setTabOrder(Username, Password);
    setTabOrder(Password, Button[0]);
    setTabOrder(Button[0], Button[1]);
    setTabOrder(Button[1], Button[9]);
    return frame;
}

// ---- logon ----------------------------------------------------------------

void LogonDB::setError(const Error& e) {
    Err.number = e.number;
    Err.description = QString::fromStdString(e.description);
}

// A thrown exception becomes an Error, so callers branch only on the Result. A missing creator
// gives kInternal as well.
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
    // Clearing the flag makes each new attempt start as a plain logon.
    changeAfterExpiry_ = false;
    // Lets pending events, such as the pointer change, be processed before the blocking calls.
    platform::DoEvents();
    std::string user = platform::TrimBlanks(Username->text()).toStdString();
    std::string password = platform::TrimBlanks(Password->text()).toStdString();
    // Cleared so that a message shown below never carries an earlier attempt's error.
    Err = {};
    ServerName = DBServer[static_cast<std::size_t>(CurrentEntry)];

    Result<BusinessObjectPtr> made = createLogonObject();
    platform::DoEvents();
    // A success that holds no object is treated as a failure too.
    if (!made.ok() || !made.value()) {
        setError(made.ok() ? Error{err::kInternal, "no object was created"} : made.error());
        // The pointer is turned off before every message box, so the box is not shown under a busy
        // pointer.
        platform::SetBusyPointer(false);
        ReportError("creating object KestlogonDBbusiness.BusinessRules", ServerName);
        LogonResult = 0;
        return;
    }
    LogonObject = made.value();

    try {
        Status version = LogonObject->Version(false);
        // A version failure is reported but is not fatal: the pointer goes back to busy and the
        // logon continues.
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
    // Cleared again so a version error is not reused for the ValidLogon step.
    Err = {};

    std::string db = DBName[static_cast<std::size_t>(CurrentEntry)].toStdString();
    try {
        Result<int32_t> answer = LogonObject->ValidLogon(db, user, password, UserRecord);
        // When the call fails, LogonResult keeps its earlier value, and the branch below runs on
        // that value.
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
        // For example, 3 shows "3 failures since last successful logon" and then completes the
        // logon.
        ShowLogonWarning();
    } else {
        // Any other negative value, such as -5, is described through describeError.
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
    // Selecting the password lets the user type over it at once.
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
    // The name is saved under AppName, which PrepareLogonFields reads back when Windows logon is
    // off. Hiding the dialog ends exec.
    platform::SaveSetting(AppName, "Logon", "LastLogonAs", Username->text());
    platform::SetBusyPointer(false);
    hide();
}

void LogonDB::ReportError(const QString& step, const QString& server) {
    // The message reads as the step, then "on" and the server, then the stored error description.
    platform::MsgBox(platform::ErrorText("LogonDB error", Err.number,
                                         " " + step + " on " + server + "\r\n", Err.description),
                     platform::mb::Exclamation | platform::mb::OKOnly);
}

QString LogonDB::GetCurrentUsername() const {
    return platform::OsUserName();
}

}  // namespace kest
