#pragma once

#include <QDialog>
#include <QSet>
#include <QString>
#include <cstdint>

#include "platform/ListView.h"
#include "shared/MyGlobal.h"

class QAction;
class QToolBar;

namespace kest {

// The list editor: one lookup list of the database (records with a key, a
// Name and an Active flag) as a column of names with check boxes. Every edit
// stays in the window until Save, which writes them into rsList and sends it
// in one batch. Created once, then only hidden and shown again.
class frmList : public QDialog {
    Q_OBJECT

public:
    explicit frmList(QWidget* parent = nullptr);

    // Loads the list and shows the window modally, with what the three
    // permissions allow; returns when the window is closed.
    void ShowList(QString& ListName, bool& CanAddNew, bool& CanChange, bool& CanDelete);

    // Tool-bar keys compared ignoring case: "Save", "AddNew", "Delete",
    // "Undo". A disabled button does nothing, as a click on it would.
    void Toolbar1_ButtonClick(const QString& key);

    // For tests.
    platform::ListView* lvList = nullptr;
    QAction* toolbarButton(const QString& key) const;
    bool changed() const { return Changed; }

public slots:
    // Escape closes the window as its close box does.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ShowAllItems();
    void ShowItem(QString& Name, bool& Active, int32_t& ID);
    void AddNewItem();
    void DeleteSelectedItem();
    void RememberForUndo(bool& Deleted);
    void UndoLastChange();
    void SaveList();
    void lvList_Click();
    void lvList_BeforeLabelEdit(bool& Cancel);
    void lvList_AfterLabelEdit(bool& Cancel, const QString& NewString);
    void lvList_ItemCheck(platform::ListView::ListItem Item);
    // True when the close may go ahead (the window is then hidden).
    bool Form_QueryUnload();
    void Form_Resize();
    void enableButton(const char* key, bool on);

    QToolBar* Toolbar1 = nullptr;
    platform::ImageList images_;

    QString ListName_;
    bool MayAdd = false;
    bool MayChange = false;
    bool MayDelete = false;
    bool Changed = false;
    platform::ListView::ListItem LastSelected = platform::ListView::kNoItem;
    int32_t NewItemCounter = 0;
    bool Editing = false;
    platform::ListView::ListItem ItemUnderPointer = platform::ListView::kNoItem;
    bool PressOnCheckBox = false;
    QString UndoText;
    QString UndoKey;
    bool UndoTicked = false;
    bool UndoIsDeletion = false;
    // Keys of the rows loaded at this opening: Save deletes a record only
    // when its row was loaded and then removed, never for lack of a row.
    QSet<QString> LoadedKeys;
};

namespace MyGlobal {
inline frmList& frmListInstance() {
    return SingleInstance<frmList>("frmList");
}
}  // namespace MyGlobal

}  // namespace kest
