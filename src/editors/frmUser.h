#pragma once

#include <QDialog>
#include <array>

#include "shared/MyGlobal.h"

class QCheckBox;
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
    double pickerDays() const;
    void setPickerDays(double days);
    // Controls bound to a field, in window order.
    QList<QWidget*> boundControls() const;

    QTabBar* TabStrip1 = nullptr;
    std::array<QWidget*, 5> Frames{};      // 1 to 4
    std::array<QLineEdit*, 11> txtData{};  // 5 (Address) is txtAddress
    QPlainTextEdit* txtAddress = nullptr;
    std::array<QLabel*, 12> labData{};
    std::array<QLabel*, 25> Labels{};
    std::array<QCheckBox*, 2> Checks{};
    std::array<QRadioButton*, 3> optPassword{};
    std::array<QPushButton*, 3> Commands{};
    std::array<platform::UpDown*, 12> UpDown{};  // 9 to 11
    platform::DataList* DataList1 = nullptr;
    QDateEdit* DTPicker1 = nullptr;
    QLabel* labNever = nullptr;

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
