#pragma once

#include "service/DataSources.h"

namespace kest::test {

// The throwaway PostgreSQL server of the test run (tests/pg/pg-server), when
// $KEST_TEST_POSTGRES names its folder: then the tests that keep data keep it
// there, each in a schema of its own, instead of in SQLite files.
bool onPostgres();

// An entry for a new schema of its own on that server (host, port, user,
// dbname and schema filled in). Fails the test when there is no server.
DataSourceConfig newPostgresSchema();

// Drops a schema made by newPostgresSchema, with everything in it.
void dropPostgresSchema(const DataSourceConfig& config);

}  // namespace kest::test
