#include "service/Storage.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "service/Errors.h"

namespace kest {

namespace {

// Whether libpq connects to this machine only: every host of a list a
// socket folder, "localhost", or a loopback address; no host at all means
// what PGHOST says, else the local socket. A name that merely looks local
// ("127.db.test") is not.
bool connectsLocally(const std::string& host) {
    std::string hosts = host;
    if (hosts.empty()) {
        const char* env = std::getenv("PGHOST");
        if (env == nullptr || *env == '\0')
            return true;
        hosts = env;
    }
    std::istringstream list(hosts);
    std::string h;
    while (std::getline(list, h, ',')) {
        in_addr v4{};
        const bool local =
            (!h.empty() && h.front() == '/') || h == "localhost" || h == "::1" ||
            (inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
        if (!local)
            return false;
    }
    return hosts.back() != ',';
}

}  // namespace

Result<PostgresParams> postgresParams(const std::filesystem::path& dataDir,
                                      const DataSourceConfig& config) {
    PostgresParams p{config.host,   config.port, config.dbname,  config.user,
                     config.schema, "",          config.sslMode, ""};
    // Passwords and data cross the network to any host but a local one:
    // there the server must prove who it is, unless the entry says otherwise.
    if (p.sslMode.empty() && !connectsLocally(config.host))
        p.sslMode = "verify-full";
    if (!config.sslRootCert.empty())
        p.sslRootCert = resolvePath(dataDir, config.sslRootCert).string();
    if (!config.passwordFile.empty()) {
        std::filesystem::path file = resolvePath(dataDir, config.passwordFile);
        std::ifstream in(file, std::ios::binary);
        if (!in)
            return Error{err::kStorage, "cannot read the password file " + file.string() +
                                            " of the data source " + config.name};
        // As with the key files: a password others can read is no secret.
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
            return Error{err::kStorage, "the password file " + file.string() +
                                            " of the data source " + config.name +
                                            " may be read by others than its owner; make it "
                                            "private with chmod 600 " +
                                            file.string()};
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

Result<OpenedDataSource> openDataSource(const std::filesystem::path& dataDir,
                                        const std::string& name) {
    KEST_ASSIGN_OR_RETURN(auto config, findDataSource(dataDir, name));
    KEST_ASSIGN_OR_RETURN(auto db, openStorage(dataDir, config, false));
    return OpenedDataSource{std::move(config), std::move(db)};
}

}  // namespace kest
