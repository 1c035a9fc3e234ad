#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Connection.h"
#include "Password.h"
#include "Result.h"
#include "recordset/Recordset.h"

namespace kest {

class Sql;

struct TableDef;

const TableDef& usersTable();

// The fields of a user that logon, password change and rights checks read.
struct UserRow {
    int64_t rid = 0;
    Value userId, name, firstname, lastname, security, minLength, password, changeDate, lifetime,
        remember, active, expiry, failCount;

    int32_t id() const { return userId.isNull() ? 0 : userId.toInt(); }
    std::string displayName() const { return name.isNull() ? std::string() : name.toText(); }
    int32_t intOr(const Value& v, int32_t fallback) const {
        return v.isBlank() ? fallback : v.toInt();
    }
    double passwordCodeStored() const { return password.isBlank() ? 0.0 : password.toDouble(); }
    Date passwordChanged() const { return changeDate.isBlank() ? Date{0.0} : changeDate.toDate(); }
    bool isActive() const { return !active.isBlank() && active.toBool(); }
    // The account works through the whole of its expiry day, as the user
    // editor shows it: a date of yesterday is expired, today's is not.
    bool hasExpired(Date now) const;
};

Result<std::optional<UserRow>> userById(Connection& db, int32_t userId);
// The columns userById reads, for a query that joins Users under `alias`
// ("" for none), and the user read back from the row's column `first` on.
void userColumns(Sql& sql, std::string_view alias);
UserRow readUser(const RowView& row, int first);
// Names compare trimmed and ignoring letter case; the first stored match wins.
Result<std::optional<UserRow>> userByName(Connection& db, std::string_view userName);

// The record a logon or a password change hands back: never the password.
RecordsetPtr userRecord(const UserRow& u);

// Whether `typed` is the user's password. Costs the same work whatever the
// answer, so that timing tells nothing.
Result<bool> passwordMatches(const KeyMaterial& key, const UserRow& u, const std::string& typed);
// The work of passwordMatches for a password that nobody's is checked against,
// so that an unknown name takes as long as a known one.
void codeInVain(const KeyMaterial& key, const std::string& typed);

// Counts a refused attempt on the user's row. Counted in the database: two
// instances that turn away the same name at once must both count.
Status countFailedAttempt(Connection& db, const UserRow& u, Date now);

// The Users rule that the schema's index alone would report badly: a logon
// name must differ from every other user's, trimmed and ignoring letter case.
// `record` names the record in the error.
Status checkUserName(Connection& db, const Value& name, const std::optional<int64_t>& ownKey,
                     const std::string& record);

}  // namespace kest
