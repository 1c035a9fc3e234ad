#include "support/Postgres.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>

#include "service/Schema.h"
#include "service/Storage.h"

namespace kest::test {

namespace {

std::optional<std::string> serverFolder() {
    const char* dir = std::getenv("KEST_TEST_POSTGRES");
    if (dir == nullptr || *dir == '\0')
        return std::nullopt;
    return std::string(dir);
}

}  // namespace

bool onPostgres() {
    return serverFolder().has_value();
}

DataSourceConfig newPostgresSchema() {
    DataSourceConfig c;
    auto dir = serverFolder();
    if (!dir) {
        ADD_FAILURE() << "no PostgreSQL server for the tests";
        return c;
    }
    std::ifstream in(*dir + "/port");
    std::string port;
    if (!(in >> port))
        ADD_FAILURE() << "the PostgreSQL server of the tests has not started (no " << *dir
                      << "/port)";
    static std::atomic<int> counter{0};
    static const unsigned salt = std::random_device{}();
    c.driver = "postgresql";
    c.host = "127.0.0.1";
    c.port = port;
    c.user = "kest";
    c.dbname = "postgres";
    c.schema = "t" + std::to_string(getpid()) + "_" + std::to_string(salt % 100000) + "_" +
               std::to_string(++counter);
    return c;
}

void dropPostgresSchema(const DataSourceConfig& config) {
    DataSourceConfig server = config;
    server.schema.clear();
    server.name = "server";
    auto db = openStorage("/", server, false);
    if (!db.ok()) {
        ADD_FAILURE() << db.error().description;
        return;
    }
    Status dropped =
        db.value()->execute("DROP SCHEMA IF EXISTS " + quoteIdent(config.schema) + " CASCADE");
    EXPECT_TRUE(dropped.ok()) << dropped.error().description;
}

}  // namespace kest::test
