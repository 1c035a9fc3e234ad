/*
 * A modal dialog that edits one list table, shown as checkable rows of names. ShowList must come
 * first: it reads the table into MyGlobal::rsList, fills the view and sets the add, change and
 * delete rights and the buttons before the dialog runs. All edits stay in the view; loaded rows
 * carry the key "K" plus the record's ID and new rows "N" plus a counter. SaveList then compares
 * the view with the recordset: it deletes records whose rows are gone, adds new rows under IDs
 * from the service, writes changed names and ticks, and sends everything in one batch. Undo holds
 * one step only.
 */
#include "editors/frmList.h"

#include <QAction>
#include <QCloseEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "platform/ErrorText.h"
#include "platform/Help.h"
#include "platform/Icons.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"
#include "platform/Windows.h"
#include "shared/RecordWalk.h"

namespace kest {

namespace {

constexpr int kMinimumTwips = 3000;
// Taken off the list's width to give the width of its only column (see Form_Resize).
constexpr int kColumnMarginTwips = 60;

// The keys here are the tool bar's button keys; the constructor looks each icon up by the same
// key, so the two must match.
void drawImages(platform::ImageList& images) {
    using platform::DrawIcon16;
    images.add("Save", DrawIcon16([](QPainter& p) {
                   // A diskette: body, label and shutter.
                   p.setPen(QPen(QColor(30, 60, 120), 1));
                   p.setBrush(QColor(50, 100, 190));
                   p.drawRoundedRect(QRectF(1.5, 1.5, 13, 13), 1.5, 1.5);
                   p.setBrush(Qt::white);
                   p.drawRect(QRectF(4, 8.5, 8, 5));
                   p.setBrush(QColor(200, 205, 215));
                   p.drawRect(QRectF(5, 1.5, 6, 4));
               }));
    images.add("AddNew", DrawIcon16([](QPainter& p) {
                   p.setPen(QPen(QColor(30, 150, 40), 2.6, Qt::SolidLine, Qt::RoundCap));
                   p.drawLine(QPointF(8, 2.5), QPointF(8, 13.5));
                   p.drawLine(QPointF(2.5, 8), QPointF(13.5, 8));
               }));
    images.add("Delete", platform::DeleteIcon16());
    images.add("Undo", DrawIcon16([](QPainter& p) {
                   // An arrow curving back to the left.
                   p.setPen(QPen(QColor(40, 110, 210), 2, Qt::SolidLine, Qt::RoundCap));
                   p.setBrush(Qt::NoBrush);
                   p.drawArc(QRectF(4, 4, 10, 9), 90 * 16, -200 * 16);
                   p.setPen(Qt::NoPen);
                   p.setBrush(QColor(40, 110, 210));
                   QPolygonF head;
                   head << QPointF(1, 4.5) << QPointF(7, 0.5) << QPointF(7, 8.5);
                   p.drawPolygon(head);
               }));
}

// Name as text and Active as a flag; a Null or unreadable field reads as an
// empty name or an unticked box, so such a record still gets its row.
QString nameOf(const RecordsetPtr& rs) {
    QString name;
    platform::SkipOnFailure([&] {
        const Value& v = rs->Fields("Name").value();
        // Blank is tested first, so a Null is never converted to text.
        if (!v.isBlank())
            name = QString::fromStdString(v.toText());
    });
    return name;
}

bool activeOf(const RecordsetPtr& rs) {
    bool active = false;
    platform::SkipOnFailure([&] {
        const Value& v = rs->Fields("Active").value();
        if (!v.isBlank())
            active = v.toBool();
    });
    return active;
}

}  // namespace

frmList::frmList(QWidget* parent) : QDialog(parent) {
    setObjectName("frmList");
    // F1 opens this editor's own page, as the main window's opens its.
    platform::SetHelpFile(this, "List.chm");
    setModal(true);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::WindowMinMaxButtonsHint);
    drawImages(images_);

    Toolbar1 = new QToolBar(this);
    Toolbar1->setObjectName("Toolbar1");
    Toolbar1->setIconSize(QSize(16, 16));
    Toolbar1->setToolButtonStyle(Qt::ToolButtonIconOnly);
    struct Button {
        const char* key;
        const char* toolTip;
    };
    const Button buttons[] = {{"Save", "Save the changes to the list"},
                              {"AddNew", "Add new list item"},
                              {"Delete", "Delete list item"},
                              {"Undo", "Undo last change"}};
    for (const Button& b : buttons) {
        // The key serves as the action's text, its data and its object name: toolbarButton finds
        // the action by name, and the click handler dispatches on the data.
        QAction* a = Toolbar1->addAction(images_.icon(b.key), b.key);
        a->setObjectName(b.key);
        a->setData(QString(b.key));
        a->setToolTip(b.toolTip);
    }
    connect(Toolbar1, &QToolBar::actionTriggered, this,
            [this](QAction* a) { Toolbar1_ButtonClick(a->data().toString()); });

    lvList = new platform::ListView(this);
    lvList->setObjectName("lvList");
    lvList->addColumn("Listname", 3000);
    lvList->setCheckBoxes(true);
    lvList->setLabelEdit(true);
    // Only the editor starts an edit (a new item, a second click).
    lvList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Mouse presses arrive at the viewport and keys at the list itself; eventFilter needs both.
    lvList->installEventFilter(this);
    lvList->viewport()->installEventFilter(this);
    connect(lvList, &QAbstractItemView::clicked, this, [this] { lvList_Click(); });
    connect(lvList, &platform::ListView::beforeLabelEdit, this,
            [this](platform::ListView::ListItem, bool& cancel) { lvList_BeforeLabelEdit(cancel); });
    connect(lvList, &platform::ListView::afterLabelEdit, this,
            [this](platform::ListView::ListItem, const QString& text, bool& cancel) {
                lvList_AfterLabelEdit(cancel, text);
            });
    connect(lvList, &platform::ListView::itemCheck, this,
            [this](platform::ListView::ListItem item) { lvList_ItemCheck(item); });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(Toolbar1);
    layout->addWidget(lvList, 1);
    setMinimumSize(platform::twipsToPixelsX(kMinimumTwips),
                   platform::twipsToPixelsY(kMinimumTwips));
    // The starting size, 4200 by 5400 twips, above the 3000-twip minimum on both axes.
    resize(platform::twipsToPixelsX(4200), platform::twipsToPixelsY(5400));
}

QAction* frmList::toolbarButton(const QString& key) const {
    // Null for a key with no button; enableButton then does nothing.
    return Toolbar1->findChild<QAction*>(key);
}

void frmList::enableButton(const char* key, bool on) {
    if (QAction* a = toolbarButton(key))
        a->setEnabled(on);
}

// ---- loading ----------------------------------------------------------------

void frmList::ShowList(QString& ListName, bool& CanAddNew, bool& CanChange, bool& CanDelete) {
    // Kept as the table name that SaveList passes to BatchUpdate.
    ListName_ = ListName;
    std::string table = ListName.toStdString();
    // With no service object the result carries an error, so both failures go through the one
    // message below.
    Result<RecordsetPtr> got = MyGlobal::BusinessObject
                                   ? MyGlobal::BusinessObject->GetTable(MyGlobal::DBused, table)
                                   : Result<RecordsetPtr>(platform::NoServiceObject());
    // A call that succeeds but returns no recordset is treated as a failure too.
    if (!got.ok() || !got.value()) {
        // Without its records the list cannot be edited, nor saved safely.
        Error e = got.ok() ? platform::NothingCameBack() : got.error();
        platform::MsgBox(
            platform::ErrorText("Error", e, " reading the list \"" + ListName + "\":\r\n"),
            platform::mb::Critical | platform::mb::OKOnly);
        // The dialog is not shown, and rsList keeps whatever it held before.
        return;
    }
    MyGlobal::rsList = got.value();
    setWindowTitle("List: " + ListName);
    ShowAllItems();
    // Reset after the filling, so the dialog opens unchanged whatever the filling did to these
    // flags; the new-row numbering starts again at N1.
    Changed = false;
    NewItemCounter = 0;
    Editing = false;
    MayAdd = CanAddNew;
    MayChange = CanChange;
    MayDelete = CanDelete;
    enableButton("Save", CanChange);
    enableButton("AddNew", CanAddNew);
    enableButton("Delete", CanDelete);
    enableButton("Undo", false);
    Form_Resize();
    // Everything the dialog depends on is set by now: the recordset, the rights and the button
    // states.
    platform::ExecOverMainWindow(*this);
}

void frmList::ShowAllItems() {
    lvList->clear();
    // Rebuilt with the rows, so SaveList can tell which records had a row that is now gone.
    LoadedKeys.clear();
    const RecordsetPtr& rs = MyGlobal::rsList;
    if (!rs)
        return;
    lvList->reserve(rs->RecordCount());
    ForEachRecord(rs, [&] {
        bool haveId = false;
        int32_t id = 0;
        platform::SkipOnFailure([&] {
            // Field 0 is the key field; without it the row could not get its key, so the record is
            // left out.
            id = rs->Fields(0).value().toInt();
            haveId = true;
        });
        if (!haveId)
            return;  // no key to give the row
        QString name = nameOf(rs);
        bool active = activeOf(rs);
        ShowItem(name, active, id);
    });
}

void frmList::ShowItem(QString& Name, bool& Active, int32_t& ID) {
    // Checks the recordset's current record: one already marked for deletion gets no row.
    if (DeletionPending(MyGlobal::rsList))
        return;
    // For example, ID 42 gives "K42". The prefix keeps loaded rows apart from new "N" rows, and
    // SaveList reads the number back from it.
    const QString key = "K" + QString::number(ID);
    platform::ListView::ListItem item = lvList->addItem(key, Name);
    // When no row is added, its key is not recorded either, so SaveList never deletes that record
    // as removed.
    if (item == platform::ListView::kNoItem)
        return;
    lvList->setChecked(item, Active);
    LoadedKeys.insert(key);
}

// ---- editing ----------------------------------------------------------------

void frmList::AddNewItem() {
    ++NewItemCounter;
    // The "N" keys only need to be unique within the view; the record's real ID is fetched when
    // the list is saved.
    platform::ListView::ListItem item =
        lvList->addItem("N" + QString::number(NewItemCounter), "New list item");
    if (item == platform::ListView::kNoItem)
        return;
    lvList->setChecked(item, true);
    lvList->setSelectedItem(item);
    LastSelected = item;
    // The new row goes straight into a rename; it counts as a change, so closing without saving
    // asks first.
    lvList->startLabelEdit(item);
    Changed = true;
}

void frmList::DeleteSelectedItem() {
    // Checked here as well because Backspace reaches this method without passing the Delete
    // button's enabled state.
    if (!MayDelete)
        return;
    platform::ListView::ListItem item = lvList->selectedItem();
    if (item == platform::ListView::kNoItem)
        return;
    bool deleted = true;
    // Must run before the removal, since RememberForUndo reads the selected row.
    RememberForUndo(deleted);
    lvList->removeItem(item);
    Changed = true;
}

void frmList::RememberForUndo(bool& Deleted) {
    platform::ListView::ListItem item = lvList->selectedItem();
    if (item == platform::ListView::kNoItem)
        return;
    // One step only: each call overwrites the one before, and Undo then disables itself.
    UndoText = lvList->text(item);
    UndoKey = lvList->key(item);
    UndoTicked = lvList->checked(item);
    UndoIsDeletion = Deleted;
    enableButton("Undo", true);
}

void frmList::UndoLastChange() {
    if (UndoIsDeletion) {
        // The row comes back under its old key, so a restored "K" row is found at save and its
        // record is not deleted.
        platform::ListView::ListItem item = lvList->addItem(UndoKey, UndoText);
        if (item != platform::ListView::kNoItem) {
            lvList->setChecked(item, UndoTicked);
            lvList->setSelectedItem(item);
        }
    } else {
        // A rename is undone by finding the row by key and restoring both its text and its tick.
        platform::ListView::ListItem item = lvList->findKey(UndoKey);
        if (item != platform::ListView::kNoItem) {
            lvList->setSelectedItem(item);
            lvList->setText(item, UndoText);
            lvList->setChecked(item, UndoTicked);
        }
    }
    enableButton("Undo", false);
}

void frmList::lvList_BeforeLabelEdit(bool& Cancel) {
    Cancel = false;
    Editing = true;
    bool deleted = false;
    // Each rename records the row first, including the one AddNewItem starts, whose undo brings
    // back "New list item".
    RememberForUndo(deleted);
}

// A rename alone does not count as a change: closing asks nothing.
void frmList::lvList_AfterLabelEdit(bool& Cancel, const QString& NewString) {
    // The new text stays in the row; SaveList compares rows with records, so the rename is still
    // written on save.
    Q_UNUSED(NewString);
    Cancel = false;
    Editing = false;
}

void frmList::lvList_Click() {
    if (!MayChange)
        return;
    // The press landed on no row, as eventFilter recorded it.
    if (ItemUnderPointer == platform::ListView::kNoItem)
        return;
    platform::ListView::ListItem selected = lvList->selectedItem();
    if (selected == platform::ListView::kNoItem)
        return;
    // The first click on a row only selects it; a second click on the same row can start the
    // rename.
    if (selected == LastSelected) {
        // A click on the box ticks it; only a click on the name edits it.
        if (ItemUnderPointer == selected && !PressOnCheckBox)
            lvList->startLabelEdit(selected);
    } else {
        LastSelected = selected;
    }
}

void frmList::lvList_ItemCheck(platform::ListView::ListItem Item) {
    if (!MayChange) {
        // Without the right to change, the tick is flipped back at once, so the view keeps the
        // loaded values.
        lvList->setChecked(Item, !lvList->checked(Item));
        return;
    }
    Changed = true;
}

void frmList::Toolbar1_ButtonClick(const QString& key) {
    // The order matters: the branches below compare k against these entries, which is valid
    // because k points into this same array.
    static const char* const keys[] = {"Save", "AddNew", "Delete", "Undo"};
    for (const char* k : keys) {
        if (key.compare(k, Qt::CaseInsensitive) != 0)
            continue;
        QAction* a = toolbarButton(k);
        // A disabled button is ignored, so calls from code get the same rights as clicks.
        if (!a || !a->isEnabled())
            return;
        if (k == keys[0]) {
            SaveList();
            // Save closes the dialog at once, without the unsaved-changes question.
            hide();
        } else if (k == keys[1]) {
            AddNewItem();
        } else if (k == keys[2]) {
            DeleteSelectedItem();
        } else {
            UndoLastChange();
        }
        return;
    }
}

bool frmList::eventFilter(QObject* watched, QEvent* event) {
    if (watched == lvList->viewport() && event->type() == QEvent::MouseButtonPress) {
        // lvList_MouseDown: what the press landed on, for the click after it.
        auto* mouse = static_cast<QMouseEvent*>(event);
        ItemUnderPointer = lvList->itemAtPoint(mouse->position().toPoint());
        PressOnCheckBox = lvList->onCheckBox(mouse->position().toPoint());
    } else if (watched == lvList && event->type() == QEvent::KeyPress) {
        // lvList_KeyPress: Backspace deletes, Ctrl+Z undoes; both are used up.
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Backspace && key->modifiers() == Qt::NoModifier) {
            DeleteSelectedItem();
            // Returning true uses the key up, so the list never acts on it itself.
            return true;
        }
        if (key->key() == Qt::Key_Z && key->modifiers() == Qt::ControlModifier) {
            // Ctrl+Z follows the Undo button's state, as a click on it would.
            QAction* undo = toolbarButton("Undo");
            if (undo && undo->isEnabled())
                UndoLastChange();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// ---- saving -----------------------------------------------------------------

void frmList::SaveList() {
    // An open edit is finished first, so its text is in the row when the rows are read below.
    if (Editing || lvList->labelEditing())
        lvList->finishLabelEdit();
    const RecordsetPtr& rs = MyGlobal::rsList;
    if (!rs)
        return;

    // Deletions: records whose loaded row the administrator removed.
    const int count = rs->RecordCount();
    // Positions run from 1 to RecordCount. Only records that were loaded and whose row is now gone
    // are deleted; records that never got a row are kept.
    for (int i = 1; i <= count; ++i) {
        platform::SkipOnFailure([&] {
            rs->SetAbsolutePosition(i);
            if (rs->Status() == RecordStatus::Deleted)
                return;
            const QString key = "K" + QString::number(rs->Fields(0).value().toInt());
            if (LoadedKeys.contains(key) && lvList->findKey(key) == platform::ListView::kNoItem)
                rs->Delete();
        });
    }

    std::string keyField;
    platform::SkipOnFailure([&] { keyField = rs->Fields(0).Name(); });
    // With no key field name, nothing is written and no batch is sent, not even the deletions
    // marked above.
    if (keyField.empty())
        return;

    // One message covers every new row whose ID could not be had; each such row is skipped, and
    // the rest are still saved.
    bool keyFailureShown = false;
    for (int p = 0; p < lvList->count(); ++p) {
        platform::ListView::ListItem row = lvList->itemAt(p);
        const QString key = lvList->key(row);
        const QString text = lvList->text(row);
        const bool ticked = lvList->checked(row);
        bool changedRow = false;
        if (key.startsWith('N')) {
            Result<int32_t> id =
                MyGlobal::BusinessObject
                    ? MyGlobal::BusinessObject->GetUniqueID(MyGlobal::DBused, keyField)
                    : Result<int32_t>(platform::NoServiceObject());
            if (!id.ok()) {
                // A record without a key of its own must not be sent.
                if (!keyFailureShown)
                    platform::MsgBox(
                        platform::ErrorText(
                            "Error", id.error(),
                            " getting a new " + QString::fromStdString(keyField) + ":\r\n"),
                        platform::mb::Critical | platform::mb::OKOnly);
                keyFailureShown = true;
                continue;
            }
            platform::SkipOnFailure([&] {
                rs->AddNew();
                rs->Fields(0).SetValue(Value(id.value()));
                changedRow = true;
            });
        } else {
            bool ok = false;
            // "K42" gives 42; a key whose number does not parse is skipped.
            const int32_t id = key.mid(1).toInt(&ok);
            if (!ok)
                continue;
            bool found = false;
            platform::SkipOnFailure([&] {
                rs->MoveFirst();
                rs->Find(keyField + " = " + std::to_string(id));
                // A positive position after the Find counts as found.
                found = rs->AbsolutePosition() > 0;
            });
            if (!found)
                continue;  // left unwritten
            const QString name = nameOf(rs);
            const bool active = activeOf(rs);
            // Names are compared ignoring case, so renaming "red" to "Red" alone writes nothing.
            changedRow = name.compare(text, Qt::CaseInsensitive) != 0 || active != ticked;
        }
        if (!changedRow)
            continue;
        // Each write is tried on its own, so a failed Name still lets Active and Update go ahead.
        platform::SkipOnFailure([&] { rs->Fields("Name").SetValue(Value(text.toStdString())); });
        platform::SkipOnFailure([&] { rs->Fields("Active").SetValue(Value(ticked)); });
        platform::SkipOnFailure([&] { rs->Update(); });
    }

    std::string table = ListName_.toStdString();
    // All pending changes, deletions included, go out in one batch, and the outcome is not checked
    // here.
    MyGlobal::BatchUpdate(MyGlobal::rsList, table);
}

// ---- closing and layout -------------------------------------------------------

bool frmList::Form_QueryUnload() {
    // Changed comes only from new rows, deletions and ticks; any answer but Yes keeps the dialog
    // open.
    if (Changed && platform::MsgBox("Exit without saving changes",
                                    platform::mb::YesNo | platform::mb::Question) != platform::Yes)
        return false;
    // The dialog is hidden, not destroyed.
    hide();
    return true;
}

void frmList::reject() {
    // Esc and other rejects go through the same question instead of closing straight away.
    Form_QueryUnload();
}

void frmList::closeEvent(QCloseEvent* event) {
    // A dialog already hidden, by Save or by Form_QueryUnload, closes without asking again.
    if (!isVisible()) {
        event->accept();
        return;
    }
    if (Form_QueryUnload())
        event->accept();
    else
        event->ignore();
}

void frmList::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    Form_Resize();
}

void frmList::Form_Resize() {
    if (isMinimized())
        return;
    // The minimum size holds the 3000-twip floor; the layout gives the list
    // the window's whole width and the height below the tool bar.
    const int listWidth = lvList->width();
    // For example, a list 300 pixels wide whose margin comes to 4 pixels gets a 296-pixel column;
    // the column's width never drops below 0.
    lvList->setColumnWidth(0,
                           std::max(0, listWidth - platform::twipsToPixelsX(kColumnMarginTwips)));
}

}  // namespace kest
