#include "service/Storage.h"

#include <fstream>

#include "service/Errors.h"

namespace kest {

Result<PostgresParams> postgresParams(const std::filesystem::path& dataDir,
                                      const DataSourceConfig& config) {
    PostgresParams p{config.host,   config.port, config.dbname,  config.user,
                     config.schema, "",          config.sslMode, ""};
    // Passwords and data cross the network to any host but a local one:
    // there the server must prove who it is, unless the entry says otherwise.
    const std::string& h = config.host;
    const bool local =
        h.empty() || h.front() == '/' || h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0;
    if (p.sslMode.empty() && !local)
        p.sslMode = "verify-full";
    if (!config.sslRootCert.empty())
        p.sslRootCert = resolvePath(dataDir, config.sslRootCert).string();
    if (!config.passwordFile.empty()) {
        std::filesystem::path file = resolvePath(dataDir, config.passwordFile);
        std::ifstream in(file, std::ios::binary);
        if (!in)
            return Error{err::kStorage, "cannot read the password file " + file.string() +
                                            " of the data source " + config.name};
        std::getline(in, p.password);
        if (!p.password.empty() && p.password.back() == '\r')
            p.password.pop_back();
    }
    return p;
}

Result<std::unique_ptr<Connection>> openStorage(const std::filesystem::path& dataDir,
                                                const DataSourceConfig& config, bool create) {
    if (config.driver == "sqlite")
        return openSqlite(resolvePath(dataDir, config.database), create);
    if (config.driver == "postgresql") {
        auto params = postgresParams(dataDir, config);
        if (!params.ok())
            return params.error();
        return openPostgres(params.value(), create);
    }
    return Error{err::kUnknownDataSource, "data source " + config.name + " uses the driver '" +
                                              config.driver + "', which this service lacks"};
}

}  // namespace kest
