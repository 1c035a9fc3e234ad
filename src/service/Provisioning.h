#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "DataSources.h"
#include "Result.h"

namespace kest {

struct InitOptions {
    std::filesystem::path dataDir;
    std::string dsn;
    std::string adminName;
    std::string password;  // read by the caller from standard input
    bool demo = false;     // add realistic sample data, every demo user with `password`
    // A PostgreSQL database instead of an SQLite file: host, port, dbname,
    // user, schema and passwordfile of the entry (its name, driver and
    // keyfile are filled in). The schema must not hold a data source yet.
    std::optional<DataSourceConfig> postgres = std::nullopt;
};

// Creates a data source: the database with the current schema, the key file,
// the entry in the data-sources file, the nine lookup lists in
// "AdministerTables" and user 1, the administrator, with Security 8. Refuses a
// data source name that already exists.
Status initDataSource(const InitOptions& options);

// Brings an existing data source to the current schema version, keeping its
// data; the version it had and has now.
struct Migrated {
    int from = 0, to = 0;
};
Result<Migrated> migrateDataSource(const std::filesystem::path& dataDir, const std::string& dsn);

}  // namespace kest
