/*
 * Changes a user's password after checking the old one, using the same throttle and failure
 * counting as a logon. changePassword finds the user from the record's UserID or Name, and refuses
 * early while the throttle says too soon. It then checks the old password, the account's state,
 * the minimum length and the remembered history. In one transaction it stores the new code, trims
 * PasswordHistory, lifts the restriction and keeps or opens a session. The reply's result is -3
 * for any refusal, 0 for too short, -4 for a reused password, and -1 once changed.
 */
#include "service/PasswordChange.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "service/Errors.h"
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

// The single refusal answer, shared by a throttled attempt, an unknown user, a wrong old password
// and an account that may not log on.
const ChangeReply kRefused{-3, nullptr, {}};

// Whose password: the record's UserID, or its Name when it has none. Sets
// `typedName` to how the caller named the user.
Result<std::optional<UserRow>> userOfRecord(Connection& db, const Recordset& record,
                                            std::string& typedName) {
    // Only the record's first row is read.
    if (record.size() == 0)
        return fail(err::kBadArgument, "the user record holds no record");
    int idField = record.fieldIndex("UserID");
    int nameField = record.fieldIndex("Name");
    // A non-blank UserID wins over Name. A value that does not convert to a whole number is an
    // error, not a fallback to Name.
    if (idField >= 0 && !record.cell(0, idField).isBlank()) {
        int32_t id = 0;
        try {
            id = record.cell(0, idField).toInt();
        } catch (const ConversionError&) {
            return fail(err::kWrongType, "the record's UserID is not a whole number");
        }
        // For example, UserID 42 gives the name "#42". The throttle and the unknown-name counter
        // then use that name when no user has this id.
        typedName = "#" + std::to_string(id);
        return userById(db, id);
    }
    // A Name that is present but blank is still looked up after trimming.
    if (nameField >= 0 && !record.cell(0, nameField).isNull()) {
        typedName = trim(record.cell(0, nameField).toText());
        return userByName(db, typedName);
    }
    return fail(err::kBadArgument, "the user record carries neither UserID nor Name");
}

// Whether `fresh` is the current password or one of the newest `remember`
// ones, each coded with its own change moment.
Result<bool> usedBefore(const KeyMaterial& key, Connection& db, const UserRow& u,
                        const std::string& fresh, int32_t remember) {
    // The current password comes first, so it is always checked, on top of up to `remember`
    // history rows.
    std::vector<std::pair<double, Date>> earlier;
    earlier.emplace_back(u.passwordCodeStored(), u.passwordChanged());
    Sql sql(db);
    sql << "SELECT " << quoteIdent("Password") << ", " << quoteIdent("PasswordChangeDate")
        << " FROM " << quoteIdent("PasswordHistory") << " WHERE " << quoteIdent("UserID") << " = ";
    sql.value(Value(u.id())) << " ORDER BY " << quoteIdent("PasswordChangeDate") << " DESC, "
                             << kRid << " DESC";
    // Rows count toward `remember` even when skipped as copies of the current password.
    // storePassword writes such a copy each time, so with remember = 2 the check covers the
    // current password and one older one.
    int taken = 0;
    KEST_TRY(sql.query([&](const RowView& row) {
        if (taken >= remember)
            return;
        ++taken;
        double code = row.isNull(0) ? 0.0 : row.getDouble(0);
        Date when{row.isNull(1) ? 0.0 : row.getDouble(1)};
        // A history row matching the current code and date is skipped, so the same Argon2id run is
        // not repeated.
        if (code == earlier.front().first && when == earlier.front().second)
            return;
        earlier.emplace_back(code, when);
    }));
    // Each entry costs one Argon2id run with its own date. A stored 0.0 stands for a blank
    // password and matches only an empty new one.
    for (const auto& [code, when] : earlier) {
        if (code == 0.0) {
            if (fresh.empty())
                return true;
            continue;
        }
        // Any error from recoding aborts the check, and the change with it.
        KEST_ASSIGN_OR_RETURN(const double again, passwordCode(key, fresh, when));
        if (again == code)
            return true;
    }
    return false;
}

// Stores the new password's code and its history row, keeping the newest
// `remember` rows and at least the one just added.
Status storePassword(Connection& db, const UserRow& u, double code, Date now, int32_t remember) {
    {
        // Users gets the code and change moment first, then history gets the same pair, so the
        // newest history row equals the current password.
        Sql sql(db);
        sql << "UPDATE " << quoteIdent("Users") << " SET " << quoteIdent("Password") << " = ";
        sql.value(Value(code)) << ", " << quoteIdent("PasswordChangeDate") << " = ";
        sql.value(Value(now)) << " WHERE " << kRid << " = ";
        sql.value(ridValue(u.rid));
        KEST_TRY(sql.execute());
    }
    {
        // These are looked up once per process and reused. The key field's value is left empty in
        // the row.
        static const TableDef& history = *findTable("PasswordHistory");
        static const std::array<const FieldDef*, 4> fields{&history.key(), history.field("UserID"),
                                                           history.field("Password"),
                                                           history.field("PasswordChangeDate")};
        // The values line up with `fields`: key, UserID, Password, PasswordChangeDate.
        std::array<Value, 4> values{Value(), Value(u.id()), Value(code), Value(now)};
        KEST_TRY(insertRecord(db, history, fields, values, true));
    }
    std::vector<int64_t> surplus;
    {
        Sql sql(db);
        sql << "SELECT " << kRid << " FROM " << quoteIdent("PasswordHistory") << " WHERE "
            << quoteIdent("UserID") << " = ";
        sql.value(Value(u.id())) << " ORDER BY " << quoteIdent("PasswordChangeDate") << " DESC, "
                                 << kRid << " DESC";
        int kept = 0;
        // For example, remember = 0 keeps 1 row and remember = 3 keeps 3. The rest, older by date
        // and then by rid, are deleted one by one.
        const int keep = std::max(1, remember);
        KEST_TRY(sql.query([&](const RowView& row) {
            if (kept < keep)
                ++kept;
            else
                surplus.push_back(row.getInt(0));
        }));
    }
    for (int64_t rid : surplus) {
        Sql sql(db);
        sql << "DELETE FROM " << quoteIdent("PasswordHistory") << " WHERE " << kRid << " = ";
        sql.value(ridValue(rid));
        KEST_TRY(sql.execute());
    }
    return okStatus();
}

}  // namespace

Result<ChangeReply> changePassword(ServiceCore::DataSource& ds, Connection& db,
                                   const ServiceOptions& options, const std::string& ticket,
                                   const Recordset& record, const std::string& oldPassword,
                                   const std::string& newPassword, const std::string& source) {
    std::string typedName;
    KEST_ASSIGN_OR_RETURN(const std::optional<UserRow> user, userOfRecord(db, record, typedName));
    // The same throttle as a logon's, under the same name, and the same
    // answer for a wrong old password, an unknown user and an account that
    // may not log on: this is no second door for guessing.
    const std::string who = lower(user ? trim(user->displayName()) : typedName);
    // The throttle is consulted before any password is coded, so a throttled caller causes no
    // Argon2id work.
    KEST_ASSIGN_OR_RETURN(const bool tooSoon, ds.throttle.tooSoon(db, who, source));
    if (tooSoon)
        return kRefused;
    // Rounded to the second because passwordCode salts with whole seconds. The stored
    // PasswordChangeDate then recodes to the same salt.
    const Date now = roundToSecond(nowDate());
    // For an unknown user, a password is still coded to spend the usual time, and both the
    // unknown-name counter and the throttle count the failure.
    if (!user) {
        codeInVain(ds.key, oldPassword);
        KEST_TRY(ds.unknownNames.failed(db, typedName));
        KEST_TRY(ds.throttle.failed(db, who, source));
        return kRefused;
    }
    const UserRow& u = *user;

    // A session of this same user carries over; one of somebody else is no
    // proof here, the old password is.
    std::optional<Session> session;
    // A ticket that is empty, idle past sessionIdle, or belonging to another user leaves `session`
    // empty. A new session is then opened after the change.
    if (!ticket.empty()) {
        KEST_ASSIGN_OR_RETURN(const std::optional<Session> found,
                              findSession(db, ds.name, ticket, options.sessionIdle));
        if (found && found->userId == u.id())
            session = found;
    }

    KEST_ASSIGN_OR_RETURN(const bool matches, passwordMatches(ds.key, u, oldPassword));
    if (!matches) {
        auto refuse = [&]() -> Status {
            KEST_TRY(countFailedAttempt(db, u, now));
            return addEvent(db, "Logon failed", kEventLogonFailed,
                            "Password change refused for user " + shownName(u.displayName()) +
                                ": wrong old password");
        };
        KEST_TRY(inTransaction<Unit>(db, refuse));
        // The throttle is updated only after the failure's transaction commits, and outside it.
        KEST_TRY(ds.throttle.failed(db, who, source));
        return kRefused;
    }
    // With the right old password but an inactive or expired account, only an event is logged. The
    // throttle counts no failure.
    if (!u.isActive() || u.hasExpired(now)) {
        KEST_TRY(inTransaction<Unit>(db, [&] {
            return addEvent(db, "Logon failed", kEventLogonFailed,
                            "Password change refused for user " + shownName(u.displayName()) +
                                ": the account may not log on");
        }));
        return kRefused;
    }

    const std::string fresh = normalisePassword(newPassword);
    // The minimum counts characters of the normalised password, not bytes. A negative or missing
    // minimum counts as 0.
    if (utf8Length(fresh) < static_cast<std::size_t>(std::max(0, u.intOr(u.minLength, 0))))
        return ChangeReply{0, nullptr, {}};
    // With remember = 0, no reuse check is made at all.
    const int32_t remember = std::max(0, u.intOr(u.remember, 0));
    if (remember > 0) {
        KEST_ASSIGN_OR_RETURN(const bool used, usedBefore(ds.key, db, u, fresh, remember));
        if (used)
            return ChangeReply{-4, nullptr, {}};
    }
    // The slow coding runs before the transaction, which then holds its locks only for the writes.
    KEST_ASSIGN_OR_RETURN(const double code, passwordCode(ds.key, fresh, now));

    auto store = [&]() -> Result<std::string> {
        KEST_TRY(storePassword(db, u, code, now, remember));
        KEST_TRY(liftRestriction(db, u.id()));
        // Carrying over keeps the caller's ticket. Otherwise the new session is opened
        // unrestricted, since the password has just been replaced.
        std::string kept = session ? ticket : std::string();
        if (!session) {
            KEST_ASSIGN_OR_RETURN(kept, openSession(db, ds.name, u.id(), false));
        }
        KEST_TRY(addEvent(db, "Password changed", kEventPasswordChanged,
                          "User " + u.displayName() + " changed the password"));
        return kept;
    };
    ChangeReply r;
    KEST_ASSIGN_OR_RETURN(r.ticket, inTransaction<std::string>(db, store));
    // A failure to clear the throttle is ignored, because the change has already committed.
    if (Status forgiven = ds.throttle.succeeded(db, who, source); !forgiven.ok()) {
        // The password is changed already; the source's failures run out anyway.
    }

    // The user is read again after commit so the reply shows the new code and date. If the row is
    // gone, the earlier copy is used.
    KEST_ASSIGN_OR_RETURN(const std::optional<UserRow> refreshed, userById(db, u.id()));
    r.result = -1;
    r.record = userRecord(refreshed ? *refreshed : u);
    return r;
}

}  // namespace kest
