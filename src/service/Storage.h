#pragma once

#include <filesystem>
#include <memory>

#include "Connection.h"
#include "DataSources.h"
#include "PostgresConnection.h"

namespace kest {

// The connection parameters of a PostgreSQL entry, its password read from
// the entry's password file (first line) when it names one.
Result<PostgresParams> postgresParams(const std::filesystem::path& dataDir,
                                      const DataSourceConfig& config);

// Opens the database of an entry with its driver. With `create` a missing
// SQLite file, or a missing PostgreSQL schema, is made.
Result<std::unique_ptr<Connection>> openStorage(const std::filesystem::path& dataDir,
                                                const DataSourceConfig& config, bool create);

// An existing data source of `name` from the data-sources file, opened with
// its driver, and its entry.
struct OpenedDataSource {
    DataSourceConfig config;
    std::unique_ptr<Connection> db;
};
Result<OpenedDataSource> openDataSource(const std::filesystem::path& dataDir,
                                        const std::string& name);

}  // namespace kest
