#pragma once

// Data sources for the benchmarks, filled behind the service's back, and the
// baselines that work on them with the SQLite C API alone.

#include <filesystem>
#include <string>
#include <vector>

#include "../BenchSupport.h"
#include "service/Result.h"

namespace kest::bench {

template <class T>
T check(Result<T> r, const char* step) {
    if (!r.ok())
        fail(std::string(step) + ": error " + std::to_string(r.error().number) + " " +
             r.error().description);
    return std::move(r).value();
}

// A new data source "Bench" in `dir` with its administrator admin/secret;
// returns its database file.
std::filesystem::path makeDataSource(const std::filesystem::path& dir);

// Replaces the events by `count` of our own, EventIDs 1 to count.
void fillEvents(const std::filesystem::path& db, int count);
// Adds `count` users (UserIDs from 100) beside the administrator.
void fillUsers(const std::filesystem::path& db, int count);

// Reads every event into plain structs: what any program that loads the
// table has to do at the least.
void readEventsWithSqlite(const std::filesystem::path& db);
// Reads every column of every row of each table into plain cells.
void readTablesWithSqlite(const std::filesystem::path& db, const std::vector<std::string>& tables);
// Deletes the events firstId to firstId + count - 1 in one transaction.
void deleteEventsWithSqlite(const std::filesystem::path& db, int firstId, int count);

}  // namespace kest::bench
