/*
 * Keeps the rows of a ListView in per-handle arrays (flags, icon numbers, text columns, display
 * position, place) and shows them through `order`, the display sequence of the shown handles, with
 * `position` mapping each handle back to its display row, or -1 while a find text hides it.
 * Additions are stored at once but reach the view later: a queued settle() announces the new rows,
 * sorts when Sorted is on, and applies a pending current row. A find text moves unmatched handles
 * from `order` into `hidden_`, and `place_` records each row's place in the full list so that
 * inPlace() can merge them back. Removal settles first, so that the announced rows and `order`
 * agree before rows leave in contiguous runs.
 */
#include "platform/ListViewModel.h"

#include <QItemSelectionModel>
#include <QMetaObject>
#include <algorithm>
#include <stdexcept>

#include "platform/ListView.h"

namespace kest::platform {

ListViewModel::ListViewModel(ListView* view) : view_(view) {}

int ListViewModel::rowCount(const QModelIndex& parent) const {
    // The view sees only `announced_` rows, not `order.size()`. Rows added since the last settle
    // stay unknown to it until announce(), so data() and setData() also refuse any row at or past
    // that count.
    return parent.isValid() ? 0 : announced_;
}

int ListViewModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(columns.size());
}

QVariant ListViewModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= announced_)
        return {};
    // `order` turns the view's row into a handle, and every per-row array is read by that handle.
    const int handle = order[static_cast<std::size_t>(index.row())];
    const int column = index.column();
    switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
            return cellText(handle, column);
        case Qt::DecorationRole: {
            // Icon number 0 stands for no icon, the number iconNumber() gives for an empty key.
            const uint16_t icon = icons_[static_cast<std::size_t>(handle)];
            if (column == 0 && images && icon != 0)
                return images->icon(iconKeys_[icon]);
            return {};
        }
        case Qt::CheckStateRole:
            if (column == 0 && checkBoxes)
                return isChecked(handle) ? Qt::Checked : Qt::Unchecked;
            return {};
        case Qt::TextAlignmentRole:
            if (static_cast<std::size_t>(column) < columns.size())
                return QVariant::fromValue(columns[static_cast<std::size_t>(column)].alignment |
                                           Qt::AlignVCenter);
            return {};
        default:
            return {};
    }
}

bool ListViewModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || index.column() != 0 || index.row() >= announced_)
        return false;
    const int handle = order[static_cast<std::size_t>(index.row())];
    if (role == Qt::CheckStateRole && checkBoxes) {
        // The check bit is stored before itemCheck is raised, so handlers already read the new
        // state.
        setChecked(handle, value.value<Qt::CheckState>() == Qt::Checked);
        emit view_->itemCheck(handle);
        return true;
    }
    if (role == Qt::EditRole && labelEdit) {
        QString text = value.toString();
        bool cancel = false;
        emit view_->afterLabelEdit(handle, text, cancel);
        // A handler of afterLabelEdit may cancel the edit or remove the row. The isAlive() check
        // keeps the text from being written to a handle that is already gone.
        if (cancel || !isAlive(handle))
            return false;
        setCellText(handle, 0, text);
        return true;
    }
    return false;
}

QVariant ListViewModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Only the horizontal header has data, and its sections are 0-based column indexes.
    if (orientation != Qt::Horizontal || section < 0 ||
        static_cast<std::size_t>(section) >= columns.size())
        return {};
    const Column& c = columns[static_cast<std::size_t>(section)];
    switch (role) {
        case Qt::DisplayRole:
            return c.text;
        case Qt::DecorationRole:
            if (images && !c.icon.isEmpty())
                return images->icon(c.icon);
            return {};
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(c.alignment | Qt::AlignVCenter);
        default:
            return {};
    }
}

Qt::ItemFlags ListViewModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    // Only the first column, the main text, can carry a check box or be edited.
    if (index.column() == 0) {
        if (checkBoxes)
            f |= Qt::ItemIsUserCheckable;
        if (labelEdit)
            f |= Qt::ItemIsEditable;
    }
    return f;
}

// ---- rows by handle ---------------------------------------------------------------

bool ListViewModel::isAlive(int handle) const {
    // Removal zeroes a handle's flags but keeps its slot, and add() takes `flags_.size()` as the
    // new handle. So handles are not reused until clearAll() empties the arrays.
    return handle >= 0 && static_cast<std::size_t>(handle) < flags_.size() &&
           (flags_[static_cast<std::size_t>(handle)] & kAlive) != 0;
}

QString ListViewModel::cellText(int handle, int column) const {
    // A column with no storage yet reads as empty text.
    if (column < 0 || static_cast<std::size_t>(column) >= cells_.size())
        return QString();
    return cells_[static_cast<std::size_t>(column)].text(static_cast<std::size_t>(handle));
}

void ListViewModel::setCellText(int handle, int column, const QString& text) {
    const auto c = static_cast<std::size_t>(column);
    if (c >= cells_.size()) {
        // An empty text for a column with no storage changes nothing, so a sub-item that is never
        // set costs no column.
        if (text.isEmpty())
            return;
        cells_.resize(c + 1);
    }
    cells_[c].set(static_cast<std::size_t>(handle), text);
    rowChanged(handle, column);
}

QString ListViewModel::iconOf(int handle) const {
    return iconKeys_[icons_[static_cast<std::size_t>(handle)]];
}

// Interns the key by linear search, so each row holds a 16-bit number instead of a string. An
// empty key maps to 0, a known key to its index, and a new key is appended, with a length_error
// once the table is full.
uint16_t ListViewModel::iconNumber(const QString& key) {
    if (key.isEmpty())
        return 0;
    auto it = std::find(iconKeys_.begin(), iconKeys_.end(), key);
    if (it != iconKeys_.end())
        return static_cast<uint16_t>(it - iconKeys_.begin());
    if (iconKeys_.size() > UINT16_MAX)
        throw std::length_error("a list uses more than 65535 icon keys");
    iconKeys_.push_back(key);
    return static_cast<uint16_t>(iconKeys_.size() - 1);
}

void ListViewModel::setIcon(int handle, const QString& key) {
    icons_[static_cast<std::size_t>(handle)] = iconNumber(key);
    rowChanged(handle, -1);
}

bool ListViewModel::isChecked(int handle) const {
    return (flags_[static_cast<std::size_t>(handle)] & kChecked) != 0;
}

void ListViewModel::setChecked(int handle, bool on) {
    auto& f = flags_[static_cast<std::size_t>(handle)];
    // Only the kChecked bit changes, so kAlive and the other flags remain.
    f = static_cast<uint8_t>(on ? (f | kChecked) : (f & ~kChecked));
    rowChanged(handle, 0);
}

// ---- filling and removing ---------------------------------------------------------

void ListViewModel::schedule() {
    // Many changes in one turn of the event loop post a single settle(). The queued call runs only
    // after control returns to the event loop.
    if (scheduled_)
        return;
    scheduled_ = true;
    QMetaObject::invokeMethod(
        this, [this] { settle(); }, Qt::QueuedConnection);
}

void ListViewModel::announce() {
    // Rows added under a find text are judged once their fill is done,
    // which is when they are first announced.
    if (!findKey_.empty() && static_cast<std::size_t>(announced_) < order.size())
        hideUnmatched(static_cast<std::size_t>(announced_));
    // This total is taken after hideUnmatched(), so rows just hidden are not announced.
    const int total = static_cast<int>(order.size());
    if (announced_ == 0 && total > 1) {
        // The view takes its row height from the first row. Announcing that
        // row alone first lets it do so while it knows one row, not after it
        // has made a section of its own for each of a million.
        beginInsertRows(QModelIndex(), 0, 0);
        announced_ = 1;
        endInsertRows();
    }
    // The rest go in one insert. When only one row was pending, the block above is skipped and
    // that row is announced here.
    if (announced_ < total) {
        beginInsertRows(QModelIndex(), announced_, total - 1);
        announced_ = total;
        endInsertRows();
        emit view_->rowsChanged();
    }
}

void ListViewModel::settle() {
    scheduled_ = false;
    announce();
    // Sorting comes after announcing, and the pending current row is applied after sorting, so it
    // is looked up at its final display position.
    if (sorted)
        sortNow();
    if (pendingCurrent_ >= 0) {
        const int h = pendingCurrent_;
        pendingCurrent_ = -1;
        if (isAlive(h))
            view_->selectionModel()->setCurrentIndex(
                index(position[static_cast<std::size_t>(h)], 0),
                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
}

void ListViewModel::selectLater(int handle) {
    // Only the last handle asked for is kept.
    pendingCurrent_ = handle;
    schedule();
}

void ListViewModel::appendColumn(const Column& column) {
    const int at = static_cast<int>(columns.size());
    beginInsertColumns(QModelIndex(), at, at);
    columns.push_back(column);
    endInsertColumns();
    // setCellText() may already have grown `cells_` past the headers, so storage is only ever
    // grown here.
    if (cells_.size() < columns.size())
        cells_.resize(columns.size());
}

void ListViewModel::reserve(int count) {
    if (count <= 0)
        return;
    const std::size_t n = flags_.size() + static_cast<std::size_t>(count);
    position.reserve(n);
    place_.reserve(n);
    // Removed handles keep their slots in the per-handle arrays but not in `order`, so `order` is
    // sized from its own length.
    order.reserve(order.size() + static_cast<std::size_t>(count));
    icons_.reserve(n);
    flags_.reserve(n);
    keys.reserve(n);
    for (TextColumn& column : cells_)
        column.reserveRows(n);
}

int ListViewModel::add(const QString& key, const QString& text, const QString& icon) {
    const int handle = static_cast<int>(flags_.size());
    // A duplicate key is refused before anything is pushed, so every per-handle array stays the
    // same length.
    if (!keys.insert(key, handle))
        return ListView::kNoItem;
    // The row starts at the end of the display order and gets the next place in the full list.
    position.push_back(static_cast<int>(order.size()));
    place_.push_back(nextPlace_++);
    order.push_back(handle);
    icons_.push_back(iconNumber(icon));
    flags_.push_back(kAlive);
    if (cells_.empty())
        cells_.resize(1);
    cells_[0].set(static_cast<std::size_t>(handle), text);
    ++alive;
    ranksValid_ = false;
    // Passing `orderKey_` makes rowChanged() treat the new row as a changed cell of the sort
    // column. A sorted list then re-places it on settle, while an unsorted one stops counting as
    // ordered by that column.
    rowChanged(handle, orderKey_);
    schedule();
    return handle;
}

void ListViewModel::clearAll() {
    beginResetModel();
    for (TextColumn& column : cells_)
        column.clear();
    icons_ = {};
    flags_ = {};
    order = {};
    position = {};
    hidden_ = {};
    place_ = {};
    // Places and handles both restart from 0, and any pending current row is dropped along with
    // its handle.
    nextPlace_ = 0;
    keys.clear();
    ranks_.clear();
    ranksValid_ = false;
    orderSorted_ = false;
    pendingPlace_.clear();
    alive = 0;
    announced_ = 0;
    pendingCurrent_ = -1;
    endResetModel();
    emit view_->rowsChanged();
}

void ListViewModel::removeHandles(const std::vector<int>& handles) {
    // Settling first announces every added row, so `order` and `announced_` agree before any
    // beginRemoveRows positions are computed.
    settle();
    auto forget = [this](int h) {
        keys.remove(h);
        for (TextColumn& column : cells_)
            column.erase(static_cast<std::size_t>(h));
        icons_[static_cast<std::size_t>(h)] = 0;
        flags_[static_cast<std::size_t>(h)] = 0;
        position[static_cast<std::size_t>(h)] = -1;
        --alive;
    };
    std::vector<int> positions;
    positions.reserve(handles.size());
    bool hiddenGone = false;
    for (int h : handles) {
        if (!isAlive(h))
            continue;
        if (const int p = position[static_cast<std::size_t>(h)]; p >= 0) {
            positions.push_back(p);
        } else {
            // A hidden row is not in the view, so it is forgotten without any model signal and
            // purged from `hidden_` below.
            forget(h);
            hiddenGone = true;
        }
    }
    if (hiddenGone)
        std::erase_if(hidden_, [this](int h) { return !isAlive(h); });
    std::sort(positions.begin(), positions.end());
    // Duplicate handles give the same position, and these are merged. A repeated hidden handle is
    // already dead on its second visit and is skipped.
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    if (positions.empty()) {
        if (hiddenGone)
            emit view_->rowsChanged();
        return;
    }

    // Contiguous runs, removed from the end so earlier positions hold.
    std::vector<std::pair<int, int>> runs;
    // Sorted positions fold into runs; for example 2, 3, 4, 8 give (2,4) and (8,8), and (8,8) is
    // removed first.
    for (int p : positions) {
        if (!runs.empty() && runs.back().second + 1 == p)
            runs.back().second = p;
        else
            runs.emplace_back(p, p);
    }
    // Many scattered runs are cheaper to announce as one reset than one by
    // one; the view's current row is put back afterwards when it survives.
    const bool reset = runs.size() > 64;
    int currentHandle = ListView::kNoItem;
    if (reset) {
        QModelIndex current = view_->currentIndex();
        if (current.isValid())
            currentHandle = order[static_cast<std::size_t>(current.row())];
        beginResetModel();
    }
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        if (!reset)
            beginRemoveRows(QModelIndex(), it->first, it->second);
        for (int p = it->first; p <= it->second; ++p)
            forget(order[static_cast<std::size_t>(p)]);
        order.erase(order.begin() + it->first, order.begin() + it->second + 1);
        if (!reset) {
            // `announced_` follows `order` before endRemoveRows so that rowCount() already gives
            // the smaller count. Renumbering starts at the run, because rows before it keep their
            // positions.
            announced_ = static_cast<int>(order.size());
            renumber(static_cast<std::size_t>(it->first));
            endRemoveRows();
        }
    }
    if (reset) {
        renumber();
        announced_ = static_cast<int>(order.size());
        endResetModel();
        // The current row was remembered by handle and is put back at its new position, when it
        // survived.
        if (isAlive(currentHandle))
            view_->setCurrentIndex(index(position[static_cast<std::size_t>(currentHandle)], 0));
    }
    emit view_->rowsChanged();
}

void ListViewModel::rowChanged(int handle, int column) {
    const int p = position[static_cast<std::size_t>(handle)];
    if (p >= 0 && p < announced_) {
        // Column -1, which icon changes use, refreshes the first column. Rows that are hidden or
        // not yet announced raise no dataChanged.
        QModelIndex i = index(p, std::max(column, 0));
        emit dataChanged(i, i);
    }
    if (column == rankedKey_)
        ranksValid_ = false;
    if (!orderSorted_ || column != orderKey_)
        return;
    // A sorted list re-places the row when it settles; an unsorted one
    // stays as it is, so its order no longer follows the column.
    if (sorted && pendingPlace_.size() < kMostPlacedAlone) {
        pendingPlace_.push_back(handle);
        schedule();
    } else {
        orderSorted_ = false;
        pendingPlace_.clear();
        if (sorted)
            schedule();
    }
}

void ListViewModel::headerChanged(int column) {
    emit headerDataChanged(Qt::Horizontal, column, column);
}

void ListViewModel::markUnsorted() {
    // Only a sorted list needs the settle that re-sorts it.
    if (sorted)
        schedule();
}

void ListViewModel::renumber(std::size_t from) {
    // Each handle from display row `from` onward is given its index in `order`.
    for (std::size_t p = from; p < order.size(); ++p)
        position[static_cast<std::size_t>(order[p])] = static_cast<int>(p);
}

// ---- finding ------------------------------------------------------------------------

namespace {

char lowerAscii(char c) {
    // Only A to Z are lowered, and every other byte passes through unchanged.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Looks for the ASCII `key` in `cell`, lowering the cell's capitals, and
// gives up at the first byte beyond ASCII: letters there may fold to ASCII
// ones (KELVIN SIGN to "k", long s to "s"), so such a cell is folded whole.
enum class AsciiSearch { Found, Missing, Fold };
// `key` must be non-empty and already lowered. For example, cell "Hello" and key "ll" match at i =
// 2. A byte above ASCII met inside a candidate mismatches, and the outer loop then reaches it and
// returns Fold.
AsciiSearch searchAscii(std::string_view cell, std::string_view key) {
    const std::size_t n = cell.size();
    const std::size_t m = key.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = cell[i];
        if (static_cast<unsigned char>(c) >= 0x80)
            return AsciiSearch::Fold;
        if (lowerAscii(c) != key[0] || n - i < m)
            continue;
        std::size_t k = 1;
        while (k < m && lowerAscii(cell[i + k]) == key[k])
            ++k;
        if (k == m)
            return AsciiSearch::Found;
    }
    return AsciiSearch::Missing;
}

}  // namespace

bool ListViewModel::matchesFind(int handle, std::string& scratch) const {
    // The find text is folded as sort keys are. An ASCII one is looked for
    // in the stored bytes of an ASCII cell directly, lowering capitals on the
    // way, so the common case makes no copy of a cell; other cells are folded.
    const bool asciiKey = isAscii(findKey_);
    // Only the columns chosen in setFind() are searched, and columns with no storage are skipped.
    for (int c : findColumns_) {
        if (static_cast<std::size_t>(c) >= cells_.size())
            continue;
        const std::string_view cell =
            cells_[static_cast<std::size_t>(c)].utf8(static_cast<std::size_t>(handle));
        if (asciiKey) {
            const AsciiSearch found = searchAscii(cell, findKey_);
            if (found == AsciiSearch::Found)
                return true;
            if (found == AsciiSearch::Missing)
                continue;
        }
        // `scratch` is reused across rows and columns, so that folding does not allocate for each
        // cell.
        scratch.clear();
        appendSortKey(cell, scratch);
        if (scratch.find(findKey_) != std::string::npos)
            return true;
    }
    return false;
}

void ListViewModel::hideUnmatched(std::size_t from) {
    // Before the first row is hidden, places are renumbered from the current display order, so
    // hidden rows return to where that order had them.
    if (hidden_.empty())
        numberPlaces();
    std::string scratch;
    std::size_t kept = from;
    for (std::size_t p = from; p < order.size(); ++p) {
        const int h = order[p];
        if (matchesFind(h, scratch)) {
            // Kept rows are compacted in place, and rows before `from` are left untouched.
            order[kept++] = h;
        } else {
            hidden_.push_back(h);
            position[static_cast<std::size_t>(h)] = -1;
        }
    }
    order.resize(kept);
    renumber(from);
}

void ListViewModel::numberPlaces() {
    for (std::size_t p = 0; p < order.size(); ++p)
        place_[static_cast<std::size_t>(order[p])] = static_cast<uint32_t>(p);
    // Places now match display positions, and any new row gets the next place after them.
    nextPlace_ = static_cast<uint32_t>(order.size());
}

std::vector<int> ListViewModel::inPlace() const {
    if (hidden_.empty())
        return order;
    // Rows are merged by place. For example, `order` [5,7] and `hidden_` [6] with places 0, 2 and
    // 1 give [5,6,7]. Gaps left by removed rows are erased.
    std::vector<int> byPlace(nextPlace_, ListView::kNoItem);
    for (const std::vector<int>* rows : {&order, &hidden_})
        for (int h : *rows)
            byPlace[place_[static_cast<std::size_t>(h)]] = h;
    std::erase(byPlace, ListView::kNoItem);
    return byPlace;
}

void ListViewModel::withHidden(const std::function<void()>& reorder) {
    if (hidden_.empty()) {
        reorder();
        return;
    }
    // Hidden rows are tagged, brought back into `order` at their places, and reordered along with
    // the shown rows. They are then split out again, so they come back later in the new order.
    for (int h : hidden_)
        flags_[static_cast<std::size_t>(h)] |= kHidden;
    order = inPlace();
    hidden_.clear();
    reorder();
    // Places are renumbered from the reordered full list before the hidden rows are taken out.
    numberPlaces();
    std::size_t kept = 0;
    for (std::size_t p = 0; p < order.size(); ++p) {
        const int h = order[p];
        auto& f = flags_[static_cast<std::size_t>(h)];
        if (f & kHidden) {
            f &= static_cast<uint8_t>(~kHidden);
            hidden_.push_back(h);
            position[static_cast<std::size_t>(h)] = -1;
        } else {
            order[kept++] = h;
        }
    }
    order.resize(kept);
    renumber();
}

void ListViewModel::setFind(const QString& text, const std::vector<int>& searchColumns) {
    // Settling first puts pending rows in `order`, so they are filtered with the rest.
    settle();
    std::string key;
    appendSortKey(text.toUtf8().toStdString(), key);
    if (key == findKey_ && searchColumns == findColumns_) {
        // A text that folds to the same key over the same columns changes only the stored text and
        // moves no rows.
        findText_ = text;
        return;
    }
    // When the new key contains the old one, for example "ab" becoming "abc", any row hidden by
    // the old key also fails the new one, so only the shown rows need testing.
    const bool narrowing = !findKey_.empty() && searchColumns == findColumns_ &&
                           key.find(findKey_) != std::string::npos;

    // The selected rows that stay shown stay selected, and so does the
    // current row.
    std::vector<int> selected;
    // The selection and current row are taken as handles before the reset, because the reset drops
    // them and rows change position.
    for (const QModelIndex& i : view_->selectionModel()->selectedRows())
        selected.push_back(order[static_cast<std::size_t>(i.row())]);
    const QModelIndex current = view_->currentIndex();
    const int currentHandle =
        current.isValid() ? order[static_cast<std::size_t>(current.row())] : ListView::kNoItem;

    beginResetModel();
    findText_ = text;
    findKey_ = std::move(key);
    findColumns_ = searchColumns;
    if (!narrowing && !hidden_.empty()) {
        // Rows come back to their places among the shown ones; whatever
        // sorted the list sorted them along.
        order = inPlace();
        hidden_.clear();
        renumber();
    }
    if (!findKey_.empty())
        hideUnmatched(0);
    announced_ = static_cast<int>(order.size());
    endResetModel();
    // Only a list whose order no longer follows the sort column is sorted again.
    if (sorted && !orderSorted_)
        sortNow();

    QItemSelection keep;
    for (int h : selected)
        if (const int p = position[static_cast<std::size_t>(h)]; p >= 0)
            keep.select(index(p, 0), index(p, std::max(0, static_cast<int>(columns.size()) - 1)));
    view_->selectionModel()->select(keep, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    if (isAlive(currentHandle) && position[static_cast<std::size_t>(currentHandle)] >= 0)
        view_->selectionModel()->setCurrentIndex(
            index(position[static_cast<std::size_t>(currentHandle)], 0),
            QItemSelectionModel::NoUpdate);
}

}  // namespace kest::platform
