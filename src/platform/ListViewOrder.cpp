#include <QItemSelectionModel>
#include <algorithm>
#include <functional>

#include "platform/ListView.h"
#include "platform/ListViewModel.h"

// The order of a list's rows: sorting, reversing and re-placing the rows that
// changed, keeping the selection on its rows.

namespace kest::platform {

// ---- sorting ------------------------------------------------------------------------

void ListViewModel::sortNow() {
    if (orderSorted_ && orderKey_ == sortKey) {
        if (orderDirection_ == sortOrder && (pendingPlace_.empty() || placePending()))
            return;
        // The same column the other way round: the rows reverse, and only
        // runs of equal texts turn back so that ties keep their order.
        if (orderDirection_ != sortOrder && pendingPlace_.empty() && ranksValid_ &&
            rankedKey_ == sortKey) {
            relayout([this] { withHidden([this] { reverseKeepingTies(); }); });
            orderDirection_ = sortOrder;
            return;
        }
    }
    const auto column = static_cast<std::size_t>(sortKey);
    if (!ranksValid_ || rankedKey_ != sortKey) {
        static const TextColumn kEmpty;
        // Hidden rows are ranked too: they are sorted along.
        const TextColumn& texts = column < cells_.size() ? cells_[column] : kEmpty;
        if (hidden_.empty())
            ranks_.build(texts, order);
        else
            ranks_.build(texts, inPlace());
        rankedKey_ = sortKey;
        ranksValid_ = true;
    }
    relayout([this] { withHidden([this] { sortByRanks(); }); });
    orderSorted_ = true;
    orderKey_ = sortKey;
    orderDirection_ = sortOrder;
    pendingPlace_.clear();
}

void ListViewModel::relayout(const std::function<void()>& reorder) {
    // Rows not yet announced are announced first, so the layout change
    // covers every row.
    announce();
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList persistent = persistentIndexList();
    std::vector<int> persistentHandles;
    persistentHandles.reserve(static_cast<std::size_t>(persistent.size()));
    for (const QModelIndex& i : persistent)
        persistentHandles.push_back(order[static_cast<std::size_t>(i.row())]);

    reorder();

    QModelIndexList moved;
    moved.reserve(persistent.size());
    for (qsizetype i = 0; i < persistent.size(); ++i)
        moved.push_back(index(
            position[static_cast<std::size_t>(persistentHandles[static_cast<std::size_t>(i)])],
            persistent[i].column()));
    changePersistentIndexList(persistent, moved);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// A counting sort by rank over the present order: stable, so rows with
// equal texts keep the order they had, and linear in the rows.
void ListViewModel::sortByRanks() {
    const uint32_t distinct = ranks_.distinct();
    const bool descending = sortOrder != 0;
    auto slot = [&](int h) -> std::size_t {
        const uint32_t r = ranks_.rank(h);
        return descending ? distinct - 1 - r : r;
    };
    std::vector<uint32_t> starts(static_cast<std::size_t>(distinct) + 1, 0);
    for (int h : order)
        ++starts[slot(h) + 1];
    for (std::size_t r = 1; r < starts.size(); ++r)
        starts[r] += starts[r - 1];
    std::vector<int> sortedOrder(order.size());
    for (int h : order)
        sortedOrder[starts[slot(h)]++] = h;
    order = std::move(sortedOrder);
    renumber();
}

void ListViewModel::reverseKeepingTies() {
    std::reverse(order.begin(), order.end());
    for (auto run = order.begin(); run != order.end();) {
        const uint32_t r = ranks_.rank(*run);
        auto end = std::find_if(run + 1, order.end(), [&](int h) { return ranks_.rank(h) != r; });
        std::reverse(run, end);
        run = end;
    }
    renumber();
}

// Re-places the rows added or changed since the last sort, each by a binary
// search among the others, which are still in order. Ties are broken by the
// position each row had, as the stable sort would. False when there are too
// many for that to pay.
bool ListViewModel::placePending() {
    // Hidden rows are out of the order the search runs on: the sort of
    // every row places them too.
    if (!hidden_.empty())
        return false;
    std::vector<int> placing;
    for (int h : pendingPlace_)
        if (isAlive(h) && position[static_cast<std::size_t>(h)] >= 0)  // hidden rows stay out
            placing.push_back(h);
    pendingPlace_.clear();
    std::sort(placing.begin(), placing.end());
    placing.erase(std::unique(placing.begin(), placing.end()), placing.end());
    if (placing.size() > kMostPlacedAlone)
        return false;
    if (placing.empty())
        return true;
    const auto column = static_cast<std::size_t>(orderKey_);
    auto sortKeyOf = [&](int h, std::string& key) {
        key.clear();
        if (column < cells_.size())
            appendSortKey(cells_[column].utf8(static_cast<std::size_t>(h)), key);
    };
    relayout([&] {
        for (int h : placing)
            flags_[static_cast<std::size_t>(h)] |= kPlacing;
        std::erase_if(order,
                      [&](int h) { return (flags_[static_cast<std::size_t>(h)] & kPlacing) != 0; });
        const bool descending = orderDirection_ != 0;
        std::string key, other;
        for (int h : placing) {
            flags_[static_cast<std::size_t>(h)] &= static_cast<uint8_t>(~kPlacing);
            sortKeyOf(h, key);
            const int was = position[static_cast<std::size_t>(h)];
            auto at = std::partition_point(order.begin(), order.end(), [&](int o) {
                sortKeyOf(o, other);
                const int c = other.compare(key);
                return (descending ? c > 0 : c < 0) ||
                       (c == 0 && position[static_cast<std::size_t>(o)] < was);
            });
            order.insert(at, h);
        }
        renumber();
    });
    return true;
}

}  // namespace kest::platform
