#include "platform/ListViewModel.h"

#include <QMetaObject>
#include <algorithm>

#include "platform/ListView.h"

namespace kest::platform {

namespace {
const QString kNoText;
}  // namespace

ListViewModel::ListViewModel(ListView* view)
    : keys([this](int handle) -> const QString& {
          return rows[static_cast<std::size_t>(handle)].key;
      }),
      view_(view) {}

int ListViewModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : announced_;
}

int ListViewModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(columns.size());
}

QVariant ListViewModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= announced_)
        return {};
    const Row& row = rows[static_cast<std::size_t>(order[static_cast<std::size_t>(index.row())])];
    const int column = index.column();
    switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
            if (column == 0)
                return row.text;
            if (static_cast<std::size_t>(column) <= row.subs.size())
                return row.subs[static_cast<std::size_t>(column - 1)];
            return QString();
        case Qt::DecorationRole:
            if (column == 0 && images && !row.icon.isEmpty())
                return images->icon(row.icon);
            return {};
        case Qt::CheckStateRole:
            if (column == 0 && checkBoxes)
                return row.checked ? Qt::Checked : Qt::Unchecked;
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
    Row& row = rows[static_cast<std::size_t>(handle)];
    if (role == Qt::CheckStateRole && checkBoxes) {
        row.checked = value.value<Qt::CheckState>() == Qt::Checked;
        emit dataChanged(index, index, {Qt::CheckStateRole});
        emit view_->itemCheck(handle);
        return true;
    }
    if (role == Qt::EditRole && labelEdit) {
        QString text = value.toString();
        bool cancel = false;
        emit view_->afterLabelEdit(handle, text, cancel);
        if (cancel || !row.alive)
            return false;
        row.text = text;
        rowChanged(handle, 0);
        return true;
    }
    return false;
}

QVariant ListViewModel::headerData(int section, Qt::Orientation orientation, int role) const {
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
    if (index.column() == 0) {
        if (checkBoxes)
            f |= Qt::ItemIsUserCheckable;
        if (labelEdit)
            f |= Qt::ItemIsEditable;
    }
    return f;
}

void ListViewModel::schedule() {
    if (scheduled_)
        return;
    scheduled_ = true;
    QMetaObject::invokeMethod(
        this, [this] { settle(); }, Qt::QueuedConnection);
}

void ListViewModel::settle() {
    scheduled_ = false;
    const int total = static_cast<int>(order.size());
    if (announced_ < total) {
        beginInsertRows(QModelIndex(), announced_, total - 1);
        announced_ = total;
        endInsertRows();
    }
    if (dirtyOrder_ && sorted)
        sortNow();
    dirtyOrder_ = false;
    if (pendingCurrent_ >= 0) {
        const auto h = static_cast<std::size_t>(pendingCurrent_);
        pendingCurrent_ = -1;
        if (h < rows.size() && rows[h].alive)
            view_->selectionModel()->setCurrentIndex(
                index(position[h], 0),
                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
}

void ListViewModel::selectLater(int handle) {
    pendingCurrent_ = handle;
    schedule();
}

void ListViewModel::appendColumn(const Column& column) {
    const int at = static_cast<int>(columns.size());
    beginInsertColumns(QModelIndex(), at, at);
    columns.push_back(column);
    endInsertColumns();
}

void ListViewModel::reserve(int count) {
    if (count <= 0)
        return;
    const auto n = static_cast<std::size_t>(count);
    rows.reserve(rows.size() + n);
    position.reserve(position.size() + n);
    order.reserve(order.size() + n);
    keys.reserve(keys.size() + n);
}

int ListViewModel::add(const QString& key, const QString& text, const QString& icon) {
    const int handle = static_cast<int>(rows.size());
    if (!key.isEmpty()) {
        if (!keys.insert(key, handle))
            return ListView::kNoItem;
    }
    rows.push_back(Row{key, text, {}, icon, false, true});
    position.push_back(static_cast<int>(order.size()));
    order.push_back(handle);
    ++alive;
    if (sorted)
        dirtyOrder_ = true;
    schedule();
    return handle;
}

void ListViewModel::clearAll() {
    beginResetModel();
    rows.clear();
    order.clear();
    position.clear();
    keys.clear();
    alive = 0;
    announced_ = 0;
    dirtyOrder_ = false;
    pendingCurrent_ = -1;
    endResetModel();
}

void ListViewModel::removeHandles(const std::vector<int>& handles) {
    settle();
    std::vector<int> positions;
    positions.reserve(handles.size());
    for (int h : handles)
        if (h >= 0 && static_cast<std::size_t>(h) < rows.size() &&
            rows[static_cast<std::size_t>(h)].alive)
            positions.push_back(position[static_cast<std::size_t>(h)]);
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    if (positions.empty())
        return;

    // Contiguous runs, removed from the end so earlier positions hold.
    std::vector<std::pair<int, int>> runs;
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
        for (int p = it->first; p <= it->second; ++p) {
            Row& row = rows[static_cast<std::size_t>(order[static_cast<std::size_t>(p)])];
            if (!row.key.isEmpty())
                keys.remove(row.key);
            row = Row{};
            row.alive = false;
            position[static_cast<std::size_t>(order[static_cast<std::size_t>(p)])] = -1;
            --alive;
        }
        order.erase(order.begin() + it->first, order.begin() + it->second + 1);
        if (!reset) {
            announced_ = static_cast<int>(order.size());
            for (std::size_t p = static_cast<std::size_t>(it->first); p < order.size(); ++p)
                position[static_cast<std::size_t>(order[p])] = static_cast<int>(p);
            endRemoveRows();
        }
    }
    if (reset) {
        for (std::size_t p = 0; p < order.size(); ++p)
            position[static_cast<std::size_t>(order[p])] = static_cast<int>(p);
        announced_ = static_cast<int>(order.size());
        endResetModel();
        if (currentHandle != ListView::kNoItem &&
            rows[static_cast<std::size_t>(currentHandle)].alive)
            view_->setCurrentIndex(index(position[static_cast<std::size_t>(currentHandle)], 0));
    }
}

void ListViewModel::rowChanged(int handle, int column) {
    const int p = position[static_cast<std::size_t>(handle)];
    if (p >= 0 && p < announced_) {
        QModelIndex i = index(p, column);
        emit dataChanged(i, i);
    }
    if (sorted && column == sortKey) {
        dirtyOrder_ = true;
        schedule();
    }
}

void ListViewModel::headerChanged(int column) {
    emit headerDataChanged(Qt::Horizontal, column, column);
}

void ListViewModel::markUnsorted() {
    if (sorted) {
        dirtyOrder_ = true;
        schedule();
    }
}

const QString& ListViewModel::sortText(const Row& row) const {
    if (sortKey <= 0)
        return row.text;
    const auto k = static_cast<std::size_t>(sortKey);
    return k <= row.subs.size() ? row.subs[k - 1] : kNoText;
}

void ListViewModel::sortNow() {
    // Rows not yet announced are announced first, so the layout change
    // covers every row.
    const int total = static_cast<int>(order.size());
    if (announced_ < total) {
        beginInsertRows(QModelIndex(), announced_, total - 1);
        announced_ = total;
        endInsertRows();
    }
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList persistent = persistentIndexList();
    std::vector<int> persistentHandles;
    persistentHandles.reserve(static_cast<std::size_t>(persistent.size()));
    for (const QModelIndex& i : persistent)
        persistentHandles.push_back(order[static_cast<std::size_t>(i.row())]);

    const bool descending = sortOrder != 0;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        const QString& ta = sortText(rows[static_cast<std::size_t>(a)]);
        const QString& tb = sortText(rows[static_cast<std::size_t>(b)]);
        int c = QString::compare(ta, tb, Qt::CaseInsensitive);
        return descending ? c > 0 : c < 0;
    });
    for (std::size_t p = 0; p < order.size(); ++p)
        position[static_cast<std::size_t>(order[p])] = static_cast<int>(p);

    QModelIndexList moved;
    moved.reserve(persistent.size());
    for (qsizetype i = 0; i < persistent.size(); ++i)
        moved.push_back(index(
            position[static_cast<std::size_t>(persistentHandles[static_cast<std::size_t>(i)])],
            persistent[i].column()));
    changePersistentIndexList(persistent, moved);
    dirtyOrder_ = false;
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

}  // namespace kest::platform
