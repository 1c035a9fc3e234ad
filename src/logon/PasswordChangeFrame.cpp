/*
 * Builds the password-change frame and carries out a password change. TryToChangeMyPassword runs
 * the dialog for a user whose record is already known. PasswordExpired switches to this frame from
 * a logon attempt. updateChangeButton enables the change button only when both new-password boxes
 * reach the record's minimum length. DoChangePassword checks the two new passwords, calls
 * ChangePassword on a new business object and acts on the code it returns.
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
#include "platform/Help.h"
#include "platform/MessageBox.h"
#include "platform/Settings.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "platform/UserName.h"
#include "platform/Windows.h"
#include "remote/ObjectFactory.h"
#include "service/Errors.h"

// The password change frame of the dialog.
namespace kest {

QGroupBox* LogonDB::buildChangeFrame() {
    auto* frame = new QGroupBox("Change your password", this);
    frame->setObjectName("FrameChange");
    const char* const captions[] = {"Old password", "New password", "Verify password"};
    // Label slots used for the three rows: Labels[2], Labels[4] and Labels[5].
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
    // Starts disabled; the first key release in a change box calls updateChangeButton, which may
    // enable it.
    Button[2]->setEnabled(false);
    setTabOrder(ChangePassword[0], ChangePassword[1]);
    setTabOrder(ChangePassword[1], ChangePassword[2]);
    setTabOrder(ChangePassword[2], Button[2]);
    setTabOrder(Button[2], Button[3]);
    return frame;
}

// ---- password change --------------------------------------------------------

int32_t LogonDB::TryToChangeMyPassword(RecordsetPtr& MyUserRecord) {
    // Clearing FirstPaintDone makes showEvent choose a frame again. With OfferLogon false, that
    // frame is the change frame, unless no database entry is stored.
    FirstPaintDone = false;
    OfferLogon = false;
    CalledForLogon = false;
    changeAfterExpiry_ = false;
    // The record handed in feeds GetUserField's minimum length and the ChangePassword call.
    UserRecord = MyUserRecord;
    LogonResult = 0;
    exec();
    MyUserRecord = UserRecord;
    return LogonResult;
}

void LogonDB::PasswordExpired() {
    platform::Beep();
    OfferLogon = false;
    // While this flag stays set, TryToLogon returns 0; only a successful change clears it.
    changeAfterExpiry_ = true;
    ShowChangePasswordFrame(true);
}

// With no record, a blank field or a thrown exception, the default is returned.
int LogonDB::GetUserField(const char* name, int defaultValue) const {
    if (!UserRecord)
        return defaultValue;
    try {
        Value v = UserRecord->Fields(name).Value();
        if (v.isBlank())
            return defaultValue;
        return v.toInt();
    } catch (const std::exception&) {
        return defaultValue;
    }
}

void LogonDB::updateChangeButton() {
    const int minimum = GetUserField("PasswordMinLength", 0);
    // For example, with a minimum of 8, a new password of 8 characters and a verify of 7 leave the
    // button disabled. A minimum of 0 always enables it.
    const bool tooShort =
        ChangePassword[1]->text().size() < minimum || ChangePassword[2]->text().size() < minimum;
    Button[2]->setEnabled(!tooShort);
}

void LogonDB::DoChangePassword() {
    platform::BusyPointer busy;
    // All three passwords are trimmed and lowercased before they are compared and sent, so "Abc"
    // and "abc " verify as equal.
    std::string oldPassword =
        platform::TrimBlanks(ChangePassword[0]->text()).toLower().toStdString();
    std::string newPassword =
        platform::TrimBlanks(ChangePassword[1]->text()).toLower().toStdString();
    std::string verify = platform::TrimBlanks(ChangePassword[2]->text()).toLower().toStdString();
    ServerName = DBServer[static_cast<std::size_t>(CurrentEntry)];
    // The mismatch is checked before any object is created, so no server call is made for it.
    if (newPassword != verify) {
        platform::SetBusyPointer(false);
        platform::MsgBox("New passwords do not verify", platform::mb::Exclamation, "Logon message");
        SelectAll(ChangePassword[2]);
        return;
    }
    // Reports the error and puts the selection on the new-password box so it can be retyped.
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
        // -1 clears changeAfterExpiry_, so a change reached through an expired logon lets
        // TryToLogon keep its result. 0 and -3 select the old password, -4 selects the new one,
        // and other codes are described and reported.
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

}  // namespace kest
