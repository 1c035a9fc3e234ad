#pragma once

#include <QDialog>
#include <array>
#include <vector>

#include "shared/MyGlobal.h"

class QButtonGroup;
class QCheckBox;
class QGridLayout;
class QGroupBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTabBar;

namespace kest {
namespace platform {
class DataList;
class UpDown;
}  // namespace platform

// The window's indexed controls, as the window is specified, by name: the
// value is the index in its array and in its object name ("txtData7" is
// UserText::Company), so that code and tests say which field they mean.
enum class UserText {
    Name,
    Firstname,
    Lastname,
    NewPassword,
    Verify,
    Address,
    Description,
    Company,
    Email,
    Phone,
    Fax
};
enum class UserBound {
    UserID,
    LogonLastDate,
    LogonFailDate,
    LogonFailCount,
    CreatedBy,
    CreatedDate,
    UpdatedBy,
    UpdatedDate,
    PasswordChangeDate,
    PasswordLifetime,
    PasswordMinLength,
    PasswordRemember
};
enum class UserLabel {
    Name,
    Firstname,
    Lastname,
    UserID,
    Security,
    PasswordRemember,
    PasswordChangeDate,
    PasswordLifetime,
    Verify,
    NewPassword,
    PasswordMinLength,
    UpdatedDate,
    LogonLastDate,
    LogonFailDate,
    CreatedBy,
    CreatedDate,
    LogonFailCount,
    UpdatedBy,
    ExpiryDate,
    Email,
    Phone,
    Fax,
    Address,
    Description,
    Company
};
enum class UserCheck { Active, Expires };
enum class UserPage { Account = 1, Password, History, Details };
enum class UserCommand { Save, Cancel, ResetFailureCount };

// The user editor, shown modally over the main window. It edits the current
// record of the shared rsUsers (or a new one) and sends nothing itself: the
// caller hands rsUsers to the batch update afterwards. Created once, then
// only hidden and shown again.
class frmUser : public QDialog {
    Q_OBJECT

public:
    explicit frmUser(QWidget* parent = nullptr);

    // Shows the current record of rsUsers. True after Save: the record is
    // changed and completed with Update, not sent. False after Cancel or the
    // close box: nothing written, except that a Null ExpiryDate became 0.
    bool Modify();
    // Shows an empty form. True after Save: rsUsers is a fresh copy of the
    // table positioned on a new record with the entered values and a new
    // UserID. False after Cancel or the close box, or when the service could
    // not give the table or a key (shown): rsUsers is untouched.
    bool AddNew();

    // After the service refused the save of Modify because someone else
    // changed a field of the user that the save changes too. `typed` is the
    // recordset that was sent: what was typed, and as its originals what it
    // started from; rsUsers is the table read again, on the user as stored
    // now. Shows the editor again with everything typed; each field changed
    // both ways shows the three values side by side, and Save waits until
    // each has its choice of yours or theirs. True after Save, as Modify;
    // false after Cancel, or when no field typed was changed by anyone else.
    bool ModifyAfterClash(const Recordset& typed, int32_t userID);

    void ShowData(bool ExistingUser);
    void SaveData();

    // How many times the window was set up; stays 1 for the run.
    int loadCount() const { return loadCount_; }

    // Escape, Cancel and the close box: nothing is written.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildWindow();
    void Form_Load();
    void TabStrip1_Click();
    void Commands_Click(int index);
    void Checks_Click(int index);
    void optPassword_Click();
    void DTPicker1_Change();
    bool VerifyPassword();
    void ShowExpiry();
    void ShowActive();
    // Puts a value of `field` into the control that shows it.
    void ShowValue(const QString& field, const Value& v);
    // How the clash view shows a value; `changed` is a password's change date.
    QString ValueText(const QString& field, const Value& v, const Value& changed) const;
    QString FieldCaption(const QString& field) const;
    // A field changed both ways: mine, theirs and what mine started from,
    // with the choice of the first two.
    void AddClashRow(const QString& field, const std::array<Value, 3>& values,
                     const std::array<Value, 3>& changed);
    // Save waits until every clash has its choice.
    void ClashChosen();
    void EndClash();
    double pickerDays() const;
    void setPickerDays(double days);
    // Controls bound to a field, in window order.
    QList<QWidget*> boundControls() const;
    // The property naming the field a control shows.
    static constexpr const char* kDataField = "DataField";
    QLineEdit* text(UserText t) const { return txtData[static_cast<std::size_t>(t)]; }
    QLabel* bound(UserBound b) const { return labData[static_cast<std::size_t>(b)]; }
    QLabel* label(UserLabel l) const { return Labels[static_cast<std::size_t>(l)]; }
    QCheckBox* check(UserCheck c) const { return Checks[static_cast<std::size_t>(c)]; }

    QTabBar* TabStrip1 = nullptr;
    std::array<QWidget*, 5> Frames{};      // by UserPage
    std::array<QLineEdit*, 11> txtData{};  // by UserText; Address is txtAddress
    QPlainTextEdit* txtAddress = nullptr;
    std::array<QLabel*, 12> labData{};   // by UserBound
    std::array<QLabel*, 25> Labels{};    // by UserLabel
    std::array<QCheckBox*, 2> Checks{};  // by UserCheck
    std::array<QRadioButton*, 3> optPassword{};
    std::array<QPushButton*, 3> Commands{};      // by UserCommand
    std::array<platform::UpDown*, 12> UpDown{};  // by UserBound, the three counters
    platform::DataList* DataList1 = nullptr;
    QDateEdit* DTPicker1 = nullptr;
    QLabel* labNever = nullptr;
    // The fields changed both ways after a refused save, under the pages.
    QGroupBox* clashBox = nullptr;
    QWidget* clashRows = nullptr;
    QGridLayout* clashGrid = nullptr;
    std::vector<QButtonGroup*> clashChoices_;
    int typedPasswordChoice_ = 0;

    bool Confirmed = false;
    double NewPasswordCode = 0;
    double NewPasswordDate = 0;
    bool adding_ = false;
    int loadCount_ = 0;
};

namespace MyGlobal {
inline frmUser& frmUserInstance() {
    return SingleInstance<frmUser>("frmUser");
}
}  // namespace MyGlobal

}  // namespace kest
