/*
 * Sorts a list view when a header is clicked: by the column that the header's Tag names, or else
 * by the clicked column. A click on the current sort key flips the order.
 */
#include "platform/ListView.h"
#include "shared/MyGlobal.h"

namespace kest::MyGlobal {

void SortListView(platform::ListView& lv, int index) {
    for (int c = 1; c <= lv.columnCount(); ++c)
        lv.setColumnIcon(c, QString());
    if (index < 1 || index > lv.columnCount())
        return;
    bool ok = false;
    int n = lv.columnTag(index).trimmed().toInt(&ok);
    // A Tag that is no column number sorts by the clicked column itself.
    if (!ok || n < 1 || n > lv.columnCount())
        n = index;
    // sortKey is 0-based and n is 1-based. For example, clicking column 3 whose Tag is "5" flips
    // the order only when sortKey is 4. Otherwise the list sorts ascending on key 4, and the icon
    // goes on column 3.
    if (lv.sortKey() + 1 == n) {
        if (lv.sortOrder() == 0) {
            lv.setSortOrder(1);
            lv.setColumnIcon(index, "SortUp");
        } else {
            lv.setSortOrder(0);
            lv.setColumnIcon(index, "SortDown");
        }
    } else {
        lv.setColumnIcon(index, "SortDown");
        lv.setSortKey(n - 1);
        lv.setSortOrder(0);
    }
    lv.setSorted(true);
}

}  // namespace kest::MyGlobal
