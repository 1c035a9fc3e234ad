#pragma once

#include <QIcon>
#include <QString>
#include <QTableView>
#include <memory>
#include <string_view>
#include <vector>

namespace kest::platform {

class ImageList;
class ListViewModel;

// A report-style list view of text rows, for lists of up to millions of
// rows: the rows live in plain storage behind a Qt model, never as one
// widget item each.
//
// Rows are addressed by item handles (ListItem): a handle stays valid, and
// keeps meaning the same row, across sorting and the removal of other rows,
// until its own row is removed or the list is cleared. Positions (0-based,
// in display order) change with sorting.
//
// Columns are numbered from 1 as the headers are; column 1 shows the row's
// main text, column k + 1 its sub-item k. Widths are in twips; a width of 0
// hides the column (its texts still sort).
//
// The view is a table without grid or row headers rather than a tree: a
// tree lays out one item per row on every show, sort and reset, which on a
// million rows costs a visible pause and tens of bytes a row. Rows all have
// one fixed height, so the view only does arithmetic to find them.
class ListView : public QTableView {
    Q_OBJECT

public:
    using ListItem = int;  // a row's handle; kNoItem for none
    static constexpr ListItem kNoItem = -1;

    explicit ListView(QWidget* parent = nullptr);
    ~ListView() override;

    // The images that row icons and header icons are keyed into; not owned.
    void setImageList(const ImageList* images);

    // ---- column headers (1-based) ----
    int addColumn(const QString& text, int widthTwips, Qt::Alignment alignment = Qt::AlignLeft,
                  const QString& tag = QString());
    int columnCount() const;
    QString columnText(int index) const;
    int columnWidthTwips(int index) const;
    void setColumnWidthTwips(int index, int twips);
    Qt::Alignment columnAlignment(int index) const;
    QString columnTag(int index) const;
    void setColumnTag(int index, const QString& tag);
    // An image key, or "" for none.
    QString columnIcon(int index) const;
    void setColumnIcon(int index, const QString& key);

    // ---- rows ----
    // Adds a row at the end (or, while Sorted, in its sorted place). An empty
    // key is allowed; a key already in use is refused with kNoItem.
    ListItem addItem(const QString& key, const QString& text = QString(),
                     const QString& smallIcon = QString());
    // Every row, at once.
    void clear();
    // Room for this many rows, before a fill whose size is known.
    void reserve(int rows);
    // Removes one row; the handle becomes invalid.
    void removeItem(ListItem item);
    // Removes many rows at once (much faster than one by one).
    void removeItems(const std::vector<ListItem>& items);
    int count() const;
    bool isValid(ListItem item) const;
    // The row with that key, or kNoItem.
    ListItem findKey(const QString& key) const;
    // The row shown at that 0-based position, and back; kNoItem / -1 when out of range.
    ListItem itemAt(int position) const;
    int positionOf(ListItem item) const;

    QString key(ListItem item) const;
    QString text(ListItem item) const;
    void setText(ListItem item, const QString& text);
    // Sub-item k (1-based), i.e. column k + 1; "" when never set.
    QString subItem(ListItem item, int k) const;
    void setSubItem(ListItem item, int k, const QString& text);
    // The text of column `column` (1 the main text, k + 1 sub-item k) as the
    // UTF-8 bytes stored, without making a QString; valid until the list
    // changes.
    std::string_view textUtf8(ListItem item, int column) const;
    QString smallIcon(ListItem item) const;
    void setSmallIcon(ListItem item, const QString& key);
    bool checked(ListItem item) const;
    void setChecked(ListItem item, bool checked);

    // ---- selection ----
    // The current (focused and selected) row, or kNoItem.
    ListItem selectedItem() const;
    // Makes the row current and selected; with multiSelect the other
    // selected rows stay selected only when `keepOthers` is true.
    void setSelectedItem(ListItem item, bool keepOthers = false);
    bool isSelected(ListItem item) const;
    void setSelected(ListItem item, bool selected);
    // Every selected row, in display order.
    std::vector<ListItem> selectedItems() const;
    void setMultiSelect(bool on);
    bool multiSelect() const;
    // Brings the row into view.
    void ensureVisible(ListItem item);

    // ---- sorting ----
    // SortKey 0 sorts by the main text, k by sub-item k; SortOrder 0
    // ascending, 1 descending. While Sorted is true the rows are kept in that
    // order (texts compared ignoring letter case, ties keep their order);
    // when it is false the rows stay in the order they are in.
    int sortKey() const;
    void setSortKey(int key);
    int sortOrder() const;
    void setSortOrder(int order);
    bool sorted() const;
    void setSorted(bool on);

    // ---- finding ----
    // Shows only the rows where a visible column (one of width above 0)
    // contains `text`, ignoring case; "" shows every row. Hidden rows are
    // only hidden: count(), findKey() and key() still know them, positionOf()
    // gives -1, and they come back when the text allows. Selected rows that
    // stay shown stay selected.
    void setFindText(const QString& text);
    QString findText() const;
    // Rows shown: count() less the rows the find text hides.
    int shownCount() const;
    // Every row shown, in display order: itemAt() for each position at once.
    // Valid until the list changes.
    const std::vector<ListItem>& shownItems() const;

    // ---- editing ----
    // Check boxes before the main text.
    void setCheckBoxes(bool on);
    bool checkBoxes() const;
    // In-place editing of the main text (F2, or a slow second click).
    void setLabelEdit(bool on);
    bool labelEdit() const;
    // Starts editing the row's main text, as the user would; beforeLabelEdit
    // comes first and may cancel it.
    void startLabelEdit(ListItem item);
    // True while a row's text is open for editing.
    bool labelEditing() const;
    // Ends an edit in progress as Enter would, keeping the typed text, and
    // lets the pending events run so that afterLabelEdit has come.
    void finishLabelEdit();

    // The row at a point of the viewport, or kNoItem; and whether the point
    // is on that row's check box.
    ListItem itemAtPoint(const QPoint& point) const;
    bool onCheckBox(const QPoint& point) const;

    // The column headers.
    QHeaderView* header() const { return horizontalHeader(); }

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void paintEvent(QPaintEvent* event) override;

signals:
    // A header was clicked; its 1-based index.
    void columnClick(int index);
    // A double click on a row (not on the header or empty space).
    void dblClick();
    // The user ticked or cleared a row's check box.
    void itemCheck(ListView::ListItem item);
    // Editing of a row's main text is about to start; set `cancel` to
    // prevent it.
    void beforeLabelEdit(ListView::ListItem item, bool& cancel);
    // The user finished editing a row's main text; set `cancel` to keep the
    // old text. Not raised when the edit was abandoned with Esc.
    void afterLabelEdit(ListView::ListItem item, const QString& newText, bool& cancel);
    // Selection or current row changed.
    void itemClick(ListView::ListItem item);
    // Rows were added, removed, cleared or hidden: count() or shownCount()
    // may have changed.
    void rowsChanged();

private:
    friend class ListViewModel;
    QModelIndex indexOf(ListItem item, int column = 0) const;
    // Gives every row the height the first row asks for.
    void fitRowHeight();

    std::unique_ptr<ListViewModel> model_;
    const ImageList* images_ = nullptr;
    bool multiSelect_ = false;
    bool labelEdit_ = false;
};

// 16 x 16 images addressed by key, shared by the controls of a window.
class ImageList {
public:
    void add(const QString& key, const QIcon& icon);
    QIcon icon(const QString& key) const;  // a null icon for an unknown key
    bool contains(const QString& key) const;
    QStringList keys() const;  // in the order added

private:
    std::vector<std::pair<QString, QIcon>> images_;
};

// Twips (1/1440 inch) and pixels at the primary screen's logical resolution.
int twipsToPixelsX(int twips);
int twipsToPixelsY(int twips);
int pixelsToTwipsX(int pixels);
int pixelsToTwipsY(int pixels);

}  // namespace kest::platform
