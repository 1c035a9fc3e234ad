#include "editors/frmUser.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>

#include "platform/DateText.h"
#include "platform/MessageBox.h"

namespace kest {

frmUser::frmUser(QWidget* parent) : QDialog(parent) {
    setObjectName("frmUser");
    setModal(true);
    txtName = new QLineEdit;
    txtName->setObjectName("Name");
    txtFirstname = new QLineEdit;
    txtFirstname->setObjectName("Firstname");
    txtLastname = new QLineEdit;
    txtLastname->setObjectName("Lastname");
    auto* form = new QFormLayout;
    form->addRow("Name", txtName);
    form->addRow("Firstname", txtFirstname);
    form->addRow("Lastname", txtLastname);

    cmdSave = new QPushButton("Save");
    cmdSave->setObjectName("Save");
    cmdSave->setDefault(true);
    cmdCancel = new QPushButton("Cancel");
    cmdCancel->setObjectName("Cancel");
    connect(cmdSave, &QPushButton::clicked, this, &QDialog::accept);
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cmdSave);
    buttons->addWidget(cmdCancel);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
}

bool frmUser::Modify() {
    return showFor(false);
}
bool frmUser::AddNew() {
    return showFor(true);
}

bool frmUser::showFor(bool adding) {
    RecordsetPtr& rs = MyGlobal::rsUsers;
    if (!rs)
        return false;
    auto text = [&](const char* field) {
        try {
            return QString::fromStdString(rs->Fields(field).Value().toText());
        } catch (const std::exception&) {
            return QString();
        }
    };
    setWindowTitle(adding ? "New user" : "User " + text("Name"));
    txtName->setText(adding ? QString() : text("Name"));
    txtFirstname->setText(adding ? QString() : text("Firstname"));
    txtLastname->setText(adding ? QString() : text("Lastname"));
    txtName->setFocus();
    while (exec() == QDialog::Accepted) {
        if (writeRecord(adding))
            return true;
    }
    return false;
}

bool frmUser::writeRecord(bool adding) {
    RecordsetPtr& rs = MyGlobal::rsUsers;
    if (txtName->text().trimmed().isEmpty()) {
        platform::MsgBox("A user needs a name", platform::mb::Exclamation | platform::mb::OKOnly);
        return false;
    }
    try {
        if (adding) {
            Result<int32_t> id =
                MyGlobal::BusinessObject
                    ? MyGlobal::BusinessObject->GetUniqueID(MyGlobal::DBused, "UserID")
                    : Result<int32_t>(Error{-1016, "There is no service object"});
            if (!id.ok()) {
                platform::MsgBox("Error " + QString::number(id.error().number) +
                                     " getting a new UserID:\r\n" +
                                     QString::fromStdString(id.error().description),
                                 platform::mb::Critical | platform::mb::OKOnly);
                return false;
            }
            double now = platform::Now();
            rs->AddNew();
            rs->Fields("UserID").SetValue(Value(id.value()));
            rs->Fields("Security").SetValue(Value(int32_t{0}));
            rs->Fields("Active").SetValue(Value(true));
            rs->Fields("ExpiryDate").SetValue(Value(Date{0}));
            // A blank password: the new user chooses one at the first logon.
            rs->Fields("Password").SetValue(Value(0.0));
            rs->Fields("PasswordChangeDate").SetValue(Value(Date{now}));
            rs->Fields("LogonFailCount").SetValue(Value(int32_t{0}));
            rs->Fields("CreatedBy").SetValue(Value(MyGlobal::MyName.toStdString()));
            rs->Fields("CreatedDate").SetValue(Value(Date{now}));
        }
        rs->Fields("Name").SetValue(Value(txtName->text().trimmed().toStdString()));
        rs->Fields("Firstname").SetValue(Value(txtFirstname->text().toStdString()));
        rs->Fields("Lastname").SetValue(Value(txtLastname->text().toStdString()));
        rs->Update();
        return true;
    } catch (const std::exception& e) {
        platform::MsgBox(QString("The user could not be stored:\r\n") + e.what(),
                         platform::mb::Critical | platform::mb::OKOnly);
        return false;
    }
}

}  // namespace kest
