#pragma once

#include <QDialog>
#include <array>
#include <utility>

#include "shared/MyGlobal.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace kest {

// The option editor: item, category and value of one record of the shared
// rsOptions. Created once, then only hidden and shown again; it sends
// nothing itself.
class frmOption : public QDialog {
    Q_OBJECT

public:
    explicit frmOption(QWidget* parent = nullptr);

    // Edits the current record of rsOptions. True after Save: the three
    // texts are written, trimmed, and the record completed with Update.
    bool Modify();
    // True after Save: rsOptions has a new current record with a new
    // OptionID and the three texts. False after Cancel, Escape, the close box
    // or when the service gave no key (shown): rsOptions as it was.
    bool AddNew();

public slots:
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void Commands_Click(int index);
    // The three boxes and the fields they are written to.
    std::array<std::pair<const char*, QLineEdit*>, 3> boxes() const;
    // Whether every box can be written into its field of rsOptions' current
    // record; checked before anything is written.
    bool fitsRecord() const;
    void writeRecord();

    std::array<QLabel*, 3> labels{};
    QLineEdit* txtItem = nullptr;
    QLineEdit* txtCategory = nullptr;
    QLineEdit* txtValue = nullptr;
    std::array<QPushButton*, 2> Commands{};
    bool Confirmed = false;
    bool FirstPaintDone = false;
};

namespace MyGlobal {
inline frmOption& frmOptionInstance() {
    return SingleInstance<frmOption>("frmOption");
}
}  // namespace MyGlobal

}  // namespace kest
