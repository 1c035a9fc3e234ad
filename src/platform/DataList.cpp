/*
 * A single-selection list whose entries each carry an int under Qt::UserRole; setValue and value
 * translate between that int and the selected row.
 */
#include "platform/DataList.h"

namespace kest::platform {

DataList::DataList(QWidget* parent) : QListWidget(parent) {
    setSelectionMode(QAbstractItemView::SingleSelection);
}

void DataList::addEntry(const QString& text, int value) {
    auto* item = new QListWidgetItem(text, this);
    item->setData(Qt::UserRole, value);
}

void DataList::setValue(int value) {
    // Linear scan; with duplicate values the first entry wins.
    for (int i = 0; i < count(); ++i)
        if (item(i)->data(Qt::UserRole).toInt() == value) {
            setCurrentRow(i);
            return;
        }
    clearSelection();
    setCurrentRow(-1);
}

int DataList::value(int none) const {
    QListWidgetItem* current = currentItem();
    // A current item whose selection was cleared counts as no selection.
    if (!current || !current->isSelected())
        return none;
    return current->data(Qt::UserRole).toInt();
}

QString DataList::selectedText() const {
    QListWidgetItem* current = currentItem();
    return current && current->isSelected() ? current->text() : QString();
}

}  // namespace kest::platform
