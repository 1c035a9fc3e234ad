/*
 * Builds a fixed-size modal editor for the Item, Category and Value of one rsOptions record, and
 * drives both of its uses. Modify fills the boxes from the current record and AddNew clears them.
 * Each then runs the window modally over the main window and, once it is hidden, reads Confirmed,
 * which only a Save that passed the blank checks sets. fitsRecord then converts every trimmed text
 * to its field's type, and only if all three convert does writeRecord set them and call Update.
 * AddNew fetches a new OptionID and adds the record between those two steps.
 */
#include "editors/frmOption.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/ErrorText.h"
#include "platform/Help.h"
#include "platform/ListView.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"
#include "platform/Windows.h"

namespace kest {

frmOption::frmOption(QWidget* parent) : QDialog(parent) {
    setObjectName("frmOption");
    // F1 opens this editor's own page, as the main window's opens its.
    platform::SetHelpFile(this, "Option.chm");
    setModal(true);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    // One grid row per field, with the label in column 0 and the box in column 1; the three arrays
    // are parallel, so entry i of each belongs to row i.
    auto* grid = new QGridLayout;
    const char* const captions[] = {"Item", "Category", "Value"};
    const char* const names[] = {"txtItem", "txtCategory", "txtValue"};
    QLineEdit** boxes[] = {&txtItem, &txtCategory, &txtValue};
    for (int i = 0; i < 3; ++i) {
        labels[static_cast<std::size_t>(i)] = new QLabel(captions[i]);
        *boxes[i] = new QLineEdit;
        (*boxes[i])->setObjectName(names[i]);
        (*boxes[i])->setMinimumWidth(platform::twipsToPixelsX(6075));
        grid->addWidget(labels[static_cast<std::size_t>(i)], i, 0);
        grid->addWidget(*boxes[i], i, 1);
    }
    Commands[0] = new QPushButton("Save");
    Commands[0]->setObjectName("Commands0");
    // As the default button, Save is what Enter in any box presses.
    Commands[0]->setDefault(true);
    Commands[1] = new QPushButton("Cancel");
    Commands[1]->setObjectName("Commands1");
    // i is captured by value, so each button reports its own index: 0 for Save, 1 for Cancel.
    for (int i = 0; i < 2; ++i)
        connect(Commands[static_cast<std::size_t>(i)], &QPushButton::clicked, this,
                [this, i] { Commands_Click(i); });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(Commands[0]);
    buttons->addWidget(Commands[1]);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(buttons);
    // SetFixedSize pins the window to its layout's size hint, so it cannot be resized.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    setTabOrder(txtItem, txtCategory);
    setTabOrder(txtCategory, txtValue);
    setTabOrder(txtValue, Commands[0]);
    setTabOrder(Commands[0], Commands[1]);
}

bool frmOption::Modify() {
    setWindowTitle("Modifying option");
    const RecordsetPtr& rs = MyGlobal::rsOptions;
    // With no recordset, Modify returns false before the window is ever shown.
    if (!rs)
        return false;
    // A Null item or category opens as an empty box, like a Null value.
    auto text = [&](const char* field) {
        // t stays empty unless the field is read and holds a non-blank value.
        QString t;
        platform::SkipOnFailure([&] {
            Value v = rs->Fields(field).Value();
            if (!v.isBlank())
                t = QString::fromStdString(v.toText());
        });
        return t;
    };
    txtItem->setText(text("Item"));
    txtCategory->setText(text("Category"));
    txtValue->setText(text("Value"));
    // Cleared so that showEvent places the first focus again at this opening.
    FirstPaintDone = false;
    // Returns once Save or reject hides the window; Confirmed then tells which of them it was.
    platform::ExecOverMainWindow(*this);
    // A confirmed Save whose texts do not fit their field types writes nothing, and the record
    // stays as it was.
    if (!Confirmed || !fitsRecord())
        return false;
    writeRecord();
    return true;
}

bool frmOption::AddNew() {
    setWindowTitle("New option");
    txtItem->clear();
    txtCategory->clear();
    txtValue->clear();
    FirstPaintDone = false;
    platform::ExecOverMainWindow(*this);
    // Cancel, a missing recordset or an unfitting text all return before rsOptions->AddNew, so no
    // empty record is added.
    if (!Confirmed || !MyGlobal::rsOptions || !fitsRecord())
        return false;
    // With no business object, the Result carries a no-service error, so the same message reports
    // it.
    Result<int32_t> id = MyGlobal::BusinessObject
                             ? MyGlobal::BusinessObject->GetUniqueID(MyGlobal::DBused, "OptionID")
                             : Result<int32_t>(platform::NoServiceObject());
    if (!id.ok()) {
        platform::MsgBox(platform::ErrorText("Error", id.error(), " getting a new OptionID:\r\n"),
                         platform::mb::Critical | platform::mb::OKOnly);
        return false;
    }
    // The record is added only after a key was obtained, so a failure above leaves rsOptions
    // without a new record.
    MyGlobal::rsOptions->AddNew();
    MyGlobal::rsOptions->Fields("OptionID").SetValue(Value(id.value()));
    writeRecord();
    return true;
}

std::array<std::pair<const char*, QLineEdit*>, 3> frmOption::boxes() const {
    return {{{"Item", txtItem}, {"Category", txtCategory}, {"Value", txtValue}}};
}

bool frmOption::fitsRecord() const {
    // Checked before anything is written: a record written in part would go
    // out with the next batch of whoever sends the recordset.
    const RecordsetPtr& rs = MyGlobal::rsOptions;
    for (const auto& [field, box] : boxes()) {
        try {
            // A negative index means the field is missing; it is thrown so that the same catch
            // reports it as a failed conversion would.
            const int index = rs->fieldIndex(field);
            if (index < 0)
                throw RecordsetError("the table has no such field");
            (void)Value(platform::TrimBlanks(box->text()).toStdString())
                .convertTo(rs->fieldDefs()[static_cast<std::size_t>(index)].type);
        } catch (const std::exception& e) {
            // The message quotes the box's untrimmed text, together with the reason the exception
            // gave.
            platform::MsgBox(QString("The option was not saved: the field \"%1\" cannot take "
                                     "\"%2\" (%3)")
                                 .arg(field, box->text(), e.what()),
                             platform::mb::Critical | platform::mb::OKOnly);
            return false;
        }
    }
    return true;
}

void frmOption::writeRecord() {
    const RecordsetPtr& rs = MyGlobal::rsOptions;
    for (const auto& [field, box] : boxes())
        rs->Fields(field).SetValue(Value(platform::TrimBlanks(box->text()).toStdString()));
    platform::SkipOnFailure([&] { rs->Update(); });
}

void frmOption::Commands_Click(int index) {
    // Index 1 is Cancel, which goes the same way as Escape and the close box.
    if (index == 1) {
        reject();
        return;
    }
    // Blanks alone are no item or category: they would be stored empty.
    if (platform::TrimBlanks(txtItem->text()).isEmpty()) {
        platform::MsgBox("You can not have a blank item field",
                         platform::mb::Critical | platform::mb::OKOnly);
        txtItem->setFocus();
        return;
    }
    if (platform::TrimBlanks(txtCategory->text()).isEmpty()) {
        platform::MsgBox("You can not have a blank category field",
                         platform::mb::Critical | platform::mb::OKOnly);
        txtCategory->setFocus();
        return;
    }
    // Only this path sets Confirmed; Value may still be blank.
    Confirmed = true;
    hide();
}

void frmOption::reject() {
    // Cancel, Escape and the close box alike.
    Confirmed = false;
    // Hidden, not closed, so the same instance serves the next opening.
    hide();
}

// The first focus is placed as the window first shows at each opening.
void frmOption::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // showEvent runs at every show; the flag limits focus placement to the first show after Modify
    // or AddNew cleared it.
    if (FirstPaintDone)
        return;
    FirstPaintDone = true;
    // A filled item, as Modify leaves it, puts focus on Value with its text selected; an empty
    // one, as after AddNew, starts editing at Item.
    if (!txtItem->text().isEmpty()) {
        txtValue->setFocus();
        txtValue->selectAll();
    } else {
        txtItem->setFocus();
    }
}

}  // namespace kest
