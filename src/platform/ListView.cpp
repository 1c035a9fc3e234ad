/*
 * Presents a keyed list of rows on a QTableView, with ListViewModel holding the columns, keys,
 * cell texts and display order. Callers refer to rows by ListItem handles rather than display
 * positions; the model's order maps positions to handles and position maps handles back, and
 * methods that read them call settle() first so the model can bring them up to date. Callers
 * number columns from 1, while the header and model count from 0. Widths are kept in twips and
 * turned into pixels with the primary screen's logical DPI. Qt's header clicks, double clicks and
 * current-row changes are re-emitted as this control's signals.
 */
#include "platform/ListView.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QStyleOptionViewItem>
#include <QStyledItemDelegate>
#include <algorithm>
#include <cmath>

#include "platform/ListViewModel.h"

namespace kest::platform {

namespace {

// Without a primary screen the conversions use 96 dots per inch.
double dpiX() {
    QScreen* s = QGuiApplication::primaryScreen();
    return s ? s->logicalDotsPerInchX() : 96.0;
}
double dpiY() {
    QScreen* s = QGuiApplication::primaryScreen();
    return s ? s->logicalDotsPerInchY() : 96.0;
}

// A row is one thing to the user: the view draws a single focus frame around
// the current row, so the cells draw none of their own.
class RowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem cell(option);
        // The cell's copy of the option loses State_HasFocus, so only the full-row frame from
        // paintEvent shows focus.
        cell.state &= ~QStyle::State_HasFocus;
        QStyledItemDelegate::paint(painter, cell, index);
    }
};

}  // namespace

// 1440 twips to the inch: at 96 DPI, 2000 twips is 133.33 pixels, rounded to 133.
int twipsToPixelsX(int twips) {
    return static_cast<int>(std::lround(twips * dpiX() / 1440.0));
}
int twipsToPixelsY(int twips) {
    return static_cast<int>(std::lround(twips * dpiY() / 1440.0));
}
// A round trip can drift by rounding: at 96 DPI, 2000 twips gives 133 pixels, which gives back
// 1995 twips.
int pixelsToTwipsX(int pixels) {
    return static_cast<int>(std::lround(pixels * 1440.0 / dpiX()));
}
int pixelsToTwipsY(int pixels) {
    return static_cast<int>(std::lround(pixels * 1440.0 / dpiY()));
}

// ---- ImageList ----------------------------------------------------------------

void ImageList::add(const QString& key, const QIcon& icon) {
    // Keys stay unique: an existing key gets the new icon in place, keeping its position in
    // keys().
    for (auto& [k, i] : images_)
        if (k == key) {
            i = icon;
            return;
        }
    images_.emplace_back(key, icon);
}

QIcon ImageList::icon(const QString& key) const {
    for (const auto& [k, i] : images_)
        if (k == key)
            return i;
    // An unknown key gives a null icon.
    return QIcon();
}

bool ImageList::contains(const QString& key) const {
    return std::any_of(images_.begin(), images_.end(),
                       [&](const auto& entry) { return entry.first == key; });
}

QStringList ImageList::keys() const {
    QStringList all;
    for (const auto& entry : images_)
        all << entry.first;
    return all;
}

// ---- ListView -----------------------------------------------------------------

ListView::ListView(QWidget* parent)
    : QTableView(parent), model_(std::make_unique<ListViewModel>(this)) {
    // The view uses the model owned by model_; the destructor detaches it before model_ is
    // destroyed.
    setModel(model_.get());
    // Parented to the view, so the delegate is deleted along with it.
    setItemDelegate(new RowDelegate(this));
    setShowGrid(false);
    setWordWrap(false);
    setTabKeyNavigation(false);
    setCornerButtonEnabled(false);
    setSortingEnabled(false);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setIconSize(QSize(16, 16));
    // Fixed sections of one default size: the row headers hold nothing a
    // row of their own, and finding a row is a division.
    verticalHeader()->hide();
    // Fixed mode with a zero minimum lets fitRowHeight set any height, even below the style's
    // usual minimum.
    verticalHeader()->setMinimumSectionSize(0);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header()->setHighlightSections(false);
    header()->setSectionsClickable(true);
    header()->setSectionsMovable(false);
    header()->setStretchLastSection(false);
    header()->setSortIndicatorShown(false);
    // Header sections count from 0; columnClick reports the 1-based column number used by the rest
    // of this control.
    connect(header(), &QHeaderView::sectionClicked, this,
            [this](int logical) { emit columnClick(logical + 1); });
    // A double click below the last row gives an invalid index and emits nothing.
    connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        if (index.isValid())
            emit dblClick();
    });
    connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                // current.row() is a display position; order turns it into the row handle that
                // itemClick reports.
                if (current.isValid())
                    emit itemClick(model_->order[static_cast<std::size_t>(current.row())]);
            });
    // The first row sets the height of all, as it would in a list whose
    // rows are alike; it is looked at again whenever the rows change.
    connect(model_.get(), &QAbstractItemModel::rowsInserted, this, &ListView::fitRowHeight);
    connect(model_.get(), &QAbstractItemModel::modelReset, this, &ListView::fitRowHeight);
    connect(model_.get(), &QAbstractItemModel::layoutChanged, this, &ListView::fitRowHeight);
}

void ListView::fitRowHeight() {
    // With no rows the previous default height stays.
    if (model_->rowCount() == 0)
        return;
    // The default is set only when it changes, so an insert that keeps the height triggers no
    // relayout.
    const int height = sizeHintForRow(0);
    if (height > 0 && height != verticalHeader()->defaultSectionSize())
        verticalHeader()->setDefaultSectionSize(height);
}

QModelIndex ListView::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
    // Keys move from row to row as in any list: Home and End go to the
    // first and last row, Left and Right only scroll the columns.
    const QModelIndex current = currentIndex();
    const int rows = model_->rowCount();
    const int column = current.isValid() ? current.column() : 0;
    switch (action) {
        case MoveHome:
            // Home and End keep the current column, so the horizontal scroll position is not
            // disturbed.
            return rows > 0 ? model_->index(0, column) : QModelIndex();
        case MoveEnd:
            return rows > 0 ? model_->index(rows - 1, column) : QModelIndex();
        case MoveLeft:
        case MoveRight: {
            QScrollBar* bar = horizontalScrollBar();
            bar->setValue(bar->value() +
                          (action == MoveLeft ? -bar->singleStep() : bar->singleStep()));
            // Returning the same index leaves the current row where it was.
            return current;
        }
        default:
            // Up, Down, the page keys and the rest keep QTableView's behaviour.
            return QTableView::moveCursor(action, modifiers);
    }
}

// The frame is drawn after the cells so it lies on top of them.
void ListView::paintEvent(QPaintEvent* event) {
    QTableView::paintEvent(event);
    const QModelIndex current = currentIndex();
    if (!current.isValid() || !(hasFocus() || viewport()->hasFocus()))
        return;
    QPainter painter(viewport());
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    // Set so that styles which show focus frames only after keyboard use still draw this one.
    focus.state |= QStyle::State_KeyboardFocusChange;
    // Spans the header's full length and is shifted by the horizontal scroll, so it covers the
    // whole row and moves with the columns.
    focus.rect = QRect(-horizontalOffset(), rowViewportPosition(current.row()), header()->length(),
                       rowHeight(current.row()));
    const bool selected = selectionModel()->isRowSelected(current.row(), QModelIndex());
    // The row's background is handed to the style so it can pick a frame colour that stands out on
    // a highlighted or a plain row.
    focus.backgroundColor = palette().color(selected ? QPalette::Highlight : QPalette::Base);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
}

ListView::~ListView() {
    // The view must let go of the model before the model goes.
    setModel(nullptr);
}

// Only the pointer is kept, in both the view and the model; the viewport repaints so the icons
// change at once.
void ListView::setImageList(const ImageList* images) {
    images_ = images;
    model_->images = images;
    viewport()->update();
}

// An invalid handle gives an invalid index; otherwise settle() runs first so position holds the
// handle's current row.
QModelIndex ListView::indexOf(ListItem item, int column) const {
    if (!isValid(item))
        return {};
    model_->settle();
    return model_->index(model_->position[static_cast<std::size_t>(item)], column);
}

// ---- columns --------------------------------------------------------------------

int ListView::addColumn(const QString& text, int widthTwips, Qt::Alignment alignment,
                        const QString& tag) {
    // New columns go at the end; the number returned counts from 1, so the first column added is
    // 1.
    const int column = static_cast<int>(model_->columns.size());
    model_->appendColumn({text, widthTwips, alignment, tag, QString()});
    // A width of 0 hides the new section at once.
    setColumnWidthTwips(column + 1, widthTwips);
    return column + 1;
}

int ListView::columnCount() const {
    return static_cast<int>(model_->columns.size());
}

// Checks a 1-based column number, returning fallback when it is out of range, and binds col to the
// model's column record; an empty fallback serves the void setters.
#define KEST_COLUMN(index, fallback)                                       \
    if ((index) < 1 || (index) > static_cast<int>(model_->columns.size())) \
        return fallback;                                                   \
    auto& col = model_->columns[static_cast<std::size_t>((index)-1)]

QString ListView::columnText(int index) const {
    KEST_COLUMN(index, QString());
    return col.text;
}

int ListView::columnWidthTwips(int index) const {
    KEST_COLUMN(index, 0);
    return col.widthTwips;
}

void ListView::setColumnWidthTwips(int index, int twips) {
    KEST_COLUMN(index, );
    // Negative widths clamp to 0, which hides the section instead of sizing it; a shown width is
    // converted, e.g. 1440 twips at 96 DPI is 96 pixels.
    col.widthTwips = std::max(0, twips);
    if (col.widthTwips == 0) {
        header()->hideSection(index - 1);
    } else {
        header()->showSection(index - 1);
        header()->resizeSection(index - 1, twipsToPixelsX(col.widthTwips));
    }
}

Qt::Alignment ListView::columnAlignment(int index) const {
    KEST_COLUMN(index, Qt::AlignLeft);
    return col.alignment;
}

QString ListView::columnTag(int index) const {
    KEST_COLUMN(index, QString());
    return col.tag;
}

void ListView::setColumnTag(int index, const QString& tag) {
    KEST_COLUMN(index, );
    col.tag = tag;
}

QString ListView::columnIcon(int index) const {
    KEST_COLUMN(index, QString());
    return col.icon;
}

void ListView::setColumnIcon(int index, const QString& key) {
    KEST_COLUMN(index, );
    // An unchanged key skips the call to headerChanged.
    if (col.icon == key)
        return;
    col.icon = key;
    model_->headerChanged(index - 1);
}

#undef KEST_COLUMN

// ---- rows -----------------------------------------------------------------------

ListView::ListItem ListView::addItem(const QString& key, const QString& text,
                                     const QString& smallIcon) {
    return model_->add(key, text, smallIcon);
}

void ListView::clear() {
    model_->clearAll();
}

void ListView::reserve(int rows) {
    model_->reserve(rows);
}

void ListView::removeItem(ListItem item) {
    // A single removal takes the same path as removeItems.
    model_->removeHandles({item});
}

void ListView::removeItems(const std::vector<ListItem>& items) {
    model_->removeHandles(items);
}

void ListView::setFindText(const QString& text) {
    // Collects the 0-based columns that are neither hidden nor zero pixels wide; setFind gets the
    // text together with them.
    std::vector<int> visible;
    for (int c = 0; c < model_->columnCount(); ++c)
        if (!isColumnHidden(c) && columnWidth(c) > 0)
            visible.push_back(c);
    model_->setFind(text, visible);
    // Emitted after every call, whether or not the shown rows changed.
    emit rowsChanged();
}

std::string_view ListView::textUtf8(ListItem item, int column) const {
    // The column counts from 1 here and from 0 in the model; an invalid handle gives an empty
    // view.
    return isValid(item) ? model_->cellUtf8(item, column - 1) : std::string_view();
}

QString ListView::findText() const {
    return model_->findText();
}

int ListView::shownCount() const {
    // Unlike count(), which reads alive directly, this settles the model first.
    model_->settle();
    return model_->shownRows();
}

const std::vector<ListView::ListItem>& ListView::shownItems() const {
    // The reference points into the model's order, so model changes can invalidate it;
    // WriteListCsv fetches it again after letting events run.
    model_->settle();
    return model_->order;
}

int ListView::count() const {
    return model_->alive;
}

bool ListView::isValid(ListItem item) const {
    return model_->isAlive(item);
}

ListView::ListItem ListView::findKey(const QString& key) const {
    // Empty keys are never indexed, so they go straight to kNoItem.
    if (key.isEmpty())
        return kNoItem;
    return model_->keys.find(key);
}

ListView::ListItem ListView::itemAt(int position) const {
    model_->settle();
    // Positions outside the shown rows give kNoItem.
    if (position < 0 || static_cast<std::size_t>(position) >= model_->order.size())
        return kNoItem;
    return model_->order[static_cast<std::size_t>(position)];
}

int ListView::positionOf(ListItem item) const {
    if (!isValid(item))
        return -1;
    model_->settle();
    return model_->position[static_cast<std::size_t>(item)];
}

QString ListView::key(ListItem item) const {
    return isValid(item) ? model_->keys.key(item) : QString();
}

QString ListView::text(ListItem item) const {
    return isValid(item) ? model_->cellText(item, 0) : QString();
}

void ListView::setText(ListItem item, const QString& text) {
    if (isValid(item))
        model_->setCellText(item, 0, text);
}

// The item's own text is model column 0; subitem k is model column k, so subItem(item, 1) is the
// second column.
QString ListView::subItem(ListItem item, int k) const {
    return isValid(item) && k >= 1 ? model_->cellText(item, k) : QString();
}

void ListView::setSubItem(ListItem item, int k, const QString& text) {
    if (isValid(item) && k >= 1)
        model_->setCellText(item, k, text);
}

QString ListView::smallIcon(ListItem item) const {
    return isValid(item) ? model_->iconOf(item) : QString();
}

void ListView::setSmallIcon(ListItem item, const QString& key) {
    if (isValid(item))
        model_->setIcon(item, key);
}

bool ListView::checked(ListItem item) const {
    return isValid(item) && model_->isChecked(item);
}

void ListView::setChecked(ListItem item, bool on) {
    if (isValid(item))
        model_->setChecked(item, on);
}

// ---- selection ----------------------------------------------------------------

ListView::ListItem ListView::selectedItem() const {
    // settle() first so order matches the rows the selection model refers to.
    model_->settle();
    QModelIndex current = currentIndex();
    // The current row wins when it is selected, so with several rows selected the focused one is
    // reported.
    if (current.isValid() && selectionModel()->isRowSelected(current.row(), QModelIndex()))
        return model_->order[static_cast<std::size_t>(current.row())];
    QModelIndexList rows = selectionModel()->selectedRows();
    if (rows.isEmpty())
        return kNoItem;
    // Otherwise the first row that selectedRows() lists.
    return model_->order[static_cast<std::size_t>(rows.first().row())];
}

void ListView::setSelectedItem(ListItem item, bool keepOthers) {
    // Replacing the selection, or any call in single-selection mode, is handed to the model's
    // selectLater instead of the selection model.
    if (!keepOthers || !multiSelect_) {
        if (isValid(item))
            model_->selectLater(item);
        return;
    }
    QModelIndex index = indexOf(item);
    if (!index.isValid())
        return;
    auto flags = QItemSelectionModel::Rows |
                 (keepOthers && multiSelect_ ? QItemSelectionModel::Select
                                             : QItemSelectionModel::ClearAndSelect);
    // Adds the row to the selection and makes it current.
    selectionModel()->setCurrentIndex(index, flags);
}

bool ListView::isSelected(ListItem item) const {
    QModelIndex index = indexOf(item);
    return index.isValid() && selectionModel()->isRowSelected(index.row(), QModelIndex());
}

void ListView::setSelected(ListItem item, bool on) {
    QModelIndex index = indexOf(item);
    if (!index.isValid())
        return;
    // Selects or deselects the whole row, leaving the current index and other rows untouched.
    selectionModel()->select(index,
                             (on ? QItemSelectionModel::Select : QItemSelectionModel::Deselect) |
                                 QItemSelectionModel::Rows);
}

std::vector<ListView::ListItem> ListView::selectedItems() const {
    model_->settle();
    // Every row of every selection range is collected; sorting and removing duplicates lists each
    // selected row once, in display order.
    std::vector<int> positions;
    for (const QItemSelectionRange& range : selectionModel()->selection())
        for (int r = range.top(); r <= range.bottom(); ++r)
            positions.push_back(r);
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    std::vector<ListItem> items;
    items.reserve(positions.size());
    for (int p : positions)
        items.push_back(model_->order[static_cast<std::size_t>(p)]);
    return items;
}

void ListView::setMultiSelect(bool on) {
    multiSelect_ = on;
    // ExtendedSelection allows Ctrl and Shift clicks for several rows.
    setSelectionMode(on ? QAbstractItemView::ExtendedSelection
                        : QAbstractItemView::SingleSelection);
}

bool ListView::multiSelect() const {
    return multiSelect_;
}

void ListView::ensureVisible(ListItem item) {
    QModelIndex index = indexOf(item);
    if (index.isValid())
        scrollTo(index);
}

// ---- sorting --------------------------------------------------------------------

int ListView::sortKey() const {
    return model_->sortKey;
}

void ListView::setSortKey(int key) {
    // Negative keys and repeats are ignored; a change only marks the model unsorted instead of
    // sorting here.
    if (key < 0 || model_->sortKey == key)
        return;
    model_->sortKey = key;
    model_->markUnsorted();
}

int ListView::sortOrder() const {
    return model_->sortOrder;
}

void ListView::setSortOrder(int order) {
    // Any nonzero order becomes 1, so 2 and -1 both mean 1.
    order = order != 0 ? 1 : 0;
    if (model_->sortOrder == order)
        return;
    model_->sortOrder = order;
    model_->markUnsorted();
}

bool ListView::sorted() const {
    return model_->sorted;
}

void ListView::setSorted(bool on) {
    if (model_->sorted == on)
        return;
    model_->sorted = on;
    model_->markUnsorted();
}

// ---- editing --------------------------------------------------------------------

void ListView::setCheckBoxes(bool on) {
    model_->checkBoxes = on;
    viewport()->update();
}

bool ListView::checkBoxes() const {
    return model_->checkBoxes;
}

void ListView::setLabelEdit(bool on) {
    labelEdit_ = on;
    model_->labelEdit = on;
    // Editing then starts with the platform edit key or a click on the already selected row.
    setEditTriggers(on ? (QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked)
                       : QAbstractItemView::NoEditTriggers);
}

bool ListView::labelEdit() const {
    return labelEdit_;
}

void ListView::startLabelEdit(ListItem item) {
    QModelIndex index = indexOf(item);
    // Nothing happens for an invalid handle, with label editing off, or while an edit is already
    // open.
    if (!index.isValid() || !labelEdit_ || labelEditing())
        return;
    bool cancel = false;
    // A handler may set cancel or remove the row, so both are checked after the signal.
    emit beforeLabelEdit(item, cancel);
    if (cancel || !isValid(item))
        return;
    // Looked up again, as the handler may have moved the row.
    index = indexOf(item);
    scrollTo(index);
    setCurrentIndex(index);
    edit(index);
}

bool ListView::labelEditing() const {
    return state() == QAbstractItemView::EditingState;
}

void ListView::finishLabelEdit() {
    if (!labelEditing())
        return;
    // The editor is committed as Enter would commit it, wherever the focus
    // has gone meanwhile (another window, the tool bar).
    QWidget* editor = QApplication::focusWidget();
    // When focus has left the editor, the first visible child of the viewport is taken to be it.
    if (!editor || !viewport()->isAncestorOf(editor)) {
        editor = nullptr;
        for (QWidget* w : viewport()->findChildren<QWidget*>())
            if (w->isVisible()) {
                editor = w;
                break;
            }
    }
    if (editor) {
        commitData(editor);
        closeEditor(editor, QAbstractItemDelegate::NoHint);
    }
    // Lets the events queued by the commit and close run before the caller goes on.
    QApplication::processEvents();
}

ListView::ListItem ListView::itemAtPoint(const QPoint& point) const {
    // settle() first so the row under the point maps to the right handle.
    model_->settle();
    QModelIndex index = indexAt(point);
    // Points outside any row, or rows beyond order, give kNoItem.
    if (!index.isValid() || static_cast<std::size_t>(index.row()) >= model_->order.size())
        return kNoItem;
    return model_->order[static_cast<std::size_t>(index.row())];
}

bool ListView::onCheckBox(const QPoint& point) const {
    // Without check boxes no point is on one.
    if (!model_->checkBoxes)
        return false;
    QModelIndex index = indexAt(point);
    if (!index.isValid())
        return false;
    // The check box is in the first column, whichever cell was hit.
    index = index.siblingAtColumn(0);
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = visualRect(index);
    option.features |= QStyleOptionViewItem::HasCheckIndicator;
    option.index = index;
    // Asks the current style where it draws the check indicator in that row's first cell, so the
    // hit test follows the style's own layout.
    QRect box = style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, this);
    return box.contains(point);
}

}  // namespace kest::platform
