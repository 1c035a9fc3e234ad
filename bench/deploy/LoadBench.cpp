// The shared deployment under load, on a throwaway PostgreSQL server:
// GetTable("Events") of 10^6 events against libpq's COPY of the same table,
// and logons and batch updates per second with 32 clients over two
// `kestlogon serve` instances, each against one client alone.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "BenchSupport.h"
#include "data/BenchData.h"
#include "remote/ObjectFactory.h"
#include "service/PostgresConnection.h"
#include "service/Provisioning.h"
#include "service/ServiceCore.h"
#include "service/Storage.h"
#include "service/TicketCache.h"
#include "support/Processes.h"
#include "support/TempDir.h"

namespace {

using namespace kest;
using namespace kest::bench;

// Reads the whole table as COPY text: the least any client of the server
// has to receive.
void copyOut(PGconn* conn, const char* table) {
    PGresult* started = PQexec(conn, (std::string("COPY ") + table + " TO STDOUT").c_str());
    if (PQresultStatus(started) != PGRES_COPY_OUT)
        fail(std::string("COPY: ") + PQerrorMessage(conn));
    PQclear(started);
    char* row = nullptr;
    std::size_t bytes = 0;
    int n = 0;
    while ((n = PQgetCopyData(conn, &row, 0)) > 0) {
        bytes += static_cast<std::size_t>(n);
        PQfreemem(row);
    }
    PGresult* done = PQgetResult(conn);
    if (PQresultStatus(done) != PGRES_COMMAND_OK)
        fail(std::string("COPY end: ") + PQerrorMessage(conn));
    PQclear(done);
    benchmark::DoNotOptimize(bytes);
}

struct Rate {
    double perSecond = 0;
    int errors = 0;
};

// `clients` threads, each on one of the servers in turn, doing `work` as
// often as they can for `duration`; returns the completed works per second.
Rate load(const std::vector<std::string>& servers, int clients, double duration,
          const std::function<bool(const BusinessObjectPtr&, int)>& prepare,
          const std::function<bool(const BusinessObjectPtr&, int, int)>& work) {
    std::atomic<long> done{0};
    std::atomic<int> errors{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            auto bo = CreateObject(kBusinessRulesProgID, servers[c % servers.size()]);
            if (!bo.ok() || !prepare(bo.value(), c)) {
                ++errors;
                return;
            }
            while (!go)
                std::this_thread::yield();
            for (int i = 0; !stop; ++i) {
                if (work(bo.value(), c, i))
                    ++done;
                else
                    ++errors;
            }
        });
    }
    const auto start = std::chrono::steady_clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(duration));
    stop = true;
    for (auto& t : threads)
        t.join();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return Rate{static_cast<double>(done.load()) / elapsed, errors.load()};
}

bool logOn(const BusinessObjectPtr& bo) {
    std::string dsn = "Bench", user = "admin", pw = "secret";
    RecordsetPtr rec;
    auto r = bo->ValidLogon(dsn, user, pw, rec);
    return r.ok() && r.value() == -1;
}

}  // namespace

int main() {
    const int kEvents = envInt("KEST_BENCH_EVENTS", 1000000);
    const int kClients = envInt("KEST_BENCH_CLIENTS", 32);
    const double kSeconds = envInt("KEST_BENCH_LOAD_SECONDS", 4);

    // The server: as the tests' own, on a port of its own.
    test::PostgresServer server;
    if (!server.started())
        fail("cannot start PostgreSQL (" + std::string(KEST_PG_SERVER_SCRIPT) + ")");
    const std::string port = server.port();
    test::TempDir folder;
    const auto dataDir = folder.path() / "data";
    InitOptions init;
    init.dataDir = dataDir;
    init.dsn = "Bench";
    init.adminName = "admin";
    init.password = "secret";
    DataSourceConfig pg;
    pg.host = "127.0.0.1";
    pg.port = port;
    pg.user = "kest";
    pg.dbname = "postgres";
    pg.schema = "bench";
    init.postgres = pg;
    {
        Status made = initDataSource(init);
        if (!made.ok())
            fail("init: " + made.error().description);
    }
    auto config = check(findDataSource(dataDir, "Bench"), "data source");
    auto db = check(openStorage(dataDir, config, false), "connect");
    if (!db->execute("DELETE FROM events").ok() ||
        !db->execute("INSERT INTO events (\"EventID\", \"Type\", \"Date\", \"Code\", \"Text\") "
                     "SELECT i, CASE i % 3 WHEN 0 THEN 'Logon' WHEN 1 THEN 'Batch update' ELSE "
                     "'Logon failed' END, 45000 + i / 1440.0, i % 7, 'Event number ' || i || "
                     "' of the benchmark, with a text of realistic length' FROM "
                     "generate_series(1, " +
                     std::to_string(kEvents) + ") AS i")
             .ok() ||
        !db->execute("ANALYZE events").ok())
        fail("cannot fill the events");

    // GetTable in process against COPY through libpq, alternating.
    {
        ServiceCore core(dataDir);
        auto logon = check(core.validLogon("Bench", "admin", "secret"), "logon");
        auto* raw = static_cast<PostgresConnection*>(db.get())->handle();
        std::vector<double> base, service;
        for (int round = 0; round < 3; ++round) {
            base.push_back(seconds([&] { copyOut(raw, "bench.events"); }));
            service.push_back(seconds([&] {
                auto rs = check(core.getTable(logon.ticket, "Bench", "Events"), "GetTable");
                if (rs->RecordCount() < kEvents)
                    fail("GetTable read " + std::to_string(rs->RecordCount()) + " events");
            }));
        }
        report("GetTable(Events) from PostgreSQL vs COPY TO STDOUT", median(service), median(base),
               3.0);
    }

    // Two instances, 32 clients.
    test::ServeProcess a(dataDir), b(dataDir);
    if (a.port() <= 0 || b.port() <= 0)
        fail("cannot start kestlogon serve");
    const std::vector<std::string> both{a.server(), b.server()};
    const std::vector<std::string> one{a.server()};
    auto none = [](const BusinessObjectPtr&, int) { return true; };
    auto logons = [](const BusinessObjectPtr& bo, int, int) { return logOn(bo); };
    Rate single = load(one, 1, kSeconds, none, logons);
    Rate many = load(both, kClients, kSeconds, none, logons);
    std::printf(
        "logons per second, %d clients over two instances: %.1f (one client alone: %.1f; "
        "scaling %.2f; errors %d)\n",
        kClients, many.perSecond, single.perSecond, many.perSecond / single.perSecond,
        many.errors + single.errors);

    // Each batch adds an option under a key of its own and changes it once.
    auto loggedOn = [](const BusinessObjectPtr& bo, int) { return logOn(bo); };
    auto batch = [](const BusinessObjectPtr& bo, int, int) {
        std::string dsn = "Bench", table = "Options", field = "OptionID";
        auto id = bo->GetUniqueID(dsn, field);
        if (!id.ok())
            return false;
        auto options = bo->GetTable(dsn, table);
        if (!options.ok())
            return false;
        RecordsetPtr o = options.value();
        o->AddNew();
        o->Fields("OptionID").SetValue(Value(id.value()));
        o->Fields("Item").SetValue(Value("Load " + std::to_string(id.value())));
        o->Fields("Category").SetValue(Value("Bench"));
        o->Update();
        o->SetFilter(1);
        return bo->UpdateRS(dsn, o, table).ok();
    };
    TicketCache::instance().clear();
    Rate singleBatch = load(one, 1, kSeconds, loggedOn, batch);
    if (!db->execute("DELETE FROM options WHERE \"Category\" = 'Bench'").ok())
        fail("cannot clear the options");
    Rate manyBatch = load(both, kClients, kSeconds, loggedOn, batch);
    std::printf(
        "batch updates per second, %d clients over two instances: %.1f (one client "
        "alone: %.1f; scaling %.2f; errors %d)\n",
        kClients, manyBatch.perSecond, singleBatch.perSecond,
        manyBatch.perSecond / singleBatch.perSecond, manyBatch.errors + singleBatch.errors);
    std::fflush(stdout);
    return 0;
}
