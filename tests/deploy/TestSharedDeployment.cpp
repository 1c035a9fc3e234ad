// A deployment of `kestlogon serve` under load and under faults: one
// PostgreSQL database behind several instances (on the tests' PostgreSQL
// server, the pg: tests), and an instance killed mid-batch and started
// again, on either driver.

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "remote/ObjectFactory.h"
#include "service/Errors.h"
#include "service/KeyCounter.h"
#include "service/Provisioning.h"
#include "service/Storage.h"
#include "service/TicketCache.h"
#include "support/Postgres.h"
#include "support/Processes.h"
#include "support/TempDir.h"

namespace kest {
namespace {

// Several instances share one database only on a database server.
#define REQUIRE_POSTGRES()   \
    if (!test::onPostgres()) \
    GTEST_SKIP() << "runs on the tests' PostgreSQL server (the pg: tests)"

// The largest key a caller may give.
constexpr int64_t kKeyTop = kKeyLimit - 2;

class SharedDeployment : public ::testing::Test {
protected:
    void SetUp() override {
        TicketCache::instance().clear();
        std::optional<DataSourceConfig> pg;
        if (test::onPostgres())
            pg = made_.emplace_back(test::newPostgresSchema());
        Status done = initDataSource({data_.path(), dsn_, "admin", "secret", false, pg});
        ASSERT_TRUE(done.ok()) << done.error().description;
    }

    void TearDown() override {
        TicketCache::instance().clear();
        unsetenv("KESTLOGON_CALL_TIMEOUT");
        for (const DataSourceConfig& c : made_)
            test::dropPostgresSchema(c);
    }
    std::unique_ptr<Connection> open() {
        auto db = openStorage(data_.path(), findDataSource(data_.path(), dsn_).value(), false);
        EXPECT_TRUE(db.ok()) << db.error().description;
        return db.ok() ? std::move(db.value()) : nullptr;
    }
    // A number read on a connection of its own, or on `db`.
    int64_t scalar(const std::string& sql, Connection* db = nullptr) {
        int64_t n = -1;
        Status s =
            (db ? db : open().get())->query(sql, {}, [&](const RowView& r) { n = r.getInt(0); });
        EXPECT_TRUE(s.ok()) << s.error().description;
        return n;
    }
    void exec(const std::string& sql) {
        Status s = open()->execute(sql);
        ASSERT_TRUE(s.ok()) << s.error().description;
    }
    // Sets the Value of option `id` in `rs`, with `added` adds an option of
    // category Load under that key (null for a new one), and sends the batch.
    int32_t change(const BusinessObjectPtr& bo, RecordsetPtr rs, int id, const std::string& value,
                   std::optional<Value> added = {}) {
        rs->MoveFirst();
        rs->Find("OptionID = " + std::to_string(id));
        rs->Fields("Value").SetValue(Value(value));
        rs->Update();
        if (added) {
            rs->AddNew();
            rs->Fields("OptionID").SetValue(*added);
            rs->Fields("Item").SetValue(Value("Added with " + value));
            rs->Fields("Category").SetValue(Value("Load"));
            rs->Update();
        }
        rs->SetFilter(1);
        std::string dsn = dsn_, table = "Options";
        auto r = bo->UpdateRS(dsn, rs, table);
        return r.ok() ? r.value() : r.error().number;
    }
    RecordsetPtr read(const BusinessObjectPtr& bo, std::string table = "Options") {
        std::string dsn = dsn_;
        auto rs = bo->GetTable(dsn, table);
        EXPECT_TRUE(rs.ok()) << rs.error().description;
        return rs.ok() ? rs.value() : nullptr;
    }
    BusinessObjectPtr object(const std::string& server) {
        auto bo = CreateObject(kBusinessRulesProgID, server);
        EXPECT_TRUE(bo.ok()) << bo.error().description;
        return bo.ok() ? bo.value() : nullptr;
    }
    int32_t logOn(const BusinessObjectPtr& bo) {
        std::string dsn = dsn_, user = "admin", password = "secret";
        RecordsetPtr record;
        auto r = bo->ValidLogon(dsn, user, password, record);
        return r.ok() ? r.value() : r.error().number;
    }

    test::TempDir data_;
    std::string dsn_ = "Central";
    std::vector<DataSourceConfig> made_;
};

// 32 administrators at once, half on each instance: every one logs on, adds
// options under keys of its own and raises one shared counter, retrying
// after a conflict. No key twice (the options all stored), no increment
// lost, no other error.
TEST_F(SharedDeployment, ThirtyTwoClientsThroughTwoInstancesLoseNoUpdate) {
    REQUIRE_POSTGRES();
    constexpr int kClients = 32;
    constexpr int kRounds = 4;
    exec(
        "INSERT INTO Options (OptionID, Item, Category, Value) VALUES (1, 'Counter', 'Load', '0')");
    test::ServeProcess a(data_.path()), b(data_.path());
    ASSERT_TRUE(a.port() > 0 && b.port() > 0);

    std::atomic<int> conflicts{0}, increments{0};
    auto note = [](const Error& e) { ADD_FAILURE() << e.number << " " << e.description; };
    auto client = [&](int n) {
        auto bo = object(n % 2 == 0 ? a.server() : b.server());
        if (!bo || logOn(bo) != -1)
            return note(Error{0, "no session"});
        std::string dsn = dsn_, field = "OptionID";
        for (int round = 0; round < kRounds; ++round) {
            auto id = bo->GetUniqueID(dsn, field);
            if (!id.ok())
                note(id.error());
            // A new option and the counter raised in one batch; a conflict
            // sends the client back to read the counter again.
            // Every conflict is another client's success: 500 in a row is a fault.
            RecordsetPtr rs;
            for (int attempt = 0; id.ok() && attempt < 500 && (rs = read(bo)); ++attempt) {
                rs->MoveFirst();
                rs->Find("OptionID = 1");
                const int value = std::atoi(rs->Fields("Value").Value().toText().c_str());
                const int32_t written =
                    change(bo, rs, 1, std::to_string(value + 1), Value(id.value()));
                if (written == err::kConflict) {
                    ++conflicts;
                    continue;
                }
                if (written < 0)
                    note(Error{written, "batch refused"});
                else
                    ++increments;
                break;
            }
        }
    };
    std::vector<std::jthread> threads;
    for (int n = 0; n < kClients; ++n)
        threads.emplace_back(client, n);
    threads.clear();  // joins them

    EXPECT_EQ(increments.load(), kClients * kRounds);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Options WHERE Category = 'Load'"),
              kClients * kRounds + 1);
    EXPECT_EQ(scalar("SELECT CAST(Value AS INTEGER) FROM Options WHERE OptionID = 1"),
              kClients * kRounds);
    EXPECT_EQ(scalar("SELECT COUNT(DISTINCT OptionID) FROM Options"), kClients * kRounds + 1);
    std::cout << "conflicts met and retried: " << conflicts.load() << "\n";
}

// Callers race through instances, one killed and started again: batches of
// an option under a fresh key and one under the caller's own (inside blocks
// others hold, at the top, or taken), and deletions; an event key waits near
// the top. No key twice, none a client was told lost, no half batch.
// KEST_TEST_SEED replays a run, KEST_TEST_ROUNDS makes it longer.
TEST_F(SharedDeployment, RandomCallersThroughSeveralInstancesNeverShareAKeyNorLoseOne) {
    const char* seedText = std::getenv("KEST_TEST_SEED");
    const auto seed =
        static_cast<unsigned>(seedText ? std::atol(seedText) : std::random_device{}());
    const int rounds =
        std::getenv("KEST_TEST_ROUNDS") ? std::atoi(std::getenv("KEST_TEST_ROUNDS")) : 8;
    SCOPED_TRACE("KEST_TEST_SEED=" + std::to_string(seed));
    constexpr int kClients = 8;
    exec(
        "INSERT INTO Events (EventID, Type, Date, Code, Text) VALUES "
        "(2147483640, 'Test', 45000.5, 0, 'a key near the top')");
    const int instances = test::onPostgres() ? 3 : 2;
    std::vector<std::unique_ptr<test::ServeProcess>> serve;
    std::vector<std::string> servers;
    for (int i = 0; i < instances; ++i) {
        serve.push_back(std::make_unique<test::ServeProcess>(data_.path()));
        servers.push_back(serve.back()->server());
    }
    setenv("KESTLOGON_CALL_TIMEOUT", "30", 1);

    struct Batch {
        std::string tag;
        int32_t result = 0;         // records written, or the error
        std::vector<int64_t> keys;  // told to the client, fresh one first
    };
    std::mutex mutex;
    std::vector<Batch> batches;
    std::atomic<bool> stopKilling{false};
    auto client = [&](int n) {
        std::mt19937 rng(seed + static_cast<unsigned>(n));
        auto pick = [&](int below) {
            return static_cast<int>(rng() % static_cast<unsigned>(below));
        };
        BusinessObjectPtr bo;
        std::vector<int64_t> mine;
        for (int round = 0; round < rounds; ++round) {
            // A client of a killed instance logs on again once it is back.
            for (int i = 0; i < 200 && (!bo || logOn(bo) != -1); ++i) {
                auto made = CreateObject(kBusinessRulesProgID,
                                         servers[static_cast<std::size_t>(pick(instances))]);
                bo = made.ok() ? made.value() : nullptr;
                std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 0 : 50));
            }
            std::string dsn = dsn_, table = "Options";
            auto got = bo->GetTable(dsn, table);
            if (!got.ok()) {
                bo.reset();  // its instance is being killed
                continue;
            }
            RecordsetPtr rs = got.value();
            if (pick(5) == 0 && mine.size() >= 2) {
                // Both options of a batch go together, so batches stay whole.
                for (std::size_t i = mine.size() - 2; i < mine.size(); ++i) {
                    rs->MoveFirst();
                    rs->Find("OptionID = " + std::to_string(mine[i]));
                    if (rs->AbsolutePosition() > 0)
                        rs->Delete();
                }
                rs->SetFilter(1);
                if (bo->UpdateRS(dsn, rs, table).ok())
                    mine.resize(mine.size() - 2);
                continue;
            }
            Batch b{"c" + std::to_string(n) + "r" + std::to_string(round), 0, {}};
            // Mostly a key GetUniqueID just gave or one next to it (inside a
            // block of some instance), sometimes at the top, sometimes taken.
            const int kind = pick(10);
            std::string field = "OptionID";
            const auto given = kind < 6 ? bo->GetUniqueID(dsn, field) : Result<int32_t>(1);
            const int64_t own =
                kind < 6
                    ? std::min<int64_t>(int64_t{given.ok() ? given.value() : 1} + pick(40), kKeyTop)
                : kind < 8 || mine.empty()
                    ? kKeyTop - pick(4)
                    : mine[static_cast<std::size_t>(pick(static_cast<int>(mine.size())))];
            for (const auto& [suffix, key] : {std::pair{"f", Value::null()},
                                              std::pair{"g", Value(static_cast<int32_t>(own))}}) {
                rs->AddNew();
                rs->Fields("OptionID").SetValue(key);
                rs->Fields("Item").SetValue(Value(b.tag + suffix));
                rs->Fields("Category").SetValue(Value("Race"));
                rs->Update();
            }
            rs->SetFilter(1);
            auto r = bo->UpdateRS(dsn, rs, table);
            b.result = r.ok() ? r.value() : r.error().number;
            EXPECT_TRUE(r.ok() || b.result == err::kDuplicateKey || b.result == err::kUnreachable ||
                        b.result == err::kTimeout || b.result == err::kNotLoggedOn)
                << b.result << " " << r.error().description;
            rs->SetFilter(0);
            for (const char* suffix : {"f", "g"}) {
                rs->MoveFirst();
                rs->Find("Item = '" + b.tag + suffix + "'");
                if (r.ok())
                    mine.push_back(b.keys.emplace_back(rs->Fields("OptionID").Value().asInt()));
            }
            std::lock_guard lock(mutex);
            batches.push_back(std::move(b));
        }
    };
    std::thread killer([&] {
        std::mt19937 rng(seed);
        for (int k = 0; k < 2 && !stopKilling; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 700));
            const std::size_t i = rng() % serve.size();
            serve[i]->stop(SIGKILL);
            serve[i] = std::make_unique<test::ServeProcess>(data_.path(), servers[i]);
        }
    });
    {
        std::vector<std::jthread> threads;
        for (int n = 0; n < kClients; ++n)
            threads.emplace_back(client, n);
    }
    stopKilling = true;
    killer.join();

    EXPECT_EQ(scalar("SELECT COUNT(*) - COUNT(DISTINCT OptionID) FROM Options"), 0);
    std::map<std::string, int64_t> stored;  // option → key
    ASSERT_TRUE(open()
                    ->query("SELECT Item, OptionID FROM Options WHERE Category = 'Race'", {},
                            [&](const RowView& row) {
                                stored[std::string(row.getText(0))] = row.getInt(1);
                            })
                    .ok());
    int written = 0;
    for (const Batch& b : batches) {
        const bool f = stored.count(b.tag + "f") != 0;
        EXPECT_EQ(f, stored.count(b.tag + "g") != 0) << b.tag << ": half a batch";
        EXPECT_FALSE(f && b.result == err::kDuplicateKey) << b.tag << " refused, yet stored";
        written += b.result > 0 ? 1 : 0;
        // Deleted later by its client, or still under the key it was told.
        for (std::size_t i = 0; i < b.keys.size(); ++i) {
            const auto it = stored.find(b.tag + (i == 0 ? "f" : "g"));
            EXPECT_TRUE(it == stored.end() || it->second == b.keys[i]) << b.tag << " " << i;
        }
    }
    std::map<int32_t, int> results;
    for (const Batch& b : batches)
        ++results[b.result];
    EXPECT_GT(written, kClients) << "too few went through: " << testing::PrintToString(results);
    auto bo = object(servers[0]);
    ASSERT_EQ(logOn(bo), -1);
    std::string dsn = dsn_;
    for (const auto& [field, table] : {std::pair{"OptionID", "Options"}, {"EventID", "Events"}})
        EXPECT_EQ(bo->ValidateID(dsn, field, table).value(), 0) << table;
}

// Both instances serve one session, its ticket taken from one to the other.
// A transaction of the test's own holds row 1 meanwhile, so that the batches
// that need it are seen waiting: a batch on row 2 goes through while one on
// row 1 waits, and of two on row 1, both read before either wrote, the one
// that waited second finds the row changed and is refused.
TEST_F(SharedDeployment, BatchesOnDifferentRowsOverlapAndOnOneRowTheSecondIsAConflict) {
    REQUIRE_POSTGRES();
    exec(
        "INSERT INTO Options (OptionID, Item, Category, Value) VALUES "
        "(1, 'One', 'Rows', '0'), (2, 'Two', 'Rows', '0')");
    test::ServeProcess a(data_.path()), b(data_.path());
    ASSERT_TRUE(a.port() > 0 && b.port() > 0);
    auto viaA = object(a.server()), viaB = object(b.server());
    ASSERT_EQ(logOn(viaA), -1);
    // The session lives in the database: the other instance takes its ticket.
    auto ticket = TicketCache::instance().get(a.server(), dsn_);
    ASSERT_TRUE(ticket);
    TicketCache::instance().put(b.server(), dsn_, *ticket);
    auto holder = open();
    ASSERT_TRUE(holder);
    const int64_t holderPid = scalar("SELECT pg_backend_pid()", holder.get());
    // Sessions waiting behind the holder, directly or behind another waiter:
    // other tests share the server, so a count of all waiting sessions lies.
    const std::string behindHolder =
        "WITH RECURSIVE behind(pid) AS (SELECT pid FROM pg_stat_activity WHERE " +
        std::to_string(holderPid) +
        " = ANY(pg_blocking_pids(pid)) UNION SELECT a.pid FROM pg_stat_activity a JOIN behind b "
        "ON b.pid = ANY(pg_blocking_pids(a.pid))) SELECT COUNT(*) FROM behind";
    // Waits up to 20 s for `n` of them.
    auto waiting = [&](int n) {
        for (int i = 0; i < 200 && scalar(behindHolder) < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return scalar(behindHolder);
    };
    auto hold = [&] {
        ASSERT_TRUE(holder->begin().ok());
        ASSERT_TRUE(
            holder->execute("SELECT 1 FROM options WHERE \"OptionID\" = 1 FOR UPDATE").ok());
        // Keys come from blocks an instance took before: adding a record
        // does not wait on the key counter.
        ASSERT_TRUE(
            holder->execute("SELECT 1 FROM _keys WHERE keyfield = 'OptionID' FOR UPDATE").ok());
    };

    ASSERT_EQ(change(viaB, read(viaB), 2, "b", Value::null()), 2);
    ASSERT_NO_FATAL_FAILURE(hold());
    auto onOne = std::async(std::launch::async, [&] { return change(viaA, read(viaA), 1, "a"); });
    EXPECT_EQ(waiting(1), 1);
    auto onTwo = std::async(std::launch::async,
                            [&] { return change(viaB, read(viaB), 2, "c", Value::null()); });
    EXPECT_EQ(onTwo.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "an adding batch on row 2 waited on row 1 or the key counter";
    EXPECT_EQ(onOne.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the batch on row 1 ended while row 1 was held";
    EXPECT_TRUE(holder->rollback().ok());
    EXPECT_EQ(onTwo.get(), 2);
    EXPECT_EQ(onOne.get(), 1);

    RecordsetPtr seenByA = read(viaA), seenByB = read(viaB);
    ASSERT_NO_FATAL_FAILURE(hold());
    auto earlier = std::async(std::launch::async, [&] { return change(viaA, seenByA, 1, "x"); });
    EXPECT_EQ(waiting(1), 1);
    auto later = std::async(std::launch::async, [&] { return change(viaB, seenByB, 1, "y"); });
    EXPECT_EQ(waiting(2), 2);
    EXPECT_TRUE(holder->rollback().ok());
    EXPECT_EQ(earlier.get(), 1);
    EXPECT_EQ(later.get(), err::kConflict);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Options WHERE OptionID = 1 AND Value = 'x'"), 1);
}

// An instance killed in the middle of a large batch: the database drops
// its transaction (PostgreSQL with the connection, SQLite with the process),
// so it holds the events of before the batch or of after it, intact. Its
// client hears that it lost the server, named, and logs on again once the
// instance is back.
TEST_F(SharedDeployment,
       AnInstanceKilledDuringABatchLeavesTheStateOfBeforeOrAfterAndTakesItsClientBack) {
    constexpr int kEvents = 40'000;
    constexpr int kDeleted = 30'000;
    setenv("KESTLOGON_CALL_TIMEOUT", "60", 1);
    int inFlightKills = 0;
    for (const int delayMs : {30, 120, 400, 900}) {
        ASSERT_NO_FATAL_FAILURE(exec("DELETE FROM Events"));
        ASSERT_NO_FATAL_FAILURE(
            exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(kEvents) +
                 ") INSERT INTO Events (EventID, Type, Date, Code, Text) "
                 "SELECT 100000 + i, 'Test', 45000.5, i, 'event ' || i FROM n"));
        test::ServeProcess serve(data_.path());
        ASSERT_GT(serve.port(), 0);
        auto bo = object(serve.server());
        ASSERT_EQ(logOn(bo), -1);
        std::string dsn = dsn_, table = "Events";
        RecordsetPtr rs = read(bo, table);
        ASSERT_TRUE(rs);
        const int64_t before = scalar("SELECT COUNT(*) FROM Events");
        rs->MoveFirst();
        for (int i = 0; i < kDeleted; ++i) {
            rs->Delete();
            rs->MoveNext();
        }
        std::thread killer([&serve, delayMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            serve.stop(SIGKILL);
        });
        auto written = bo->UpdateRS(dsn, rs, table);
        killer.join();
        if (!written.ok()) {
            ++inFlightKills;
            const Error& lost = written.error();
            EXPECT_TRUE(lost.number == err::kUnreachable || lost.number == err::kTimeout)
                << lost.description;
            EXPECT_NE(lost.description.find(serve.server()), std::string::npos);
        }
        // PostgreSQL notices the lost client a moment later.
        for (int i = 0; test::onPostgres() && i < 50 &&
                        scalar("SELECT COUNT(*) FROM pg_stat_activity WHERE application_name = "
                               "'kestlogon' AND (state LIKE 'idle in transaction%' OR (query "
                               "LIKE 'DELETE%' AND state = 'active'))") > 0;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int64_t after = scalar("SELECT COUNT(*) FROM Events");
        // Done, the batch left its own event.
        EXPECT_TRUE(after == before || after == before - kDeleted + 1)
            << "before " << before << ", after " << after << ", delay " << delayMs << " ms";
        EXPECT_EQ(test::onPostgres() ? 0
                                     : scalar("SELECT COUNT(*) FROM pragma_integrity_check WHERE "
                                              "integrity_check <> 'ok'"),
                  0);
        // Started again where its client expects it, it takes the client back.
        test::ServeProcess back(data_.path(), serve.server());
        ASSERT_EQ(back.server(), serve.server());
        EXPECT_EQ(logOn(bo), -1);
        if (inFlightKills >= 2)
            break;
    }
    // A fast build may finish every batch before its kill: both outcomes
    // are judged above.
    std::cout << "batches cut by the kill: " << inFlightKills << "\n";
}

TEST_F(SharedDeployment, TheToolCreatesAPostgresDataSourceWithAPasswordFileAndCallsIt) {
    REQUIRE_POSTGRES();
    test::TempDir scratch;
    DataSourceConfig pg = test::newPostgresSchema();
    made_.push_back(pg);
    // The server trusts its local users, so any password passes; the file
    // must still be read (a missing one is refused by the driver's tests).
    std::ofstream(data_.path() / "cli.password") << "unused\n";
    auto run = [&](const std::string& command, std::vector<std::string> args) {
        args.insert(args.begin(), {command, "--data-dir", data_.path().string()});
        return test::runTool(scratch, args, "secret\n");
    };
    auto init = [&] {
        std::istringstream words("--dsn Cli --admin boss --pg-host " + pg.host + " --pg-port " +
                                 pg.port + " --pg-user " + pg.user + " --pg-dbname " + pg.dbname +
                                 " --pg-schema " + pg.schema +
                                 " --pg-password-file cli.password --pg-sslmode prefer "
                                 "--pg-sslrootcert db-ca.pem");
        return run("init", {std::istream_iterator<std::string>(words), {}});
    };
    // A password file that others may read is no secret: refused, as keys are.
    std::filesystem::permissions(data_.path() / "cli.password", std::filesystem::perms(0644));
    const test::ToolRun open = init();
    EXPECT_NE(open.exitCode, 0);
    EXPECT_NE(open.err.find("chmod 600"), std::string::npos) << open.err;
    std::filesystem::permissions(data_.path() / "cli.password", std::filesystem::perms(0600));
    const test::ToolRun made = init();
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const test::ToolRun call = run("call", {"--dsn", "Cli", "--user", "boss", "GetTable", "Users"});
    ASSERT_EQ(call.exitCode, 0) << call.err;
    EXPECT_NE(call.out.find("boss"), std::string::npos);
    const std::string conf = test::readFile(data_.path() / "datasources.conf");
    for (const char* line :
         {"passwordfile = cli.password", "sslmode = prefer", "sslrootcert = db-ca.pem"})
        EXPECT_NE(conf.find(line), std::string::npos) << line << "\n" << conf;
    EXPECT_EQ(conf.find("unused"), std::string::npos);
}

// Two instances, on an SQLite data source and on one of a PostgreSQL server
// of the test's own: to Watch and to Check both are NOT_SERVING within
// seconds of whatever keeps the service from opening either (the server
// stopped, a file gone or garbage), and SERVING within seconds of the repair.
TEST_F(SharedDeployment, WhileADataSourceCannotBeOpenedNoInstanceIsServing) {
    if (test::onPostgres())
        GTEST_SKIP() << "stops a server of its own: once is enough";
    test::PostgresServer pg;
    ASSERT_TRUE(pg.started());
    DataSourceConfig own;
    own.host = "127.0.0.1", own.port = pg.port(), own.dbname = "postgres", own.user = "kest";
    ASSERT_TRUE(initDataSource({data_.path(), "Own", "admin", "secret", false, own}).ok());
    test::ServeProcess one(data_.path()), two(data_.path());
    auto expectBoth = [&](int status) {
        for (const test::ServeProcess* serve : {&one, &two}) {
            EXPECT_TRUE(test::healthTurns(serve->port(), status));
            EXPECT_EQ(test::healthCheck(serve->port()), status);
        }
    };
    expectBoth(test::kServing);
    const auto central = findDataSource(data_.path(), dsn_).value();
    const auto db = resolvePath(data_.path(), central.database), kept = data_.path() / "kept";
    const std::pair<std::filesystem::path, bool> breaks[] = {
        // none: the server stopped
        {{}, false},
        {db, false},
        {db, true},
        {resolvePath(data_.path(), central.keyFile), false},
        {data_.path() / "datasources.conf", false}};
    for (const auto& [file, garbage] : breaks) {
        SCOPED_TRACE(file.filename().string() + (garbage ? " garbage" : " gone"));
        ASSERT_TRUE(file.empty() ? pg.halt() : (std::filesystem::rename(file, kept), true));
        if (garbage)
            std::ofstream(file) << "no database";
        expectBoth(test::kNotServing);
        ASSERT_TRUE(file.empty() ? pg.restart() : (std::filesystem::rename(kept, file), true));
        expectBoth(test::kServing);
    }
}

}  // namespace
}  // namespace kest
