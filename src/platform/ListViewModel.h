#pragma once

#include <QAbstractTableModel>

#include <QHash>
#include <QString>
#include <vector>
#include "platform/KeyIndex.h"

namespace kest::platform {

class ImageList;
class ListView;

// The rows of a ListView in plain storage. Rows added in a burst are made
// known to the view in one notification (at the next query or turn of the
// event loop), and a Sorted list is put in order lazily, so that filling a
// million rows costs no more than storing them.
class ListViewModel : public QAbstractTableModel {
    Q_OBJECT

public:
    struct Row {
        QString key;
        QString text;
        std::vector<QString> subs;
        QString icon;
        bool checked = false;
        bool alive = true;
    };
    struct Column {
        QString text;
        int widthTwips = 0;
        Qt::Alignment alignment = Qt::AlignLeft;
        QString tag;
        QString icon;
    };

    explicit ListViewModel(ListView* view);

    // QAbstractItemModel
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Brings the view's idea of the rows up to date: announces rows added
    // since, and sorts when the order is stale.
    void settle();

    std::vector<Row> rows;      // by handle
    std::vector<int> order;     // handle at each position
    std::vector<int> position;  // position of each handle, -1 when removed
    KeyIndex keys;
    std::vector<Column> columns;
    int alive = 0;
    int sortKey = 0;
    int sortOrder = 0;
    bool sorted = false;
    bool checkBoxes = false;
    bool labelEdit = false;
    const ImageList* images = nullptr;

    void appendColumn(const Column& column);
    int add(const QString& key, const QString& text, const QString& icon);
    void clearAll();
    void reserve(int count);
    void removeHandles(const std::vector<int>& handles);
    void rowChanged(int handle, int column);
    void headerChanged(int column);
    void markUnsorted();
    // Makes the row current and the only one selected once the model settles.
    void selectLater(int handle);
    void sortNow();
    // The text a row sorts by under the current SortKey.
    const QString& sortText(const Row& row) const;

private:
    void schedule();

    ListView* view_;
    int announced_ = 0;  // rows the view has been told of
    bool dirtyOrder_ = false;
    bool scheduled_ = false;
    // A row made current and selected while rows were being added: applied
    // when the model settles, so filling a list row by row does not make the
    // view take in every row one at a time.
    int pendingCurrent_ = -1;
};

}  // namespace kest::platform
