#include "service/LogonThrottle.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>

#include "service/Schema.h"
#include "service/Sql.h"

namespace kest {

namespace {

// Failures removed once every this many on one instance: the table holds
// what `forget` keeps, and the removal costs one statement now and then.
constexpr unsigned kPruneEvery = 256;
// A count never grows past this, however long a flood goes on.
constexpr int32_t kMostFailures = 1'000'000;

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

LogonThrottle::LogonThrottle(Options options, const std::array<unsigned char, 32>& secret)
    : options_(options) {
    static_assert(sizeof hashKey_ == crypto_shorthash_KEYBYTES);
    // Derived from the data source's secret, so that every instance stores a
    // name under the same hash and nobody else can aim at a collision.
    if (sodium_init() < 0 ||
        crypto_generichash(hashKey_.data(), hashKey_.size(),
                           reinterpret_cast<const unsigned char*>("logon throttle"), 14,
                           secret.data(), secret.size()) != 0)
        std::copy_n(secret.begin(), hashKey_.size(), hashKey_.begin());
}

std::string LogonThrottle::key(const std::string& who, const std::string* source) const {
    // The length of the name goes first, so that no name and source run
    // together into another pair.
    std::string text = std::to_string(who.size()) + ":" + who;
    if (source)
        text += "@" + *source;
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                     hashKey_.data());
    char hex[2 * sizeof out + 2];
    for (std::size_t i = 0; i < sizeof out; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", out[i]);
    return std::string(source ? "s" : "n") + std::string(hex, 2 * sizeof out);
}

bool LogonThrottle::delayed(int64_t failures, double last, double now) const {
    if (failures <= options_.failuresBeforeDelay || now - last >= options_.forget.count())
        return false;
    const auto delay =
        std::min(options_.step * (failures - options_.failuresBeforeDelay), options_.max);
    return now < last + std::chrono::duration<double>(delay).count();
}

Result<bool> LogonThrottle::tooSoon(Connection& db, const std::string& who,
                                    const std::string& source) const {
    const std::string name = key(who, nullptr), mine = key(who, &source);
    const double now = nowSeconds();
    Sql sql(db);
    sql << "SELECT " << quoteIdent("Hash") << ", " << quoteIdent("Failures") << ", "
        << quoteIdent("LastFailure") << " FROM " << quoteIdent(kGuessesTable) << " WHERE "
        << quoteIdent("Hash") << " IN (";
    sql.value(Value(name)) << ", ";
    sql.value(Value(mine)) << ")";
    bool nameDelayed = false, mineDelayed = false, mineFailed = false;
    KEST_TRY(sql.query([&](const RowView& row) {
        const int64_t failures = row.getInt(1);
        const double last = row.getDouble(2);
        if (row.getText(0) == mine) {
            mineDelayed = delayed(failures, last, now);
            mineFailed = now - last < options_.forget.count();
        } else {
            nameDelayed = delayed(failures, last, now);
        }
    }));
    return mineDelayed || (nameDelayed && mineFailed);
}

Status LogonThrottle::failed(Connection& db, const std::string& who, const std::string& source) {
    const double now = nowSeconds();
    const std::string table = quoteIdent(kGuessesTable);
    const std::string failures = table + "." + quoteIdent("Failures");
    for (const std::string& hash : {key(who, nullptr), key(who, &source)}) {
        // One row's lock for a moment, outside any transaction: failures for
        // other names never wait for it.
        Sql sql(db);
        sql << "INSERT INTO " << table << " (" << quoteIdent("Hash") << ", "
            << quoteIdent("Failures") << ", " << quoteIdent("LastFailure") << ") VALUES (";
        sql.value(Value(hash)) << ", 1, ";
        sql.value(Value(now)) << ") ON CONFLICT (" << quoteIdent("Hash") << ") DO UPDATE SET "
                              << quoteIdent("Failures") << " = CASE WHEN " << table << "."
                              << quoteIdent("LastFailure") << " < ";
        sql.value(Value(now - static_cast<double>(options_.forget.count())))
            << " THEN 1 WHEN " << failures << " >= ";
        sql.value(Value(kMostFailures)) << " THEN " << failures << " ELSE " << failures
                                        << " + 1 END, " << quoteIdent("LastFailure") << " = ";
        sql.value(Value(now));
        KEST_TRY(sql.execute());
    }
    if (++failuresSincePrune_ % kPruneEvery == 0) {
        Sql sql(db);
        sql << "DELETE FROM " << table << " WHERE " << quoteIdent("LastFailure") << " < ";
        sql.value(Value(now - static_cast<double>(options_.forget.count())));
        KEST_TRY(sql.execute());
    }
    return okStatus();
}

Status LogonThrottle::succeeded(Connection& db, const std::string& who, const std::string& source) {
    // Who else guesses the name still waits for the delay of its own source.
    Sql sql(db);
    sql << "DELETE FROM " << quoteIdent(kGuessesTable) << " WHERE " << quoteIdent("Hash")
        << " IN (";
    sql.value(Value(key(who, nullptr))) << ", ";
    sql.value(Value(key(who, &source))) << ")";
    return sql.execute();
}

}  // namespace kest
