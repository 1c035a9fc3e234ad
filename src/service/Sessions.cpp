/*
 * Keeps logon sessions as rows of the sessions table, keyed by a hash of the ticket so the ticket
 * itself is never written. A ticket is the data-source name, a slash and 64 hex digits from 32
 * random bytes. openSession inserts a row, and liveSession reads a session joined with its user in
 * one statement, drops it once idle too long and refreshes LastUsed at most once a minute.
 * findSession and requireAdministrator both go through liveSession; requireAdministrator also
 * checks the ticket's data source, the restriction, the user row, the account state and Security
 * 8.
 */
#include "service/Sessions.h"

#include <sodium.h>

#include <stdexcept>

#include "service/Errors.h"
#include "service/NameText.h"
#include "service/Schema.h"
#include "service/Sql.h"

namespace kest {

namespace {

// A session's LastUsed is rewritten at most this often, so that a busy client
// does not cost a write per call.
constexpr double kLastUsedGranularity = 60.0;  // seconds

// Seconds since the Unix epoch as a double: the unit stored in LastUsed and compared against the
// idle limit's second count.
double unixNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Two lower-case digits per byte, high nibble first: the byte 0xA7 gives "a7".
std::string toHex(const unsigned char* bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

// The static is set once, thread-safely, on first call; sodium_init returns 1 when already
// initialised, which also counts as ready. If it failed, every later call throws again.
void initSodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw std::runtime_error("the cryptographic library could not be initialised");
}

// The random part is hex and holds no slash, so ticketDsn, which cuts at the last slash, gives
// back a dsn even if it contains slashes.
std::string newTicket(const std::string& dsn) {
    initSodium();
    unsigned char random[32];
    randombytes_buf(random, sizeof random);
    return dsn + "/" + toHex(random, sizeof random);
}

// Unkeyed generic hash at its default length, giving 64 hex digits; this is what the Ticket column
// holds and what every lookup compares.
std::string ticketHash(const std::string& ticket) {
    initSodium();
    unsigned char digest[crypto_generichash_BYTES];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(ticket.data()),
                       ticket.size(), nullptr, 0);
    return toHex(digest, sizeof digest);
}

Status dropSession(Connection& db, const std::string& hash) {
    Sql sql(db);
    sql << "DELETE FROM " << quoteIdent(kSessionsTable) << " WHERE " << quoteIdent("Ticket")
        << " = ";
    sql.value(Value(hash));
    return sql.execute();
}

}  // namespace

// "a/b/ff" gives "a/b"; a leading slash means an empty name and is treated like no slash at all.
std::string ticketDsn(const std::string& ticket) {
    auto slash = ticket.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return {};
    return ticket.substr(0, slash);
}

// The clear ticket goes only to the caller; the row gets its hash and a LastUsed of now.
Result<std::string> openSession(Connection& db, const std::string& dsn, int32_t userId,
                                bool restricted) {
    std::string ticket = newTicket(dsn);
    Sql sql(db);
    sql << "INSERT INTO " << quoteIdent(kSessionsTable) << " (" << quoteIdent("Ticket") << ", "
        << quoteIdent("UserID") << ", " << quoteIdent("Restricted") << ", "
        << quoteIdent("LastUsed") << ") VALUES (";
    sql.value(Value(ticketHash(ticket))) << ", ";
    sql.value(Value(userId)) << ", ";
    sql.value(Value(int32_t{restricted ? 1 : 0})) << ", ";
    sql.value(Value(unixNow())) << ")";
    KEST_TRY(sql.execute());
    return ticket;
}

// With an idle limit of 8 hours the cutoff is now minus 28800 seconds.
Status purgeSessions(Connection& db, std::chrono::seconds idle) {
    Sql sql(db);
    sql << "DELETE FROM " << quoteIdent(kSessionsTable) << " WHERE " << quoteIdent("LastUsed")
        << " < ";
    sql.value(Value(unixNow() - static_cast<double>(idle.count())));
    return sql.execute();
}

// Affects every session of the user at once, not only the one that changed the password.
Status liftRestriction(Connection& db, int32_t userId) {
    Sql sql(db);
    sql << "UPDATE " << quoteIdent(kSessionsTable) << " SET " << quoteIdent("Restricted") << " = ";
    sql.value(Value(int32_t{0})) << " WHERE " << quoteIdent("UserID") << " = ";
    sql.value(Value(userId));
    return sql.execute();
}

namespace {

struct SessionAndUser {
    Session session;
    std::optional<UserRow> user;
};

// The live session of a ticket with its user, read in one statement: every
// administrative call starts here.
Result<std::optional<SessionAndUser>> liveSession(Connection& db, const std::string& dsName,
                                                  const std::string& ticket,
                                                  std::chrono::seconds idle) {
    std::optional<SessionAndUser> none;
    if (ticket.empty() || !equalNoCase(ticketDsn(ticket), dsName))
        return none;
    SessionAndUser found;
    Session& s = found.session;
    s.hash = ticketHash(ticket);
    std::optional<double> lastUsed;
    Sql sql(db);
    sql << "SELECT s." << quoteIdent("UserID") << ", s." << quoteIdent("Restricted") << ", s."
        << quoteIdent("LastUsed") << ", ";
    userColumns(sql, "u");
    sql << " FROM " << quoteIdent(kSessionsTable) << " s LEFT JOIN " << quoteIdent("Users")
        << " u ON u." << quoteIdent("UserID") << " = s." << quoteIdent("UserID") << " WHERE s."
        << quoteIdent("Ticket") << " = ";
    // The callback keeps only the first row, and the ordering on the user's row id makes that
    // choice the same on every call.
    sql.value(Value(s.hash)) << " ORDER BY u." << kRid;
    KEST_TRY(sql.query([&](const RowView& row) {
        if (lastUsed)
            return;
        // A null LastUsed reads as 0.0, so such a session looks idle since the epoch and is
        // dropped below.
        s.userId = row.isNull(0) ? 0 : static_cast<int32_t>(row.getInt(0));
        s.restricted = !row.isNull(1) && row.getInt(1) != 0;
        lastUsed = row.isNull(2) ? 0.0 : row.getDouble(2);
        // Through the LEFT JOIN a session whose user row is gone still yields a row, with nulls
        // from column 3 on, and then no user is set.
        if (!row.isNull(3))
            found.user = readUser(row, 3);
    }));
    // No row means the hash matched no stored session.
    if (!lastUsed)
        return none;
    double now = unixNow();
    // With an 8-hour limit, a session last used 30000 seconds ago is deleted and reported as none.
    if (now - *lastUsed > static_cast<double>(idle.count())) {
        KEST_TRY(dropSession(db, s.hash));
        return none;
    }
    // Last used 59 seconds ago causes no write; 60 seconds or more rewrites LastUsed with now.
    if (now - *lastUsed >= kLastUsedGranularity) {
        Sql touch(db);
        touch << "UPDATE " << quoteIdent(kSessionsTable) << " SET " << quoteIdent("LastUsed")
              << " = ";
        touch.value(Value(now)) << " WHERE " << quoteIdent("Ticket") << " = ";
        touch.value(Value(s.hash));
        KEST_TRY(touch.execute());
    }
    return std::optional<SessionAndUser>(std::move(found));
}

}  // namespace

Result<std::optional<Session>> findSession(Connection& db, const std::string& dsName,
                                           const std::string& ticket, std::chrono::seconds idle) {
    KEST_ASSIGN_OR_RETURN(std::optional<SessionAndUser> live,
                          liveSession(db, dsName, ticket, idle));
    if (!live)
        return std::optional<Session>();
    return std::optional<Session>(std::move(live->session));
}

Status checkTicketDsn(const std::string& ticket, const std::string& dsn) {
    if (ticket.empty())
        return fail(err::kNotLoggedOn, "no session; log on to data source " + dsn + " first");
    std::string own = ticketDsn(ticket);
    if (!equalNoCase(own, dsn))
        return fail(err::kNotLoggedOn, "the session belongs to data source " +
                                           (own.empty() ? std::string("(none)") : own) +
                                           ", not to " + dsn);
    return okStatus();
}

Result<UserRow> requireAdministrator(Connection& db, const std::string& dsName,
                                     const std::string& ticket, std::chrono::seconds idle) {
    // Checked first so that a missing ticket or one for another data source gets its own message
    // instead of the generic unknown-session one.
    KEST_TRY(checkTicketDsn(ticket, dsName));
    KEST_ASSIGN_OR_RETURN(std::optional<SessionAndUser> live,
                          liveSession(db, dsName, ticket, idle));
    if (!live)
        return fail(err::kNotLoggedOn,
                    "the session is unknown or has expired; log on to " + dsName + " again");
    if (live->session.restricted)
        return fail(err::kPasswordChangeRequired,
                    "this session allows only a change of the expired password");
    std::optional<UserRow>& user = live->user;
    // A session outliving its user is deleted, so later calls with that ticket no longer find it.
    if (!user) {
        KEST_TRY(dropSession(db, live->session.hash));
        return fail(err::kNotLoggedOn, "the session's user no longer exists");
    }
    const UserRow& u = *user;
    if (!u.isActive() || u.hasExpired(nowDate()))
        return fail(err::kAccessDenied,
                    "the account of user " + u.displayName() + " is no longer active");
    // A null Security counts as 0 and is refused like any level other than 8.
    int32_t security = u.intOr(u.security, 0);
    if (security != 8)
        return fail(err::kAccessDenied, "user " + u.displayName() + " has security level " +
                                            std::to_string(security) +
                                            "; this operation needs level 8");
    return std::move(*user);
}

}  // namespace kest
