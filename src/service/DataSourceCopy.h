#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Result.h"

namespace kest {

// What one table holds: its records and a checksum of their contents in
// their stored order, computed the same way whichever driver they were
// read from, so a copy can be compared with its source across drivers.
struct TableTally {
    std::string table;
    int64_t records = 0;
    std::string checksum;  // 32 hex digits
    friend bool operator==(const TableTally&, const TableTally&) = default;
};

struct CopyOptions {
    // A target that holds more than `init` writes (one user and the list of
    // lookup lists) is replaced only when asked; else it is refused.
    bool replace = false;
    // Told now and then of the records written so far and of all there are.
    std::function<void(int64_t done, int64_t total)> progress;
};

// The tallies of the source's snapshot and of the target read back before
// its commit. Unless they agree nothing was committed.
struct CopyReport {
    std::vector<TableTally> source, target;
    int64_t records = 0;
    bool verified() const { return source == target; }
};

// Every public table, the key counters and the key of one data source of
// the folder into another, from one snapshot of the source, in one
// transaction on the target; the target's key file then holds the source's
// key, so every password works as before. Both must be at the current
// schema version. The sessions stay behind.
Result<CopyReport> copyDataSource(const std::filesystem::path& dataDir, const std::string& from,
                                  const std::string& to, const CopyOptions& options);

// A snapshot of a data source in a new file `file` (mode 0600), which must
// not exist yet: an SQLite database of the same tables, with a table
// "_Backup" holding the key file's text and a fingerprint that ties that key
// to the data.
Result<CopyReport> backupDataSource(const std::filesystem::path& dataDir, const std::string& dsn,
                                    const std::filesystem::path& file, const CopyOptions& options);

// Copies a backup made by backupDataSource into a data source of the
// folder, its key into the data source's key file. A backup whose key does
// not belong to its data is refused before anything is written.
Result<CopyReport> restoreDataSource(const std::filesystem::path& dataDir,
                                     const std::filesystem::path& file, const std::string& dsn,
                                     const CopyOptions& options);

}  // namespace kest
