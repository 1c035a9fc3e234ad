#include "service/Logon.h"

#include <mutex>
#include <optional>

#include "service/EventLog.h"
#include "service/KeyCounter.h"
#include "service/NameText.h"
#include "service/Schema.h"
#include "service/ServiceDataSource.h"
#include "service/Sessions.h"
#include "service/Sql.h"
#include "service/Transaction.h"
#include "service/UserStore.h"

namespace kest {

namespace {

// The logon of a user whose password matched and who may log on: the
// failure count goes back to 0, also when the password must still be
// changed (the failures it counted have been reported with this answer or
// the last), and a session opens.
Result<LogonReply> startSession(ServiceCore::DataSource& ds, Connection& db,
                                const ServiceOptions& options, const UserRow& u, Date now) {
    const int32_t failures = u.intOr(u.failCount, 0);
    const int32_t lifetime = u.intOr(u.lifetime, 0);
    const bool blank = u.passwordCodeStored() == 0.0;
    const bool tooOld =
        lifetime > 0 && now.days - u.passwordChanged().days > static_cast<double>(lifetime);
    LogonReply r;
    r.result = (blank || tooOld) ? -2 : (failures > 0 ? failures : -1);
    const bool restricted = r.result == -2;
    std::string text = "User " + u.displayName() + " logged on";
    if (restricted)
        text += blank ? "; the blank password must be replaced" : "; the password has expired";
    else if (failures > 0)
        text += " after " + std::to_string(failures) + " failed attempts";

    auto open = [&]() -> Result<std::string> {
        Sql sql(db);
        sql << "UPDATE " << quoteIdent("Users") << " SET " << quoteIdent("LogonLastDate") << " = ";
        sql.value(Value(now)) << ", " << quoteIdent("LogonFailCount") << " = ";
        sql.value(Value(int32_t{0})) << " WHERE " << kRid << " = ";
        sql.value(ridValue(u.rid));
        KEST_TRY(sql.execute());
        KEST_TRY(purgeSessions(db, options.sessionIdle));
        KEST_ASSIGN_OR_RETURN(std::string ticket, openSession(db, ds.name, u.id(), restricted));
        KEST_TRY(addEvent(db, "Logon", kEventLogon, text));
        return ticket;
    };
    // The event's key is at hand before the transaction, which then does not
    // hold the key counter while it writes.
    KEST_TRY(prepareKeys(db, "EventID", 1));
    KEST_ASSIGN_OR_RETURN(r.ticket, inTransaction<std::string>(db, open));
    r.record = userRecord(u);
    return r;
}

// The answer once the password has been checked: the failure counted, or
// the session opened.
Result<LogonReply> answer(ServiceCore::DataSource& ds, Connection& db,
                          const ServiceOptions& options, const std::string& typedName,
                          const std::optional<UserRow>& found, bool matches) {
    const Date now = nowDate();
    if (!found) {
        std::lock_guard lock(ds.mutex);
        KEST_TRY(ds.unknownNames.failed(db, typedName));
        return LogonReply{};
    }
    const UserRow& u = *found;
    if (!matches) {
        auto refuse = [&]() -> Status {
            KEST_TRY(countFailedAttempt(db, u, now));
            return addEvent(
                db, "Logon failed", kEventLogonFailed,
                "Logon failed for user " + shownName(u.displayName()) + ": wrong password");
        };
        KEST_TRY(inTransaction<Unit>(db, refuse));
        return LogonReply{};
    }
    if (!u.isActive() || u.hasExpired(now)) {
        std::string why = u.isActive() ? "the account has expired" : "the account is inactive";
        KEST_TRY(inTransaction<Unit>(db, [&] {
            return addEvent(db, "Logon failed", kEventLogonFailed,
                            "Logon failed for user " + u.displayName() + ": " + why);
        }));
        return LogonReply{};
    }
    return startSession(ds, db, options, u, now);
}

}  // namespace

Result<LogonReply> logOn(ServiceCore::DataSource& ds, const ServiceOptions& options,
                         const std::string& userName, const std::string& password,
                         const std::string& source) {
    const std::string typedName = trim(userName);
    const std::string who = lower(typedName);
    std::optional<UserRow> found;
    {
        KEST_ASSIGN_OR_RETURN(auto db, ds.pool->acquire());
        KEST_ASSIGN_OR_RETURN(const bool tooSoon, ds.throttle.tooSoon(*db, who, source));
        if (tooSoon)
            return LogonReply{};
        KEST_ASSIGN_OR_RETURN(found, userByName(*db, typedName));
    }
    // The slow part holds no lock and no connection: administrators' calls
    // never wait for a stranger's password to be coded.
    bool matches = false;
    if (found) {
        KEST_ASSIGN_OR_RETURN(matches, passwordMatches(ds.key, *found, password));
    } else {
        codeInVain(ds.key, password);
    }
    KEST_ASSIGN_OR_RETURN(auto db, ds.pool->acquire());
    KEST_ASSIGN_OR_RETURN(LogonReply reply, answer(ds, *db, options, typedName, found, matches));
    if (reply.result == 0) {
        KEST_TRY(ds.throttle.failed(*db, who, source));
    } else if (Status forgiven = ds.throttle.succeeded(*db, who, source); !forgiven.ok()) {
        // The session is open already; the source's failures run out anyway.
    }
    return reply;
}

}  // namespace kest
