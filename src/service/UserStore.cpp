/*
 * Reads and checks rows of the Users table. Lookups select the hidden row id followed by a fixed
 * column list, and readUser turns such a row into a UserRow by each column's schema type; when
 * several rows match, the first in row-id order wins. Name matching ignores case and surrounding
 * blanks, both in userByName and in the duplicate check of checkUserName. passwordMatches compares
 * a typed password with the stored code, doing the coding work even for overlong input, and
 * countFailedAttempt raises the failure counter of one row.
 */
#include "service/UserStore.h"

#include <cmath>

#include "service/Errors.h"
#include "service/NameText.h"
#include "service/Schema.h"
#include "service/Sql.h"

namespace kest {

namespace {

// readUser reads these by position after the row id, so their order here fixes the column indexes
// it uses.
constexpr const char* kUserColumns[] = {"UserID",           "Name",
                                        "Firstname",        "Lastname",
                                        "Security",         "PasswordMinLength",
                                        "Password",         "PasswordChangeDate",
                                        "PasswordLifetime", "PasswordRemember",
                                        "Active",           "ExpiryDate",
                                        "LogonFailCount"};

Sql& selectUsers(Sql& sql) {
    sql << "SELECT ";
    userColumns(sql, "");
    sql << " FROM " << quoteIdent("Users");
    return sql;
}

}  // namespace

// The row id goes first, unquoted, then each listed column quoted, all with the alias prefix when
// one is given.
void userColumns(Sql& sql, std::string_view alias) {
    const std::string prefix = alias.empty() ? std::string() : std::string(alias) + ".";
    sql << prefix << kRid;
    for (const char* c : kUserColumns)
        sql << ", " << prefix << quoteIdent(c);
}

// `first` is the index of the row id: with 0, UserID is column 1 and LogonFailCount column 13.
UserRow readUser(const RowView& row, int first) {
    const TableDef& t = usersTable();
    auto cell = [&](int column) {
        return readCell(row, first + column, t.field(kUserColumns[column - 1])->type);
    };
    UserRow u;
    u.rid = row.getInt(first);
    u.userId = cell(1);
    u.name = cell(2);
    u.firstname = cell(3);
    u.lastname = cell(4);
    u.security = cell(5);
    u.minLength = cell(6);
    u.password = cell(7);
    u.changeDate = cell(8);
    u.lifetime = cell(9);
    u.remember = cell(10);
    u.active = cell(11);
    u.expiry = cell(12);
    u.failCount = cell(13);
    return u;
}

const TableDef& usersTable() {
    // Looked up once and kept for the life of the process.
    static const TableDef* users = findTable("Users");
    return *users;
}

bool UserRow::hasExpired(Date now) const {
    // A user without an expiry date never expires.
    if (expiry.isBlank())
        return false;
    double day = expiry.toDate().days;
    // Whole days are compared, so an expiry of 45000.9 holds through 45000.x and lapses from day
    // 45001; a day count of 0 or less never expires.
    return day > 0 && std::floor(day) < std::floor(now.days);
}

Result<std::optional<UserRow>> userById(Connection& db, int32_t userId) {
    std::optional<UserRow> found;
    Sql sql(db);
    // Several rows may share a UserID; ordering by row id makes the first stored one the answer.
    selectUsers(sql) << " WHERE " << quoteIdent("UserID") << " = ";
    sql.value(Value(userId)) << " ORDER BY " << kRid;
    KEST_TRY(sql.query([&](const RowView& row) {
        if (!found)
            found = readUser(row, 0);
    }));
    return found;
}

Result<std::optional<UserRow>> userByName(Connection& db, std::string_view userName) {
    // A name that is empty after trimming matches nobody.
    std::string wanted = lower(trim(userName));
    std::optional<UserRow> found;
    if (wanted.empty())
        return found;
    Sql sql(db);
    // Every row is read and compared here rather than in SQL, so case folding is the same in every
    // dialect.
    selectUsers(sql) << " ORDER BY " << kRid;
    KEST_TRY(sql.query([&](const RowView& row) {
        // Column 2 is Name, after the row id and UserID.
        if (found || row.isNull(2))
            return;
        if (lower(trim(row.getText(2))) == wanted)
            found = readUser(row, 0);
    }));
    return found;
}

RecordsetPtr userRecord(const UserRow& u) {
    // Only these six fields are given out; the password fields stay out of the record.
    auto rs = std::make_shared<Recordset>(std::vector<FieldDef>{
        {"UserID", ValueType::Integer, false},
        {"Name", ValueType::Text, true},
        {"Firstname", ValueType::Text, true},
        {"Lastname", ValueType::Text, true},
        {"Security", ValueType::Integer, true},
        {"PasswordMinLength", ValueType::Integer, true},
    });
    rs->appendRecord();
    rs->cellRef(0, 0) = u.userId;
    rs->cellRef(0, 1) = u.name;
    rs->cellRef(0, 2) = u.firstname;
    rs->cellRef(0, 3) = u.lastname;
    rs->cellRef(0, 4) = u.security;
    rs->cellRef(0, 5) = u.minLength;
    rs->MoveFirst();
    return rs;
}

void codeInVain(const KeyMaterial& key, const std::string& typed) {
    std::string normal = normalisePassword(typed);
    // Cut to the limit, so the coding costs about as much as for an accepted password.
    normal.resize(std::min(normal.size(), kMaxPasswordBytes));
    (void)passwordCode(key, normal, nowDate());
}

Result<bool> passwordMatches(const KeyMaterial& key, const UserRow& u, const std::string& typed) {
    // The limit holds for what is coded: lower-casing may lengthen a text.
    std::string normal = normalisePassword(typed);
    if (normal.size() > kMaxPasswordBytes) {
        // Wrong, after the same work as any other: a known name must not
        // answer differently from an unknown one.
        codeInVain(key, typed);
        return false;
    }
    double stored = u.passwordCodeStored();
    // A stored code of 0 means no password, which only an empty typed one matches.
    if (stored == 0.0)
        return normal.empty();
    // The code depends on the password change date, so the same password coded on another date
    // gives another code.
    KEST_ASSIGN_OR_RETURN(double code, passwordCode(key, normal, u.passwordChanged()));
    return code == stored;
}

Status countFailedAttempt(Connection& db, const UserRow& u, Date now) {
    Sql sql(db);
    // COALESCE makes a NULL count start from 0, so the first failure stores 1.
    sql << "UPDATE " << quoteIdent("Users") << " SET " << quoteIdent("LogonFailCount")
        << " = COALESCE(" << quoteIdent("LogonFailCount") << ", 0) + 1, "
        << quoteIdent("LogonFailDate") << " = ";
    // The row id picks exactly this row, even when UserID is shared or NULL.
    sql.value(Value(now)) << " WHERE " << kRid << " = ";
    sql.value(ridValue(u.rid));
    return sql.execute();
}

Status checkUserName(Connection& db, const Value& name, const std::optional<int64_t>& ownKey,
                     const std::string& record) {
    if (name.isNull())
        return okStatus();
    const std::string wanted = lower(trim(name.toText()));
    std::optional<std::pair<int64_t, std::string>> clash;
    Sql sql(db);
    sql << "SELECT " << quoteIdent("UserID") << ", " << quoteIdent("Name") << " FROM "
        << quoteIdent("Users");
    KEST_TRY(sql.query([&](const RowView& row) {
        if (clash || row.isNull(1))
            return;
        auto key = readKey(row, 0);
        // A row with a NULL UserID never counts as the caller's own record.
        if (ownKey && key == ownKey)
            return;
        if (lower(trim(row.getText(1))) == wanted)
            clash.emplace(key.value_or(0), std::string(row.getText(1)));
    }));
    if (clash)
        return fail(err::kDuplicateUserName,
                    record + ": the name '" + name.toText() + "' is already used by user " +
                        std::to_string(clash->first) + " ('" + clash->second + "')");
    return okStatus();
}

}  // namespace kest
