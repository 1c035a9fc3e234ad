#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Result.h"

namespace kest {

// One entry of the service's data-sources file: a name the callers pass as
// DBused, mapped to a driver and a location.
//
// The file (DATA_DIR/datasources.conf) holds one section per data source:
//   [Demo]
//   driver = sqlite
//   database = demo.db        (relative paths are relative to the data folder)
//   keyfile = demo.key
//
//   [Central]
//   driver = postgresql
//   host = db.example.org     (host, port and user default as libpq's do)
//   port = 5432
//   dbname = talvane
//   user = kestlogon
//   schema = public           (optional: the schema that holds the tables)
//   passwordfile = central.password   (optional: its first line; else libpq's
//                              PGPASSWORD or ~/.pgpass)
//   sslmode = verify-full     (optional: libpq's; verify-full for any host but
//                              a local one, whose default is libpq's)
//   sslrootcert = ca.pem      (optional: the authority that signed the server's
//                              certificate; else ~/.postgresql/root.crt)
//   keyfile = central.key
// Lines starting with '#' or ';' are comments.
struct DataSourceConfig {
    std::string name;
    std::string driver;    // "sqlite" or "postgresql"
    std::string database;  // sqlite: the database file
    std::string keyFile;   // the pepper's key file
    // postgresql only
    std::string host, port, dbname, user, schema, passwordFile, sslMode, sslRootCert;
};

constexpr std::string_view kDataSourcesFile = "datasources.conf";

// A name may hold letters, digits, '_', '-', '.' and blanks, 1 to 64 characters.
bool validDataSourceName(std::string_view name);

Result<std::vector<DataSourceConfig>> loadDataSources(const std::filesystem::path& dataDir);
// The entry of that name ignoring letter case; err::kUnknownDataSource when
// there is none (never a new empty database).
Result<DataSourceConfig> findDataSource(const std::filesystem::path& dataDir,
                                        std::string_view name);
// The entries of a file's text, as loadDataSources reads them.
Result<std::vector<DataSourceConfig>> parseDataSources(std::string_view text);
// The section saveDataSource writes for an entry; err::kBadArgument for an
// entry the file cannot hold. Whatever loads can be saved, and loads back.
Result<std::string> dataSourceSection(const DataSourceConfig& config);
// Adds or replaces an entry, writing the file atomically.
Status saveDataSource(const std::filesystem::path& dataDir, const DataSourceConfig& config);
// A path from the file made absolute against the data folder.
std::filesystem::path resolvePath(const std::filesystem::path& dataDir, const std::string& path);

// The user's data folder the embedded default uses: $KESTLOGON_DATA_DIR when
// set, else $XDG_DATA_HOME/kestlogon, else ~/.local/share/kestlogon.
std::filesystem::path defaultDataDir();

// Writes all of `bytes` to `fd`, going on after interrupted or partial
// writes; false, with errno set, when the write fails.
bool writeFully(int fd, std::string_view bytes);

}  // namespace kest
