#pragma once

#include <QDialog>

#include "shared/MyGlobal.h"

class QLineEdit;
class QPushButton;

namespace kest {

// The user editor, shown modally over the main window. It edits the current
// record of the shared rsUsers and is hidden, not destroyed, when it closes.
class frmUser : public QDialog {
    Q_OBJECT

public:
    explicit frmUser(QWidget* parent = nullptr);

    // Shows the current record of rsUsers; on Save writes the changed fields
    // into it and completes it with Update. True when saved.
    bool Modify();
    // Asks for a new user; on Save appends a record to rsUsers with a new
    // UserID from the service and leaves rsUsers on it. True when saved;
    // Cancel leaves rsUsers as it was.
    bool AddNew();

private:
    bool showFor(bool adding);
    bool writeRecord(bool adding);

    QLineEdit* txtName = nullptr;
    QLineEdit* txtFirstname = nullptr;
    QLineEdit* txtLastname = nullptr;
    QPushButton* cmdSave = nullptr;
    QPushButton* cmdCancel = nullptr;
};

namespace MyGlobal {
inline frmUser& frmUserInstance() {
    return SingleInstance<frmUser>("frmUser");
}
}  // namespace MyGlobal

}  // namespace kest
