/*
 * Sets up PostgreSQL schemas for the tests when the KEST_TEST_POSTGRES environment variable names
 * the server's folder, whose port file gives the port. Each call of newPostgresSchema names a
 * fresh schema, and dropPostgresSchema removes one through a connection opened without a schema.
 */
#include "support/Postgres.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>

#include "service/Schema.h"
#include "service/Storage.h"

namespace kest::test {

// The folder of the server, or "" when the tests run on SQLite.
static std::string serverFolder() {
    const char* dir = std::getenv("KEST_TEST_POSTGRES");
    return dir != nullptr ? dir : "";
}

bool onPostgres() {
    return !serverFolder().empty();
}

DataSourceConfig newPostgresSchema() {
    const std::string dir = serverFolder();
    std::ifstream in(dir + "/port");
    std::string port;
    // A missing server fails the test, but a configuration is still returned, with an empty port.
    if (dir.empty() || !(in >> port))
        ADD_FAILURE() << "the PostgreSQL server of the tests has not started (KEST_TEST_POSTGRES \""
                      << dir << "\" has no port)";
    static std::atomic<int> counter{0};
    static const unsigned salt = std::random_device{}();
    DataSourceConfig c;
    c.driver = "postgresql";
    c.host = "127.0.0.1";
    c.port = port;
    c.user = "kest";
    c.dbname = "postgres";
    // The process id, a random salt fixed for the run and a counter keep the names apart; pid
    // 4321, salt 123456789 and the third call give t4321_56789_3.
    c.schema = "t" + std::to_string(getpid()) + "_" + std::to_string(salt % 100000) + "_" +
               std::to_string(++counter);
    return c;
}

void dropPostgresSchema(const DataSourceConfig& config) {
    DataSourceConfig server = config;
    // Cleared so that the connection does not use the schema it is about to drop.
    server.schema.clear();
    server.name = "server";
    auto db = openStorage("/", server, false);
    ASSERT_TRUE(db.ok()) << db.error().description;
    Status dropped =
        db.value()->execute("DROP SCHEMA IF EXISTS " + quoteIdent(config.schema) + " CASCADE");
    EXPECT_TRUE(dropped.ok()) << dropped.error().description;
}

}  // namespace kest::test
