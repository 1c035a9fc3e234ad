// The shared deployment under load, on a throwaway PostgreSQL server:
// GetTable("Events") of 10^6 events against libpq's COPY of the same table,
// and logons and batch updates per second with 32 clients over two
// `kestlogon serve` instances, each against one client alone; the batches
// also against pgbench's own simple updates, 32 clients on the same server;
// an administrator's calls under a flood of logons, and the administrator's
// own logons while somebody guesses the password.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "BenchSupport.h"
#include "data/BenchData.h"
#include "remote/ObjectFactory.h"
#include "service/Password.h"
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
    // Only the byte count is kept; the rows are freed as they arrive, so the baseline costs
    // transfer and parsing alone.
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

// Completed works per second and the count of failed preparations and works.
struct Rate {
    double perSecond = 0;
    int errors = 0;
};

// `clients` threads, each on one of the servers in turn, doing `work` as
// often as they can for `duration`; returns the completed works per second.
Rate load(const std::vector<std::string>& servers, int clients, double duration,
          const std::function<bool(const BusinessObjectPtr&, int)>& prepare,
          const std::function<bool(const BusinessObjectPtr&, int, int)>& work) {
    // Client c connects to servers[c % servers.size()], so with two servers the clients alternate
    // between them.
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
            // Threads spin here until every other thread has been created, so connection setup
            // stays outside the measured time.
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
    // The elapsed time includes the wait for the last calls in flight, which are also counted in
    // done.
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return Rate{static_cast<double>(done.load()) / elapsed, errors.load()};
}

// pgbench's simple-update transactions per second with `clients` clients.
double pgbenchRate(const std::string& port, int clients, double duration) {
    // pgbench -i -s 4 creates its own tables at scale 4; -n skips vacuuming, -N runs the
    // simple-update script, -j 2 uses two threads and -T sets the seconds.
    const std::string bin = std::string(KEST_PG_BIN) + "/pgbench";
    const std::string where = " -h 127.0.0.1 -p " + port + " -U kest postgres";
    test::TempDir scratch;
    const auto out = scratch.path() / "pgbench.out";
    if (std::system((bin + " -i -q -s 4" + where + " >/dev/null 2>&1").c_str()) != 0)
        fail("pgbench -i failed");
    const std::string run = bin + " -n -N -c " + std::to_string(clients) + " -j 2 -T " +
                            std::to_string(static_cast<int>(duration)) + where + " >" +
                            out.string() + " 2>&1";
    if (std::system(run.c_str()) != 0)
        fail("pgbench failed: " + test::readFile(out));
    const std::string text = test::readFile(out);
    const auto at = text.find("tps = ");
    if (at == std::string::npos)
        fail("pgbench printed no rate: " + text);
    // The number after "tps = " in pgbench's output is the rate.
    return std::atof(text.c_str() + at + 6);
}

// Only a logon whose value is -1 counts as a success.
bool logOn(const BusinessObjectPtr& bo) {
    std::string dsn = "Bench", user = "admin", pw = "secret";
    RecordsetPtr rec;
    auto r = bo->ValidLogon(dsn, user, pw, rec);
    return r.ok() && r.value() == -1;
}

// The 99th percentile of an administrator's GetTable("Users") followed by
// GetUniqueID, over `calls` calls on `bo`; a call refused counts as taking
// the time it took, and `refused` counts it.
double adminP99(const BusinessObjectPtr& bo, int calls, int& refused) {
    // With 60 calls the index is 60 * 99 / 100 = 59, the last one, so the percentile here is the
    // slowest call.
    std::vector<double> times;
    for (int i = 0; i < calls; ++i)
        times.push_back(seconds([&] {
            std::string dsn = "Bench", field = "OptionID";
            if (!bo->GetTable(dsn, "Users").ok() || !bo->GetUniqueID(dsn, field).ok())
                ++refused;
        }));
    std::sort(times.begin(), times.end());
    return times[times.size() * 99 / 100];
}

}  // namespace

int main() {
    const int kEvents = envInt("KEST_BENCH_EVENTS", 1000000);
    const int kClients = envInt("KEST_BENCH_CLIENTS", 32);
    // The load time comes from an integer variable, so it is whole seconds, at least 1.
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
    // The events are generated on the server with generate_series, and ANALYZE refreshes the
    // planner's statistics before the first read.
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
        // The core is in process on the same folder; the ticket from its logon authorizes
        // getTable.
        ServiceCore core(dataDir);
        auto logon = check(core.validLogon("Bench", "admin", "secret"), "logon");
        auto* raw = static_cast<PostgresConnection*>(db.get())->handle();
        std::vector<double> base, service;
        for (int round = 0; round < 3; ++round) {
            base.push_back(seconds([&] { copyOut(raw, "bench.events"); }));
            service.push_back(seconds([&] {
                auto rs = check(core.getTable(logon.ticket, "Bench", "Events"), "GetTable");
                // A short read would make the ratio meaningless, so the run stops.
                if (rs->RecordCount() < kEvents)
                    fail("GetTable read " + std::to_string(rs->RecordCount()) + " events");
            }));
        }
        report("GetTablePostgres", median(service), median(base), 1.5);
    }

    // Two instances, 32 clients.
    test::ServeProcess a(dataDir), b(dataDir);
    if (a.port() <= 0 || b.port() <= 0)
        fail("cannot start kestlogon serve");
    const std::vector<std::string> both{a.server(), b.server()};
    const std::vector<std::string> one{a.server()};
    // Logons need no preparation; each work is one full ValidLogon.
    auto none = [](const BusinessObjectPtr&, int) { return true; };
    auto logons = [](const BusinessObjectPtr& bo, int, int) { return logOn(bo); };
    Rate single = load(one, 1, kSeconds, none, logons);
    Rate many = load(both, kClients, kSeconds, none, logons);
    // What the Argon2id coding alone allows: every core coding all the time.
    const KeyMaterial key = check(loadKeyFile(resolvePath(dataDir, config.keyFile)), "key file");
    std::vector<double> codings;
    for (int i = 0; i < 5; ++i)
        codings.push_back(seconds([&] { (void)passwordCode(key, "secret", Date{45000.0}); }));
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const double bound = cores / median(codings);
    std::printf(
        "logons per second, %d clients over two instances: %.1f (one client alone: %.1f; "
        "scaling %.2f; errors %d; %u cores / %.1f ms a coding = %.1f, of which %.2f)\n",
        kClients, many.perSecond, single.perSecond, many.perSecond / single.perSecond,
        many.errors + single.errors, cores, median(codings) * 1000, bound, many.perSecond / bound);

    // Each batch raises the client's own counter and adds an option under a
    // key the service hands out: writers of different rows, as 32
    // administrators at work are.
    std::vector<RecordsetPtr> sets(static_cast<std::size_t>(kClients));
    // Each client writes only its own slot in sets and counters, so the vectors need no lock.
    std::vector<int32_t> counters(sets.size());
    // Preparation logs on, adds the client's counter row, sends it, and then finds the row again
    // to read the OptionID the service assigned it.
    auto own = [&](const BusinessObjectPtr& bo, int c) {
        std::string dsn = "Bench", table = "Options";
        if (!logOn(bo))
            return false;
        auto options = bo->GetTable(dsn, table);
        if (!options.ok())
            return false;
        RecordsetPtr rs = options.value();
        rs->AddNew();
        rs->Fields("Item").SetValue(Value("Counter " + std::to_string(c)));
        rs->Fields("Category").SetValue(Value("Bench"));
        rs->Fields("Value").SetValue(Value("0"));
        rs->Update();
        rs->SetFilter(1);
        if (!bo->UpdateRS(dsn, rs, table).ok())
            return false;
        rs->SetFilter(0);
        rs->MoveFirst();
        rs->Find("Item = 'Counter " + std::to_string(c) + "'");
        counters[static_cast<std::size_t>(c)] = rs->Fields("OptionID").Value().toInt();
        sets[static_cast<std::size_t>(c)] = rs;
        return true;
    };
    // The increment and the new Load row go in one UpdateRS; SetFilter(0) afterwards lets the next
    // Find see every row.
    auto batch = [&](const BusinessObjectPtr& bo, int c, int) {
        std::string dsn = "Bench", table = "Options";
        RecordsetPtr rs = sets[static_cast<std::size_t>(c)];
        rs->MoveFirst();
        rs->Find("OptionID = " + std::to_string(counters[static_cast<std::size_t>(c)]));
        const int value = rs->Fields("Value").Value().toInt();
        rs->Fields("Value").SetValue(Value(std::to_string(value + 1)));
        rs->Update();
        rs->AddNew();
        rs->Fields("Item").SetValue(Value("Load"));
        rs->Fields("Category").SetValue(Value("Bench"));
        rs->Update();
        rs->SetFilter(1);
        const bool ok = bo->UpdateRS(dsn, rs, table).ok();
        rs->SetFilter(0);
        return ok;
    };
    // No key twice, no increment lost, no batch refused.
    auto checked = [&](const Rate& r, const char* what) {
        // The values start at -1, so a query that returns no row fails the check; raised equals
        // added only when every batch counted both its increment and its Load row.
        int64_t raised = -1, twice = -1, added = -1;
        (void)db->query(
            "SELECT SUM(CAST(\"Value\" AS INTEGER)), COUNT(*) - COUNT(DISTINCT "
            "\"OptionID\"), SUM(CASE WHEN \"Item\" = 'Load' THEN 1 ELSE 0 END) "
            "FROM options WHERE \"Category\" = 'Bench'",
            {}, [&](const RowView& row) {
                raised = row.getInt(0);
                twice = row.getInt(1);
                added = row.getInt(2);
            });
        if (r.errors != 0 || twice != 0 || raised != added)
            fail(std::string(what) + ": " + std::to_string(r.errors) + " errors, " +
                 std::to_string(twice) + " keys twice, " + std::to_string(raised) +
                 " increments for " + std::to_string(added) + " batches");
        return r;
    };
    // Clearing between the runs makes the second check count only the rows of its own run.
    auto clear = [&] {
        if (!db->execute("DELETE FROM options WHERE \"Category\" = 'Bench'").ok())
            fail("cannot clear the options");
    };
    // The ticket cache is emptied before each batch run.
    TicketCache::instance().clear();
    Rate singleBatch = checked(load(one, 1, kSeconds, own, batch), "one client");
    clear();
    Rate manyBatch = checked(load(both, kClients, kSeconds, own, batch), "32 clients");
    // pgbench runs on the same server with the same client count and duration.
    const double pgbench = pgbenchRate(port, kClients, kSeconds);
    std::printf(
        "batch updates per second, %d clients over two instances: %.1f (one client "
        "alone: %.1f; pgbench simple updates, %d clients: %.1f)\n",
        kClients, manyBatch.perSecond, singleBatch.perSecond, kClients, pgbench);
    std::printf("WriteScaling32: ratio %.2f (goal >= 2)\n",
                manyBatch.perSecond / singleBatch.perSecond);
    std::printf("WritesVsPgbench32: ratio %.2f (goal >= 0.25)\n", manyBatch.perSecond / pgbench);
    std::fflush(stdout);

    // 300 strangers send logons for names of their own without pause, each
    // a password to code; an administrator logged on before goes on working.
    {
        // The administrator logs on before the flood, so the calls measured are those of a session
        // already open.
        auto admin = check(CreateObject(kBusinessRulesProgID, a.server()), "object");
        if (!logOn(admin))
            fail("the administrator cannot log on");
        int refused = 0;
        const double quiet = adminP99(admin, 60, refused);
        std::atomic<bool> flooding{true};
        std::vector<std::thread> strangers;
        for (int i = 0; i < envInt("KEST_BENCH_STRANGERS", 300); ++i)
            strangers.emplace_back([&, i] {
                auto bo = CreateObject(kBusinessRulesProgID, a.server());
                for (int n = 0; bo.ok() && flooding; ++n) {
                    // Each stranger's names come from i * 100000 + n, so threads use separate
                    // ranges as long as each sends fewer than 100000 logons.
                    std::string dsn = "Bench", user = "guess" + std::to_string(i * 100000 + n),
                                pw = "wrong";
                    RecordsetPtr rec;
                    (void)bo.value()->ValidLogon(dsn, user, pw, rec);
                }
            });
        // The strangers get 2 s to reach full pace before the administrator's calls are timed
        // again.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double flooded = adminP99(admin, 60, refused);
        flooding = false;
        for (auto& t : strangers)
            t.join();
        // The flood may slow the administrator's 99th percentile by up to 20 times the quiet one.
        report("AdminCallUnderLogonFlood", flooded, quiet, 20);
        std::printf("  administrator's calls refused: %d of 120\n", refused);
    }

    // A client guesses the administrator's password 5 times a second through
    // one instance; the administrator, from another address (IPv6 loopback)
    // and through the other instance, logs on twice a second.
    {
        // A third instance on the IPv6 loopback gives the administrator an address different from
        // the guesser's.
        test::ServeProcess b6(dataDir, "[::1]:0");
        if (b6.port() <= 0)
            fail("cannot start kestlogon serve on [::1]");
        std::atomic<bool> guessing{true};
        std::thread guesser([&] {
            auto bo = check(CreateObject(kBusinessRulesProgID, a.server()), "object");
            for (int n = 0; guessing; ++n) {
                std::string dsn = "Bench", user = "admin", pw = "guess" + std::to_string(n);
                RecordsetPtr rec;
                (void)bo->ValidLogon(dsn, user, pw, rec);
                // One guess every 200 ms is 5 a second.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const std::string owner = "[::1]:" + std::to_string(b6.port());
        const int attempts = envInt("KEST_BENCH_OWNER_LOGONS", 20);
        int in = 0;
        for (int i = 0; i < attempts; ++i) {
            // The ticket cache is emptied before each attempt, so every attempt starts with an
            // empty cache in this process.
            TicketCache::instance().clear();
            auto bo = check(CreateObject(kBusinessRulesProgID, owner), "object");
            std::string dsn = "Bench", user = "admin", pw = "secret";
            RecordsetPtr rec;
            auto r = bo->ValidLogon(dsn, user, pw, rec);
            in += r.ok() && r.value() != 0 ? 1 : 0;
            if (!r.ok())
                std::printf("  the administrator's logon failed: %s\n",
                            r.error().description.c_str());
            // One attempt every 500 ms is two a second, against the guesser's five.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        guessing = false;
        guesser.join();
        // The share is successful logons over attempts; 19 of 20 gives 0.95.
        std::printf("LogonForOwnerUnderGuessing: share %.2f (goal >= 0.95)\n",
                    static_cast<double>(in) / attempts);
    }
    return 0;
}
