#include "service/Retention.h"

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "service/EventLog.h"
#include "service/KeyCounter.h"
#include "service/NameText.h"
#include "service/Sql.h"
#include "service/Transaction.h"

namespace kest {

Result<std::optional<int64_t>> retentionDays(Connection& db) {
    std::optional<int64_t> days;
    Sql sql(db);
    sql << "SELECT " << quoteIdent("Value") << " FROM " << quoteIdent("Options") << " WHERE lower("
        << quoteIdent("Item") << ") = ";
    sql.value(Value(lower(kRetentionItem)));
    KEST_TRY(sql.query([&](const RowView& row) {
        if (days || row.isNull(0))
            return;
        const std::string text = trim(row.getText(0));
        // An operator's typing: whole days, from 1 to a sane bound.
        if (text.empty() || text.size() > 6 ||
            text.find_first_not_of("0123456789") != std::string::npos)
            return;
        if (const int64_t n = std::stoll(text); n > 0)
            days = n;
    }));
    return days;
}

Result<int64_t> purgeOldEvents(ConnectionPool& pool, std::size_t slice) {
    std::optional<int64_t> days;
    {
        KEST_ASSIGN_OR_RETURN(auto db, pool.acquire());
        KEST_ASSIGN_OR_RETURN(days, retentionDays(*db));
    }
    if (!days)
        return 0;
    const Value before(Date{nowDate().days - static_cast<double>(*days)});
    int64_t removed = 0;
    int64_t after = 0;  // the row id the next slice starts above
    // The slice grows while a transaction stays well under the wait a logon
    // may see, and shrinks when one takes longer: a fixed count is either
    // hundreds of commits on a fast machine or a long wait on a slow one.
    std::size_t size = slice;
    const std::size_t largest = slice * kPurgeSliceGrowth;
    for (;;) {
        const auto started = std::chrono::steady_clock::now();
        KEST_ASSIGN_OR_RETURN(auto db, pool.acquire());
        Connection& c = *db;
        int64_t last = after;
        KEST_ASSIGN_OR_RETURN(
            const int64_t gone, inTransaction<int64_t>(c, [&]() -> Result<int64_t> {
                // The slice by row id, so that each starts where the last ended
                // and rows already removed are not read again. Rows another
                // instance holds are skipped: that instance removes them.
                std::vector<int64_t> rids;
                Sql pick(c);
                pick << "SELECT " << kRid << " FROM " << quoteIdent("Events") << " WHERE " << kRid
                     << " > ";
                pick.value(ridValue(after)) << " AND " << quoteIdent("Date") << " < ";
                pick.value(before) << " ORDER BY " << kRid << " LIMIT " << std::to_string(size)
                                   << (onPostgres(c) ? " FOR UPDATE SKIP LOCKED" : "");
                KEST_TRY(pick.query([&](const RowView& row) { rids.push_back(row.getInt(0)); }));
                if (rids.empty())
                    return int64_t{0};
                last = rids.back();
                Sql del(c);
                del << "DELETE FROM " << quoteIdent("Events") << " WHERE " << kRid;
                if (onPostgres(c)) {
                    // Exactly the rows this instance holds locked.
                    del << " IN (";
                    for (std::size_t i = 0; i < rids.size(); ++i)
                        del << (i == 0 ? "" : ", ") << std::to_string(rids[i]);
                    del << ")";
                } else {
                    // The writer holds the whole database: the range is the slice.
                    del << " > ";
                    del.value(ridValue(after)) << " AND " << kRid << " <= ";
                    del.value(ridValue(last)) << " AND " << quoteIdent("Date") << " < ";
                    del.value(before);
                }
                int64_t changed = 0;
                KEST_TRY(del.execute(&changed));
                return changed;
            }));
        if (last == after)
            break;
        after = last;
        removed += gone;
        const auto took = std::chrono::steady_clock::now() - started;
        if (took < kPurgeSliceTime / 2 && size < largest)
            size *= 2;
        else if (took > kPurgeSliceTime * 2 && size > slice)
            size /= 2;
        // A call waiting for the connection gets it before the next slice:
        // given back and taken again at once, it could be passed over for
        // seconds.
        db = {};
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (removed == 0)
        return 0;
    KEST_ASSIGN_OR_RETURN(auto db, pool.acquire());
    Connection& c = *db;
    const std::string text = std::to_string(removed) + (removed == 1 ? " event" : " events") +
                             " dated before " + formatSortableDate(before.asDate()) +
                             " removed, as the option " + kRetentionItem + " (" +
                             std::to_string(*days) + " days) asks";
    KEST_TRY(prepareKeys(c, "EventID", 1));
    KEST_TRY(inTransaction<Unit>(
        c, [&] { return addEvent(c, "Events purged", kEventEventsPurged, text); }));
    return removed;
}

Every::Every(std::chrono::milliseconds period, std::function<void()> work) {
    thread_ = std::thread([this, period, work = std::move(work)] {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, period, [this] { return stop_; })) {
            lock.unlock();
            work();
            lock.lock();
        }
    });
}

Every::~Every() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

}  // namespace kest
