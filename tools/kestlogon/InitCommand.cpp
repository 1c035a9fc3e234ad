/*
 * Implements the init and migrate subcommands. init validates its options and builds an
 * InitOptions from the data folder, the dsn, the administrator name and the demo flag. When
 * --pg-dbname is given it also adds a PostgreSQL DataSourceConfig. It reads the administrator's
 * password from the first line of standard input and then calls initDataSource. migrate calls
 * migrateDataSource and reports the schema versions it went from and to. Service failures keep
 * their own error number through reportError.
 */
#include <iostream>

#include "ArgParser.h"
#include "Commands.h"
#include "service/DataSources.h"
#include "service/Errors.h"
#include "service/Provisioning.h"

namespace kest::tool {

int runInit(const std::vector<std::string>& words) {
    ArgParser args({"data-dir", "dsn", "admin", "pg-host", "pg-port", "pg-dbname", "pg-user",
                    "pg-schema", "pg-password-file", "pg-sslmode", "pg-sslrootcert"},
                   {"demo"});
    std::string problem;
    if (!args.parse(words, problem))
        return usageError(problem);
    if (!args.positional().empty())
        return usageError("init takes no words besides its options");
    if (!args.value("dsn") || !args.value("admin"))
        return usageError("init needs --dsn and --admin");

    InitOptions options;
    options.dataDir = dataDirOf(args);
    options.dsn = *args.value("dsn");
    options.adminName = *args.value("admin");
    options.demo = args.flag("demo");
    // --pg-dbname alone selects PostgreSQL; for example, --pg-host given without it fails with
    // "--pg-host needs --pg-dbname" and exit code 2.
    const bool postgres = args.value("pg-dbname").has_value();
    for (const char* name : {"pg-host", "pg-port", "pg-user", "pg-schema", "pg-password-file",
                             "pg-sslmode", "pg-sslrootcert"})
        if (args.value(name) && !postgres)
            return usageError(std::string("--") + name + " needs --pg-dbname");
    if (postgres) {
        // The database's password comes from a file or libpq's PGPASSWORD,
        // never from the command line, where every user could read it.
        DataSourceConfig pg;
        // Copies an option only when it was given, so options left out keep the values
        // DataSourceConfig already holds.
        auto take = [&](const char* name, std::string& slot) {
            if (args.value(name))
                slot = *args.value(name);
        };
        take("pg-host", pg.host);
        take("pg-port", pg.port);
        take("pg-dbname", pg.dbname);
        take("pg-user", pg.user);
        take("pg-schema", pg.schema);
        take("pg-password-file", pg.passwordFile);
        take("pg-sslmode", pg.sslMode);
        take("pg-sslrootcert", pg.sslRootCert);
        options.postgres = pg;
    }
    // Both end of input and an empty line count as no password; since readSecretLine strips a
    // trailing CR, a line holding only "\r" is rejected too.
    if (!readSecretLine(options.password) || options.password.empty())
        return reportError(err::kBadArgument,
                           "no password on standard input: give the administrator's password "
                           "as one line");

    const Status done = initDataSource(options);
    if (!done)
        return reportError(done.error().number, done.error().description);
    std::cout << "data source " << options.dsn << " created in " << options.dataDir.string()
              << "\n";
    return kExitOk;
}

int runMigrate(const std::vector<std::string>& words) {
    ArgParser args({"data-dir", "dsn"}, {});
    std::string problem;
    if (!args.parse(words, problem))
        return usageError(problem);
    if (!args.positional().empty())
        return usageError("migrate takes no words besides its options");
    if (!args.value("dsn"))
        return usageError("migrate needs --dsn");
    const std::filesystem::path dataDir = dataDirOf(args);
    auto done = migrateDataSource(dataDir, *args.value("dsn"));
    if (!done.ok())
        return reportError(done.error().number, done.error().description);
    // Equal versions mean no migration ran, so a different message is printed; both cases exit 0.
    if (done.value().from == done.value().to)
        std::cout << "data source " << *args.value("dsn") << " is at schema version "
                  << done.value().to << " already\n";
    else
        std::cout << "data source " << *args.value("dsn") << " migrated from schema version "
                  << done.value().from << " to " << done.value().to << "\n";
    return kExitOk;
}

}  // namespace kest::tool
