/*
 * Creates and fills the benchmark data sources and provides the baselines that use only the SQLite
 * C API. makeDataSource goes through provisioning, then fillEvents and fillUsers write rows
 * directly through a connection, bypassing the service. Each of them then deletes the _Keys row
 * for the identifier it filled. The read baselines copy every row into plain structs, and the
 * delete baseline issues single-row deletes, so their cost is the floor the service is measured
 * against. Any failure during setup ends the process through fail.
 */
#include "data/BenchData.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "service/Connection.h"
#include "service/Provisioning.h"

namespace kest::bench {

// Returns the first .db file the directory listing yields; fail never returns, so reaching the end
// without a file needs no return value.
std::filesystem::path makeDataSource(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    InitOptions init{dir, "Bench", "admin", "secret", false};
    check(initDataSource(init), "init");
    for (auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".db")
            return e.path();
    fail("no database file in " + dir.string());
}

namespace {

// One field per column of the baseline's SELECT, in the same order.
struct EventRow {
    int id;
    std::string type;
    double date;
    int code;
    std::string text;
};

// type holds SQLite's storage class; TEXT goes into text and every other class is read as a
// double, so NULL becomes 0.0.
struct Cell {
    int type;
    double number;
    std::string text;
};

// sqlite3_column_text gives a null pointer for a NULL value, which becomes an empty string here.
std::string columnText(sqlite3_stmt* st, int i) {
    const unsigned char* t = sqlite3_column_text(st, i);
    return t ? reinterpret_cast<const char*>(t) : std::string();
}

}  // namespace

void readEventsWithSqlite(const std::filesystem::path& db) {
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        fail("sqlite3_open");
    sqlite3_stmt* st = nullptr;
    // Reads the rows in _rid order, so the baseline returns them in a fixed order.
    sqlite3_prepare_v2(h, "SELECT EventID, Type, Date, Code, Text FROM Events ORDER BY _rid", -1,
                       &st, nullptr);
    std::vector<EventRow> rows;
    while (sqlite3_step(st) == SQLITE_ROW)
        rows.push_back({sqlite3_column_int(st, 0), columnText(st, 1), sqlite3_column_double(st, 2),
                        sqlite3_column_int(st, 3), columnText(st, 4)});
    // Keeps the compiler from dropping the rows, which would leave the baseline timing nothing.
    benchmark::DoNotOptimize(rows.data());
    sqlite3_finalize(st);
    sqlite3_close(h);
}

void readTablesWithSqlite(const std::filesystem::path& db, const std::vector<std::string>& tables) {
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        fail("sqlite3_open");
    for (const std::string& table : tables) {
        sqlite3_stmt* st = nullptr;
        // The table name is put in double quotes, so it is read as an identifier even where it
        // matches a keyword.
        std::string sql = "SELECT * FROM \"" + table + "\"";
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            fail("prepare " + sql);
        const int columns = sqlite3_column_count(st);
        std::vector<std::vector<Cell>> rows;
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<Cell> row;
            row.reserve(static_cast<std::size_t>(columns));
            for (int c = 0; c < columns; ++c) {
                int type = sqlite3_column_type(st, c);
                if (type == SQLITE_TEXT)
                    row.push_back({type, 0, columnText(st, c)});
                else
                    row.push_back({type, sqlite3_column_double(st, c), {}});
            }
            rows.push_back(std::move(row));
        }
        benchmark::DoNotOptimize(rows.data());
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
}

void deleteEventsWithSqlite(const std::filesystem::path& db, int firstId, int count) {
    sqlite3* h = nullptr;
    sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr);
    // WAL journaling and BEGIN IMMEDIATE take the write lock at the start, so all deletions commit
    // together in one transaction.
    sqlite3_exec(h, "PRAGMA journal_mode=WAL; BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "DELETE FROM Events WHERE EventID = ?", -1, &st, nullptr);
    // Deletes one id per step through the same prepared statement; for example, firstId 990001
    // with count 10000 removes ids 990001 to 1000000.
    for (int id = firstId; id < firstId + count; ++id) {
        sqlite3_bind_int(st, 1, id);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(h);
}

void fillEvents(const std::filesystem::path& db, int count) {
    // Opens the database directly, so the service's own key counters are not advanced by these
    // inserts.
    auto conn = check(openSqlite(db, false), "open database");
    (void)conn->execute("DELETE FROM Events");
    (void)conn->begin();
    const char* types[] = {"Logon", "Logon failed", "Password changed", "Batch update"};
    std::string sql = "INSERT INTO Events (EventID, Type, Date, Code, Text) VALUES (?, ?, ?, ?, ?)";
    // Event i is dated 46000 + i/1440, one minute apart, so event 1440 falls exactly on day 46001;
    // Type cycles through the four names and Code runs 1 to 4.
    for (int i = 1; i <= count; ++i) {
        Value params[] = {
            Value(i), Value(types[i % 4]), Value(Date{46000.0 + i / 1440.0}), Value(i % 4 + 1),
            Value("User admin did something worth logging, number " + std::to_string(i))};
        if (!conn->execute(sql, params).ok())
            fail("insert event");
    }
    (void)conn->commit();
    // Keep the key counter above the events written behind the service's back.
    (void)conn->execute("DELETE FROM \"_Keys\" WHERE KeyField = 'EventID'");
}

// User i gets UserID 100 + i, Security i mod 9, Active 0 for every seventh user (i = 0, 7, 14...)
// and -1 otherwise, and an expiry date only when i is a multiple of 3.
void fillUsers(const std::filesystem::path& db, int count) {
    auto conn = check(openSqlite(db, false), "open database");
    (void)conn->begin();
    std::string sql =
        "INSERT INTO Users (UserID, Name, Firstname, Lastname, Company, Email, Phone, Security, "
        "Active, ExpiryDate, PasswordLifetime, PasswordMinLength, LogonFailCount, CreatedBy) "
        "VALUES (?, ?, ?, ?, 'Northwind', ?, '+45 1234 5678', ?, ?, ?, 90, 6, 0, 'bench')";
    for (int i = 0; i < count; ++i) {
        std::string n = std::to_string(i);
        Value params[] = {Value(100 + i),
                          Value("user" + n),
                          Value("First" + n),
                          Value("Last" + n),
                          Value("user" + n + "@example.com"),
                          Value(i % 9),
                          Value(i % 7 == 0 ? 0 : -1),
                          i % 3 == 0 ? Value(Date{46400.0 + i % 365}) : Value::null()};
        if (!conn->execute(sql, params).ok())
            fail("insert user");
    }
    (void)conn->commit();
    (void)conn->execute("DELETE FROM \"_Keys\" WHERE KeyField = 'UserID'");
}

}  // namespace kest::bench
