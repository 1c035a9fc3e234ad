#pragma once

#include <QAbstractTableModel>

#include <QString>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include "platform/KeyIndex.h"
#include "platform/SortRanks.h"
#include "platform/TextColumn.h"

namespace kest::platform {

class ImageList;
class ListView;

// The rows of a ListView in plain storage. Rows added in a burst are made
// known to the view in one notification (at the next query or turn of the
// event loop), and a Sorted list is put in order lazily, so that filling a
// million rows costs no more than storing them.
//
// A row is a handle into column-wise storage: its texts in one TextColumn
// per column, its key in the key index, its icon as a number and its check
// state and liveness as bits. QStrings are made only for the cells the view
// asks for, which are the ones on screen.
class ListViewModel : public QAbstractTableModel {
    Q_OBJECT

public:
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

    // ---- rows by handle ----
    bool isAlive(int handle) const;
    // Column 0 is the main text, k sub-item k.
    QString cellText(int handle, int column) const;
    std::string_view cellUtf8(int handle, int column) const {
        return column >= 0 && static_cast<std::size_t>(column) < cells_.size()
                   ? cells_[static_cast<std::size_t>(column)].utf8(static_cast<std::size_t>(handle))
                   : std::string_view();
    }
    void setCellText(int handle, int column, const QString& text);
    QString iconOf(int handle) const;
    void setIcon(int handle, const QString& key);
    bool isChecked(int handle) const;
    void setChecked(int handle, bool on);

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
    void headerChanged(int column);
    // SortKey, SortOrder or Sorted changed.
    void markUnsorted();
    // Makes the row current and the only one selected once the model settles.
    void selectLater(int handle);

    // Shows only the rows where one of `searchColumns` contains `text`, ignoring
    // case; "" shows every row. Hidden rows stay alive (keys, texts, handles)
    // with position -1 and come back when the text allows. A text that
    // extends the last one looks only at the rows still shown.
    void setFind(const QString& text, const std::vector<int>& searchColumns);
    const QString& findText() const { return findText_; }
    // Rows shown, once the model has settled.
    int shownRows() const { return static_cast<int>(order.size()); }

private:
    enum : uint8_t { kAlive = 1, kChecked = 2, kPlacing = 4, kHidden = 8 };
    // Beyond this many rows to re-place one by one, sorting them all is cheaper.
    static constexpr std::size_t kMostPlacedAlone = 64;

    void schedule();
    void announce();
    void rowChanged(int handle, int column);
    uint16_t iconNumber(const QString& key);
    // Puts the rows in SortKey/SortOrder order, the cheapest way the state
    // allows: nothing, re-placing a few rows, reversing, or a full sort.
    void sortNow();
    // Runs `reorder` on `order` inside a layout change, keeping the view's
    // persistent indexes (selection, current row) on their rows.
    void relayout(const std::function<void()>& reorder);
    void sortByRanks();
    void reverseKeepingTies();
    bool placePending();
    void renumber(std::size_t from = 0);
    // Whether the row passes the find text.
    bool matchesFind(int handle, std::string& scratch) const;
    // Moves the rows of order[from..] that do not pass the find text out of
    // the order; no notification.
    void hideUnmatched(std::size_t from);
    // Every row, shown and hidden, in the order the list would have without
    // the find text.
    std::vector<int> inPlace() const;
    // Gives the rows of `order` their places as they stand.
    void numberPlaces();
    // Runs `reorder` on `order`; while the find text hides rows, on every
    // row in place, hiding the same ones again afterwards, so that hidden
    // rows are sorted along and come back where the sort put them.
    void withHidden(const std::function<void()>& reorder);

    ListView* view_;
    // Texts by column, then by handle.
    std::vector<TextColumn> cells_;
    // Per handle: the number of its icon in iconKeys_ (0 none) and its bits.
    std::vector<uint16_t> icons_;
    std::vector<uint8_t> flags_;
    // The icon keys in use; the first is "" for none.
    std::vector<QString> iconKeys_{QString()};

    int announced_ = 0;  // rows the view has been told of
    bool scheduled_ = false;
    // A row made current and selected while rows were being added: applied
    // when the model settles, so filling a list row by row does not make the
    // view take in every row one at a time.
    int pendingCurrent_ = -1;

    // What `order` is sorted by: valid while orderSorted_ is true. Rows
    // added or changed in that column since are in pendingPlace_ and are
    // re-placed on their own when there are few of them.
    bool orderSorted_ = false;
    int orderKey_ = 0;
    int orderDirection_ = 0;
    std::vector<int> pendingPlace_;
    // Ranks of the column rankedKey_, valid while ranksValid_ is true.
    SortRanks ranks_;
    int rankedKey_ = -1;
    bool ranksValid_ = false;

    // The find text as typed and folded as sort keys are, the columns it
    // looks in, and the rows it hides (alive, position -1). While rows are
    // hidden, each row's place orders all of them as the list would be
    // without the find: the shown rows in `order` have rising places, and
    // hidden rows come back between them by place. Rows added since get
    // the next place, at the end.
    QString findText_;
    std::string findKey_;
    std::vector<int> findColumns_;
    std::vector<int> hidden_;
    std::vector<uint32_t> place_;  // by handle
    uint32_t nextPlace_ = 0;
};

}  // namespace kest::platform
